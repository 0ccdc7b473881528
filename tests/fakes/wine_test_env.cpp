// Under Wine a process gets the prefix's own profile folders whatever the
// test runner set, so every test area would share one LOCALAPPDATA and
// USERPROFILE and wipe the others' files while they run side by side. Each
// test program puts its area's scratch folders back before any test runs.
#include <windows.h>

#include <string>

#include "fakes/fakes.h"

namespace {
std::string windows_form(std::string path) {
  if (path.starts_with('/')) path = "Z:" + path;  // Wine's drive for the Unix root
  for (auto& c : path)
    if (c == '/') c = '\\';
  return path;
}

const bool scratch_profile = [] {
  using vdesk::fakes::env;
  using vdesk::fakes::set_env;
  const auto scratch = env("VDESK_TEST_SCRATCH");
  if (!scratch) return false;
  const std::string base = windows_form(*scratch);
  set_env("HOME", base + "\\home");
  set_env("USERPROFILE", base + "\\home");
  set_env("LOCALAPPDATA", base + "\\localappdata");
  set_env("TMP", base + "\\tmp");
  set_env("TEMP", base + "\\tmp");
  return true;
}();

// The runner waits until every holder of the program's output has closed it.
// A process some test leaves behind must not be one of them, or a finished
// test program counts as hung: the output handles are not handed down.
const bool private_output = [] {
  for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE h = GetStdHandle(which);
    if (h && h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  }
  return true;
}();
}  // namespace
