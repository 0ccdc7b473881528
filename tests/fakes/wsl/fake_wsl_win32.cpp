#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "fake_wsl.h"

namespace fake_wsl {
void prepare_streams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

// Under Wine a Linux shell cannot be given this process's pipes: scripted
// answers only.
void exec_in_sandbox(const std::vector<std::string>&, const std::string&, const std::string&) {}
}  // namespace fake_wsl
