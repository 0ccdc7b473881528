// What every Windows test program needs to say why it failed under Wine.
//
// A crash on a thread other than the main one can end the program with exit
// code 0, which the test runner counts as a pass: any crash ends it with 3
// instead, and says which.
//
// The C runtime holds standard output back in a buffer when it is a pipe, as
// under the test runner, and a program that ends without returning from main
// (a crash, abort, TerminateProcess, a deadline) loses what it held: the
// runner then shows nothing at all of a failed run. Both streams go out as
// they are written.
#include <windows.h>

#include <cstdio>

namespace {
LONG WINAPI crashed(EXCEPTION_POINTERS* info) {
  char line[128];
  const int n = std::snprintf(line, sizeof line, "unhandled exception 0x%08lx at %p: the test program ends\n",
                              info->ExceptionRecord->ExceptionCode, info->ExceptionRecord->ExceptionAddress);
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, n > 0 ? static_cast<DWORD>(n) : 0, &written, nullptr);
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

const bool crash_fails = [] {
  SetUnhandledExceptionFilter(crashed);
  return true;
}();

const bool output_unbuffered = [] {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  return true;
}();
}  // namespace
