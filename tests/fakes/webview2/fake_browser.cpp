// A stand-in for the user's default browser under Wine, which the tests
// register for http and https in their own prefix: it appends the address it
// is given (its last argument) as one line to the file named by its first.
#include <windows.h>
#include <shellapi.h>

#include <string>

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 3) return 2;
  const std::wstring url = argv[argc - 1];
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, url.c_str(), static_cast<int>(url.size()), nullptr, 0, nullptr, nullptr);
  std::string line(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, url.c_str(), static_cast<int>(url.size()), line.data(), n, nullptr, nullptr);
  line += '\n';
  const HANDLE file = CreateFileW(argv[1], FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
  LocalFree(argv);
  return 0;
}
