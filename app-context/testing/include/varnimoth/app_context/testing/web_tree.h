// A web build folder made up from a seed, shaped like the real one: an entry
// page, a large bundle and a few hundred modules of script text, style sheets,
// fonts, character maps and images, several megabytes in all. The same seed
// always gives the same files, so a test can rebuild the expected bytes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace varnimoth::app_context::testing {

struct GeneratedFile {
  std::string path;  // relative, "/" between folders, no leading "/"
  std::string bytes;
};

inline constexpr std::uint64_t kWebTreeSeed = 0x7A1C0FFEE5EED;

std::vector<GeneratedFile> generate_web_tree(std::uint64_t seed = kWebTreeSeed);

}  // namespace varnimoth::app_context::testing
