// The build step that turns a web build folder into the embedded asset
// table: Brotli streams, the perfect-hash index and the script hashes, written
// as one data file and a small source file that includes it with `.incbin`.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace varnimoth::asset_pack {

struct SourceFile {
  std::string key;  // "/" + relative path with "/" separators
  std::filesystem::path path;
};

// Every regular file below the folder, sorted by key. Dot-files and dot-folders
// and source maps (".map") are skipped; symbolic links are followed only while
// they stay inside the folder. Errors: a name that is not valid UTF-8, a link
// that leaves the folder or is broken, a link cycle, no "index.html".
// `folders`, when given, receives every folder that was read.
std::expected<std::vector<SourceFile>, std::string> collect_web_files(
    const std::filesystem::path& root, std::vector<std::filesystem::path>* folders = nullptr);

// A make-style dependency file: `target` depends on every listed path. Folders
// are listed so that adding, removing or renaming a file reruns the step.
std::expected<std::string, std::string> depfile_text(const std::filesystem::path& target,
                                                     const std::vector<std::filesystem::path>& inputs);

struct PerfectHash {
  std::uint64_t key = 0;
  std::vector<std::uint32_t> pairs;  // d1, d2 per bucket
  std::vector<std::uint32_t> slots;  // slot of each input key, in input order
};

// SipHash-1-3, 128 bits, key words (0, key), from the system's crypto library.
struct Hash128 {
  std::uint64_t low;
  std::uint64_t high;
};
Hash128 path_hash(std::uint64_t key, std::string_view path);

// ceil(n / 5) buckets; the first hash key (from a fixed seed) under which
// every bucket finds a displacement pair.
std::expected<PerfectHash, std::string> build_perfect_hash(const std::vector<std::string>& keys);

std::string compress(std::string_view bytes, int quality);
// "'sha256-" + Base64 of the SHA-256 digest + "'".
std::string script_hash_text(std::string_view bytes);
bool is_script(std::string_view key);

enum class ObjectFormat { elf, coff };

struct PackOptions {
  std::filesystem::path web_dir;
  std::filesystem::path out_dir;
  std::string name;      // output files <name>.bin and <name>.cpp; prefix of the data symbol
  std::string function;  // the generated function that returns the descriptor
  ObjectFormat format = ObjectFormat::elf;
  int quality = 11;
  std::filesystem::path depfile;  // optional: where to write the dependency file
};

struct PackSummary {
  std::size_t files = 0;
  std::size_t stored_bytes = 0;
  std::size_t original_bytes = 0;
  std::size_t scripts = 0;
};

std::expected<PackSummary, std::string> pack_web_folder(const PackOptions& options);

}  // namespace varnimoth::asset_pack
