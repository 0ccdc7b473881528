#include <windows.h>

#include "common/text.h"
#include "platform/system_programs.h"

namespace vdesk::platform {

std::filesystem::path system_program(std::string_view name) {
  std::wstring file(name.begin(), name.end());  // the names are ASCII
  if (!ascii_iequals(std::string(name.size() >= 4 ? name.substr(name.size() - 4) : ""), ".exe")) file += L".exe";
  wchar_t folder[MAX_PATH + 1];
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return std::filesystem::path(file);
  return std::filesystem::path(std::wstring(folder, n)) / file;
}

}  // namespace vdesk::platform
