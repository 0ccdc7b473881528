// vdesk_gen_web_tree OUT-DIR: writes the made-up web folder (tests and benchmark input).
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "varnimoth/app_context/testing/web_tree.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 2) {
    std::fputs("usage: vdesk_gen_web_tree OUT-DIR\n", stderr);
    return 2;
  }
  const fs::path root = argv[1];
  std::error_code ec;
  // Clears the tree left by an earlier run so no stale file survives; the error is swallowed
  // through ec, so a missing folder does not stop the run.
  fs::remove_all(root, ec);
  for (const auto& file : varnimoth::app_context::testing::generate_web_tree()) {
    const fs::path path = root / file.path;
    // Errors here are ignored; a parent folder that could not be made shows up as the write
    // failure checked below.
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary);
    out.write(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
    if (!out) {
      std::fprintf(stderr, "vdesk_gen_web_tree: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
