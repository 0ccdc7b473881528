// Under Wine a crash on a thread other than the main one can end the program
// with exit code 0, which the test runner counts as a pass. Every Windows
// test program ends with 3 on any crash instead, and says which.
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
}  // namespace
