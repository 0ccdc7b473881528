// Serving every asset of a realistic table (a few hundred files, several MB)
// through the index and the streaming decoder, against decompressing the same
// streams with plain libbrotli calls into buffers of the right size.
#include <brotli/decode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "varnimoth/app_context/asset_table.h"
#include "varnimoth/app_context/testing/fixture_tables.h"

using namespace varnimoth::app_context;
using Clock = std::chrono::steady_clock;

namespace {

// The fastest round: the least disturbed by whatever else the machine does.
double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main() {
  const AssetDescriptor table = generated_tree_descriptor();
  const auto entries = asset_entries(table);
  std::vector<std::string> keys;
  std::vector<std::size_t> sizes;
  std::size_t stored = 0, decoded = 0;
  for (const auto& [path, bytes] : entries) {
    keys.emplace_back(path);
    const auto got = asset_get(table, path);
    if (!got) {
      std::fprintf(stderr, "bench_assets: %s does not decode\n", keys.back().c_str());
      return 1;
    }
    sizes.push_back(got->size());
    stored += bytes.size();
    decoded += got->size();
  }

  volatile std::size_t sink = 0;
  std::vector<double> ours, bare, lookups;
  for (int round = 0; round < 25; ++round) {
    auto t0 = Clock::now();
    for (const auto& key : keys) sink = sink + asset_get(table, key)->size();
    auto t1 = Clock::now();
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());

    t0 = Clock::now();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Not zero-filled: asset_get writes its result without filling it first.
      const auto out = std::make_unique_for_overwrite<std::uint8_t[]>(sizes[i]);
      std::size_t out_size = sizes[i];
      if (BrotliDecoderDecompress(entries[i].second.size(), entries[i].second.data(), &out_size, out.get()) !=
          BROTLI_DECODER_RESULT_SUCCESS)
        return 1;
      sink = sink + out_size;
    }
    t1 = Clock::now();
    bare.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());

    t0 = Clock::now();
    for (int rep = 0; rep < 100; ++rep)
      for (const auto& key : keys) sink = sink + *asset_lookup(table, key);
    t1 = Clock::now();
    lookups.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / (100.0 * keys.size()));
  }

  const double ours_ms = best(ours), bare_ms = best(bare);
  std::printf("bench_assets: %zu files, %.1f MB stored, %.1f MB decoded\n", keys.size(), stored / 1e6, decoded / 1e6);
  std::printf("  best of %zu rounds: asset_get over every file %.1f ms, plain BrotliDecoderDecompress %.1f ms\n",
              ours.size(), ours_ms, bare_ms);
  std::printf("  lookup alone: %.0f ns per path\n", best(lookups));
  std::printf("  ratio (asset_get / plain decoder): %.3f (goal: at most 1.10)\n", ours_ms / bare_ms);
  return 0;
}
