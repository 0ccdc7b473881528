#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "fake_wsl.h"

namespace fake_wsl {
void prepare_streams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

// From the wide command line: the narrow argv would lose what the code page lacks.
std::vector<std::string> arguments(int, char**) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, s.data(), n, nullptr, nullptr);
    out.push_back(std::move(s));
  }
  LocalFree(argv);
  return out;
}

// Under Wine a Linux shell cannot be given this process's pipes: scripted
// answers only.
void exec_in_sandbox(const std::vector<std::string>&, const std::string&, const std::string&) {}
}  // namespace fake_wsl
