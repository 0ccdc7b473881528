/*
 * Streams a file through Sha256 in 64 KiB blocks and returns its digest; failing to create the
 * hasher, open the file or read it gives an error text.
 */
#include <fstream>
#include <vector>

#include "platform/sha256.h"

namespace vdesk::platform {

std::expected<Sha256::Digest, std::string> sha256_of_file(const std::filesystem::path& path) {
  auto digest = Sha256::create();
  if (!digest) return std::unexpected(digest.error());
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("open failed"));
  std::vector<char> buf(64 * 1024);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // A short final read still reports its bytes through gcount, so they are hashed before the
    // loop ends.
    if (in.gcount() > 0) digest->update(buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return std::unexpected(std::string("read failed"));
  return digest->finish();
}

}  // namespace vdesk::platform
