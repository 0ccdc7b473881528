// A Windows test program's last moments, for wine_run_test.sh: a line on
// standard output, one of Wine's own error messages (a COM class nobody
// registered), a line on standard error, then an end through
// TerminateProcess with the exit code asked for, which flushes nothing. A
// failing probe also writes a test failure as GoogleTest does.
// `wine-start-failure MARKER`: the first run (no MARKER yet) ends with 1 after
// the line Wine's loader writes when it cannot start a process; a later one
// passes.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "wine-start-failure") == 0) {
    if (GetFileAttributesA(argv[2]) != INVALID_FILE_ATTRIBUTES) return 0;
    CloseHandle(CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    std::fputs("0024:err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018\n", stderr);
    return 1;
  }
  const UINT code = argc > 1 ? static_cast<UINT>(std::atoi(argv[1])) : 0;
  // Through fputs: the C runtime flushes a printf at once, but holds this back.
  std::fputs("probe: a line on standard output\n", stdout);
  if (code != 0) std::fputs("probe.cpp:1: Failure\nprobe: what failed\n[  FAILED  ] Probe.Fails (1 ms)\n", stdout);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const CLSID nobody = {0x5b1d5a3e, 0x0c2f, 0x4b7e, {0x9a, 0x51, 0x2d, 0x6e, 0x41, 0x7c, 0x90, 0x13}};
  IUnknown* object = nullptr;
  CoCreateInstance(nobody, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object));
  std::fprintf(stderr, "probe: a line on standard error\n");
  TerminateProcess(GetCurrentProcess(), code);
  return 99;
}
