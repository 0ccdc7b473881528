/*
 * Platform-independent SHA-256 helpers built on Sha256. sha256_of_stream pulls 64 KiB chunks
 * through the caller's reader, hashes each chunk and then passes it on; sha256_of_file supplies an
 * ifstream reader.
 */
#include <fstream>
#include <vector>

#include "platform/sha256.h"

namespace vdesk::platform {

std::expected<Sha256::Digest, std::string> sha256_of_stream(const ChunkRead& read, const ChunkSink& pass_on) {
  auto digest = Sha256::create();
  if (!digest) return std::unexpected(digest.error());
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const auto got = read(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    digest->update(buffer.data(), *got);
    if (!pass_on) continue;
    if (auto passed = pass_on(std::string_view(buffer.data(), *got)); !passed) return std::unexpected(passed.error());
  }
  return digest->finish();
}

std::expected<Sha256::Digest, std::string> sha256_of_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("open failed"));
  return sha256_of_stream([&in](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
    // A short read at end of file sets failbit, not badbit, so only badbit counts as an error.
    // gcount gives the bytes actually read, and a count of 0 ends the stream loop.
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.bad()) return std::unexpected(std::string("read failed"));
    return static_cast<std::size_t>(in.gcount());
  });
}

}  // namespace vdesk::platform
