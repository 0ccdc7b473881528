/*
 * Implements Sha256 over an OpenSSL EVP digest context held in a heap State, so the header needs
 * no OpenSSL types. create starts the context, update feeds bytes and records any failure in
 * `failed`, and finish reports that failure or the final digest.
 */
#include <openssl/evp.h>

#include "platform/sha256.h"

namespace vdesk::platform {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  bool failed = false;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

std::expected<Sha256, std::string> Sha256::create() {
  auto state = std::make_unique<State>();
  state->ctx = EVP_MD_CTX_new();
  if (!state->ctx || EVP_DigestInit_ex(state->ctx, EVP_sha256(), nullptr) != 1)
    return std::unexpected(std::string("SHA-256 digest could not be started"));
  return Sha256(std::move(state));
}

void Sha256::update(const void* data, std::size_t size) {
  // A zero-length update is skipped. After one failed update, later data is ignored, because the
  // result can no longer be a correct digest.
  if (size == 0 || state_->failed) return;
  if (EVP_DigestUpdate(state_->ctx, data, size) != 1) state_->failed = true;
}

std::expected<Sha256::Digest, std::string> Sha256::finish() {
  Digest out{};
  unsigned int len = 0;
  if (state_->failed || EVP_DigestFinal_ex(state_->ctx, out.data(), &len) != 1 || len != out.size())
    return std::unexpected(std::string("SHA-256 digest failed"));
  return out;
}

}  // namespace vdesk::platform
