// Small hand-made asset tables for cases the build step never produces
// (damaged streams, no index.html), and access to the fixture folder.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "varnimoth/app_context/asset_table.h"
#include "varnimoth/app_context/testing/fixture_tables.h"

namespace app_context_tests {

using namespace varnimoth::app_context;

inline std::filesystem::path fixture_dir() {
  const char* dir = std::getenv("VDESK_SOURCE_DIR");
  return std::filesystem::path(dir ? dir : ".") / "app-context" / "testing" / "fixture-web";
}

inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Stored bytes of one fixture file: a valid Brotli stream made by the build step.
inline std::string fixture_stream(std::string_view key) {
  for (const auto& [path, stored] : asset_entries(fixture_web_descriptor()))
    if (path == key) return {reinterpret_cast<const char*>(stored.data()), stored.size()};
  return {};
}

// A table with one bucket whose displacement pair puts every path in its own slot.
class HandTable {
 public:
  explicit HandTable(std::vector<std::pair<std::string, std::string>> files, std::uint64_t key = 42)
      : files_(std::move(files)), key_(key) {
    const std::size_t n = files_.size();
    entries_.resize(n);
    for (std::uint32_t d1 = 0; d1 < 64 && !placed_; ++d1) {
      for (std::uint32_t d2 = 0; d2 < 64 && !placed_; ++d2) {
        std::vector<bool> used(n, false);
        bool ok = true;
        for (const auto& f : files_) {
          const auto slot = index_slot(index_hash(key_, f.first), IndexBucket{d1, d2}, n);
          if (used[slot]) {
            ok = false;
            break;
          }
          used[slot] = true;
        }
        if (!ok) continue;
        bucket_ = IndexBucket{d1, d2};
        placed_ = true;
      }
    }
    for (const auto& f : files_) {
      const auto slot = index_slot(index_hash(key_, f.first), bucket_, n);
      entries_[slot] = AssetEntry{f.first.data(), f.first.size(),
                                  reinterpret_cast<const std::uint8_t*>(f.second.data()), f.second.size()};
    }
  }
  HandTable(const HandTable&) = delete;
  HandTable& operator=(const HandTable&) = delete;

  bool placed() const { return placed_; }
  AssetDescriptor descriptor() const {
    return AssetDescriptor{
        &bucket_, 1, entries_.data(), entries_.size(), key_, nullptr, 0, {nullptr, 0, nullptr, 0, key_}};
  }

 private:
  std::vector<std::pair<std::string, std::string>> files_;
  std::uint64_t key_;
  IndexBucket bucket_{0, 0};
  bool placed_ = false;
  std::vector<AssetEntry> entries_;
};

}  // namespace app_context_tests
