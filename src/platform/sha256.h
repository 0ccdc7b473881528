// Streaming SHA-256, one implementation per platform (OpenSSL EVP / BCrypt).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vdesk::platform {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  // A fresh digest; an error text when the crypto library cannot provide one.
  static std::expected<Sha256, std::string> create();

  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(const void* data, std::size_t size);
  // The digest of everything added; a failed update surfaces here.
  std::expected<Digest, std::string> finish();

  struct State;

 private:
  explicit Sha256(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The next chunk of a stream into `buffer`: its size (0 at the end) or the
// read error's text.
using ChunkRead = std::function<std::expected<std::size_t, std::string>(std::span<char> buffer)>;
// Takes a chunk on (a download's file); the error's text when it cannot.
using ChunkSink = std::function<std::expected<void, std::string>(std::string_view chunk)>;

// The digest of a stream pulled chunk by chunk, each chunk hashed and then
// handed to `pass_on` when one is given, so what is kept and what is checked
// are the same bytes. The error is the first failure's text (read, pass-on or
// crypto library).
std::expected<Sha256::Digest, std::string> sha256_of_stream(const ChunkRead& read, const ChunkSink& pass_on = {});

// The digest of a file's bytes, read in pieces. The error is the read's or
// the crypto library's text.
std::expected<Sha256::Digest, std::string> sha256_of_file(const std::filesystem::path& path);

}  // namespace vdesk::platform
