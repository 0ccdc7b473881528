// vdesk_asset_pack --web-dir DIR --out-dir DIR --name NAME --function NAME --format elf|coff [--quality 0-11]
//                  [--depfile FILE]
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "asset_pack.h"

namespace {

// Prints the synopsis to standard error and returns 2, the exit status main uses for every
// malformed command line.
int usage() {
  std::fputs(
      "usage: vdesk_asset_pack --web-dir DIR --out-dir DIR --name NAME --function NAME --format elf|coff "
      "[--quality 0-11] [--depfile FILE]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace varnimoth::asset_pack;
  PackOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Every option takes a value, so a final argument without one is refused; an unknown flag also
    // consumes the argument after it before the final else rejects it.
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--web-dir") {
      options.web_dir = value;
    } else if (arg == "--out-dir") {
      options.out_dir = value;
    } else if (arg == "--name") {
      options.name = value;
    } else if (arg == "--function") {
      options.function = value;
    } else if (arg == "--format" && (value == "elf" || value == "coff")) {
      options.format = value == "elf" ? ObjectFormat::elf : ObjectFormat::coff;
    } else if (arg == "--depfile") {
      options.depfile = value;
    } else if (arg == "--quality") {
      int q = -1;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), q);
      // The whole value must be a decimal int in 0..11: "11x" leaves end short of the string's end
      // and "12" is out of range, so both give usage.
      if (ec != std::errc() || end != value.data() + value.size() || q < 0 || q > 11) return usage();
      options.quality = q;
    } else {
      return usage();
    }
  }
  // Format, quality and depfile have defaults in PackOptions; these four have none and must be
  // given.
  if (options.web_dir.empty() || options.out_dir.empty() || options.name.empty() || options.function.empty())
    return usage();
  // Expected failures come back as the error value and exit with 1; an exception thrown anywhere
  // below is reported the same way.
  try {
    const auto summary = pack_web_folder(options);
    if (!summary) {
      std::fprintf(stderr, "vdesk_asset_pack: %s\n", summary.error().c_str());
      return 1;
    }
    std::printf("vdesk_asset_pack: %s: %zu files, %zu scripts, %zu bytes stored (%zu decompressed)\n",
                options.name.c_str(), summary->files, summary->scripts, summary->stored_bytes, summary->original_bytes);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vdesk_asset_pack: %s\n", e.what());
    return 1;
  }
  return 0;
}
