// vdesk_icon_files OUT-DIR: writes icon.png, icon.ico and icon.icns.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>

#include "icon_files.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 2) {
    std::fputs("usage: vdesk_icon_files OUT-DIR\n", stderr);
    return 2;
  }
  try {
    // All three files are encoded before any is written, so an encoder that throws leaves nothing
    // written by this run.
    const struct {
      const char* name;
      std::string bytes;
    } files[] = {{"icon.png", varnimoth::icon_files::icon_png()},
                 {"icon.ico", varnimoth::icon_files::icon_ico()},
                 {"icon.icns", varnimoth::icon_files::icon_icns()}};
    for (const auto& f : files) {
      // trunc replaces an earlier file of that name; the folder must already exist, otherwise the
      // open fails and the check below reports it.
      std::ofstream out(fs::path(argv[1]) / f.name, std::ios::binary | std::ios::trunc);
      out.write(f.bytes.data(), static_cast<std::streamsize>(f.bytes.size()));
      if (!out) {
        std::fprintf(stderr, "vdesk_icon_files: cannot write %s\n", f.name);
        return 1;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vdesk_icon_files: %s\n", e.what());
    return 1;
  }
  return 0;
}
