// The web files compiled into the program: a static table of Brotli streams
// found by path through a perfect-hash index made at build time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace varnimoth::app_context {

// One displacement pair of the index.
struct IndexBucket {
  std::uint32_t d1;
  std::uint32_t d2;
};

// Path (UTF-8, leading "/") and its stored Brotli stream.
struct AssetEntry {
  const char* path;
  std::size_t path_len;
  const std::uint8_t* data;
  std::size_t data_len;

  std::string_view path_view() const { return {path, path_len}; }
  std::span<const std::uint8_t> stored() const { return {data, data_len}; }
};

enum class ScriptHashKind : std::size_t { script = 0 };

// "'sha256-" + Base64 digest + "'" of one script's decompressed bytes.
struct ScriptHash {
  ScriptHashKind kind;
  const char* text;
  std::size_t text_len;

  std::string_view view() const { return {text, text_len}; }
};

// Hashes that belong to one page only.
struct PageScriptHashes {
  const char* path;
  std::size_t path_len;
  const ScriptHash* hashes;
  std::size_t hash_count;
};

struct PageHashIndex {
  const IndexBucket* buckets;
  std::size_t bucket_count;
  const PageScriptHashes* entries;
  std::size_t entry_count;
  std::uint64_t key;
};

// Twelve machine words, filled by the generated code and copied by value.
struct AssetDescriptor {
  const IndexBucket* buckets;
  std::size_t bucket_count;
  const AssetEntry* entries;
  std::size_t entry_count;
  std::uint64_t key;
  const ScriptHash* script_hashes;
  std::size_t script_hash_count;
  PageHashIndex page_hashes;
};
static_assert(sizeof(AssetDescriptor) == 12 * sizeof(void*));

// The 128-bit index hash of a path under the table's key, as two halves.
struct IndexHash {
  std::uint64_t low;
  std::uint64_t high;
};
IndexHash index_hash(std::uint64_t key, std::string_view path);

// Where a hash lands, given its bucket's displacement pair. Shared with the
// build step so both sides agree on the arithmetic.
constexpr std::uint32_t index_bucket(const IndexHash& h, std::size_t bucket_count) {
  return static_cast<std::uint32_t>((h.low >> 32) % bucket_count);
}
constexpr std::uint32_t index_slot(const IndexHash& h, IndexBucket pair, std::size_t entry_count) {
  const auto f1 = static_cast<std::uint32_t>(h.low);
  const auto f2 = static_cast<std::uint32_t>(h.high);
  const std::uint32_t mixed = pair.d2 + f1 * pair.d1 + f2;  // wrapping 32-bit
  return static_cast<std::uint32_t>(mixed % entry_count);
}

// Position of the path's entry, or nullopt. One hash and one comparison.
std::optional<std::size_t> asset_lookup(const AssetDescriptor& table, std::string_view path);

// The file's decompressed bytes in a new buffer; nullopt for a path not in the
// table and for a stream that does not decode. Safe on any number of threads.
std::optional<std::vector<std::uint8_t>> asset_get(const AssetDescriptor& table, std::string_view path);

// Every entry in index order: path and stored (compressed) bytes, borrowed.
std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> asset_entries(const AssetDescriptor& table);

// The page's own hashes (none in practice), then every global script hash.
std::vector<ScriptHash> asset_script_hashes(const AssetDescriptor& table, std::string_view page_path);

// The provider that the application context holds: its own copy of the
// descriptor; the data stays where the program keeps it.
class AssetTable {
 public:
  explicit AssetTable(const AssetDescriptor& descriptor) : descriptor_(descriptor) {}

  void setup() const {}
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const { return asset_get(descriptor_, path); }
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> entries() const {
    return asset_entries(descriptor_);
  }
  std::vector<ScriptHash> script_hashes(std::string_view page_path) const {
    return asset_script_hashes(descriptor_, page_path);
  }
  const AssetDescriptor& descriptor() const { return descriptor_; }

 private:
  AssetDescriptor descriptor_;
};

// The web UI embedded into this program (generated at build time).
AssetDescriptor embedded_asset_descriptor();

}  // namespace varnimoth::app_context
