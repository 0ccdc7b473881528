/*
 * Computes SHA-256 through the system's CNG provider. State holds the provider, the hash and the
 * buffer the hash object lives in. create opens these in that order, update feeds data to the
 * hash, and finish writes the digest. A failure inside update is kept in a flag, and finish
 * reports it instead of a digest.
 */
#include <windows.h>
#include <bcrypt.h>

#include <vector>

#include "platform/sha256.h"

namespace vdesk::platform {

struct Sha256::State {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::vector<UCHAR> object;
  bool failed = false;
  // The hash is destroyed before the provider that made it. After a create that fails partway, the
  // handles still null are skipped.
  ~State() {
    if (hash) BCryptDestroyHash(hash);
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  }
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

namespace {
// NTSTATUS success and informational codes are non-negative.
bool ok(NTSTATUS s) { return s >= 0; }
std::string status_text(const char* call, NTSTATUS s) {
  return std::string(call) + " failed: NTSTATUS " + std::to_string(static_cast<unsigned long>(s));
}
}  // namespace

std::expected<Sha256, std::string> Sha256::create() {
  auto state = std::make_unique<State>();
  NTSTATUS s = BCryptOpenAlgorithmProvider(&state->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!ok(s)) return std::unexpected(status_text("BCryptOpenAlgorithmProvider", s));
  DWORD object_size = 0, got = 0;
  s = BCryptGetProperty(state->alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&object_size), sizeof object_size,
                        &got, 0);
  if (!ok(s)) return std::unexpected(status_text("BCryptGetProperty", s));
  // The hash object lives in this buffer, which is why it stays in State alongside the hash.
  state->object.resize(object_size);
  s = BCryptCreateHash(state->alg, &state->hash, state->object.data(), object_size, nullptr, 0, 0);
  if (!ok(s)) return std::unexpected(status_text("BCryptCreateHash", s));
  return Sha256(std::move(state));
}

void Sha256::update(const void* data, std::size_t size) {
  auto* p = static_cast<PUCHAR>(const_cast<void*>(data));
  while (size > 0 && !state_->failed) {
    // BCryptHashData takes a ULONG length, so data goes in pieces of at most 1 GiB; for example, 3
    // GiB takes three calls.
    const ULONG chunk = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
    if (!ok(BCryptHashData(state_->hash, p, chunk, 0))) state_->failed = true;
    p += chunk;
    size -= chunk;
  }
}

std::expected<Sha256::Digest, std::string> Sha256::finish() {
  Digest out{};
  if (state_->failed) return std::unexpected(std::string("BCryptHashData failed"));
  const NTSTATUS s = BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0);
  if (!ok(s)) return std::unexpected(status_text("BCryptFinishHash", s));
  return out;
}

}  // namespace vdesk::platform
