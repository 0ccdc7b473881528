// Streaming SHA-256, one implementation per platform (OpenSSL EVP / BCrypt).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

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

// The digest of a file's bytes, read in pieces. The error is the read's or
// the crypto library's text.
std::expected<Sha256::Digest, std::string> sha256_of_file(const std::filesystem::path& path);

}  // namespace vdesk::platform
