/*
 * Reads the compiled-in asset table. A path is hashed with SipHash-1-3 under the table's key; the
 * hash picks a bucket, and that bucket's displacement pair yields exactly one candidate slot. The
 * candidate's stored path decides whether the lookup hit. asset_get then decompresses the hit's
 * Brotli stream into a new buffer, while asset_entries and asset_script_hashes hand out stored
 * bytes and script hashes without decoding anything.
 */
#include "varnimoth/app_context/asset_table.h"

#include <brotli/decode.h>

#include <cstring>
#include <memory>
#include <new>

#include "varnimoth/app_context/siphash.h"

namespace varnimoth::app_context {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

IndexHash index_hash(std::uint64_t key, std::string_view path) {
  // The table key fills the second key word and the first is zero; the build step's index relies
  // on the same hash.
  const SipHash128 h = siphash13_128(0, key, path);
  return {h.low, h.high};
}

std::optional<std::size_t> asset_lookup(const AssetDescriptor& table, std::string_view path) {
  // An empty index would make the modulo in index_bucket and index_slot divide by zero.
  if (table.bucket_count == 0 || table.entry_count == 0) return std::nullopt;
  const IndexHash h = index_hash(table.key, path);
  const IndexBucket pair = table.buckets[index_bucket(h, table.bucket_count)];
  const std::size_t slot = index_slot(h, pair, table.entry_count);
  const AssetEntry& entry = table.entries[slot];
  // A path missing from the table still lands on some slot, so this comparison is what rejects it.
  if (entry.path_len != path.size() || std::memcmp(entry.path, path.data(), path.size()) != 0) return std::nullopt;
  return slot;
}

std::optional<std::vector<std::uint8_t>> asset_get(const AssetDescriptor& table, std::string_view path) {
  const auto slot = asset_lookup(table, path);
  if (!slot) return std::nullopt;
  const AssetEntry& entry = table.entries[*slot];

  // Each call creates its own decoder, and the unique_ptr frees it on every return, including when
  // an insert throws.
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) throw std::bad_alloc();

  // The decoder reads the stored bytes in place and hands its output over
  // from its own window, so each byte is copied once, into the result.
  std::vector<std::uint8_t> out;
  out.reserve(entry.data_len);
  const std::uint8_t* next_in = entry.data;
  std::size_t avail_in = entry.data_len;
  for (;;) {
    // Zero output space and null output pointers make the decoder keep its output internally; the
    // loop below drains it with BrotliDecoderTakeOutput.
    std::size_t avail_out = 0;
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, nullptr, nullptr);
    while (BrotliDecoderHasMoreOutput(decoder.get())) {
      std::size_t n = 0;
      const std::uint8_t* chunk = BrotliDecoderTakeOutput(decoder.get(), &n);
      out.insert(out.end(), chunk, chunk + n);
    }
    // NEEDS_MORE_OUTPUT goes round the loop again, since the drained window may still hold more of
    // the stream.
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    // Needing more input means the stream is cut short: all of it was given.
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;
  }
}

std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> asset_entries(const AssetDescriptor& table) {
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
  out.reserve(table.entry_count);
  for (std::size_t i = 0; i < table.entry_count; ++i)
    out.emplace_back(table.entries[i].path_view(), table.entries[i].stored());
  return out;
}

std::vector<ScriptHash> asset_script_hashes(const AssetDescriptor& table, std::string_view page_path) {
  std::vector<ScriptHash> out;
  const PageHashIndex& pages = table.page_hashes;
  if (pages.bucket_count != 0 && pages.entry_count != 0) {
    const IndexHash h = index_hash(pages.key, page_path);
    const IndexBucket pair = pages.buckets[index_bucket(h, pages.bucket_count)];
    const PageScriptHashes& page = pages.entries[index_slot(h, pair, pages.entry_count)];
    // A page absent from the index gets only the global hashes. When the page is found, its own
    // hashes come before the global ones.
    if (std::string_view(page.path, page.path_len) == page_path) out.assign(page.hashes, page.hashes + page.hash_count);
  }
  out.insert(out.end(), table.script_hashes, table.script_hashes + table.script_hash_count);
  return out;
}

}  // namespace varnimoth::app_context
