/*
 * Computes digests with OpenSSL, in one call for data already in memory or piece by piece through
 * Hasher. Both ways choose the algorithm through md_of and report OpenSSL's failures as
 * backend_failure. A Hasher is ready for data once created, and finish starts it again, so one
 * object can hash several messages in turn.
 */
#include "platform/crypto/hash.h"

#include <algorithm>

#include "platform/crypto/internal/openssl.h"

namespace platform::crypto {
namespace {

const EVP_MD* md_of(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::md5: return EVP_md5();
    case HashAlgorithm::sha1: return EVP_sha1();
    case HashAlgorithm::sha256: return EVP_sha256();
    case HashAlgorithm::sha384: return EVP_sha384();
    case HashAlgorithm::sha512: return EVP_sha512();
  }
  return nullptr;
}

// N must be the algorithm's digest size, as in the wrappers below: EVP_Digest writes the full
// digest into out before len can be compared with N.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> digest(HashAlgorithm algorithm, ByteView data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  const EVP_MD* md = md_of(algorithm);
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    return std::unexpected(internal::openssl_error(ErrorCode::backend_failure, "The digest could not be computed"));
  }
  return out;
}

}  // namespace

// These sizes must agree with the algorithms that md_of selects. A value outside the enumeration
// gives 0.
std::size_t digest_size(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::md5: return 16;
    case HashAlgorithm::sha1: return 20;
    case HashAlgorithm::sha256: return 32;
    case HashAlgorithm::sha384: return 48;
    case HashAlgorithm::sha512: return 64;
  }
  return 0;
}

Result<Md5Digest> md5(ByteView data) { return digest<16>(HashAlgorithm::md5, data); }
Result<Sha1Digest> sha1(ByteView data) { return digest<20>(HashAlgorithm::sha1, data); }
Result<Sha256Digest> sha256(ByteView data) { return digest<32>(HashAlgorithm::sha256, data); }
Result<Sha384Digest> sha384(ByteView data) { return digest<48>(HashAlgorithm::sha384, data); }
Result<Sha512Digest> sha512(ByteView data) { return digest<64>(HashAlgorithm::sha512, data); }

// Defined here so that the OpenSSL context type stays inside this source file.
struct Hasher::State {
  internal::MdCtxPtr ctx;
};

Hasher::Hasher(HashAlgorithm algorithm, std::unique_ptr<State> state)
    : algorithm_(algorithm), state_(std::move(state)) {}
// The moves and the destructor are defaulted here, after State is complete, because unique_ptr
// needs the full type to delete it.
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

Result<Hasher> Hasher::create(HashAlgorithm algorithm) {
  auto state = std::make_unique<State>();
  state->ctx.reset(EVP_MD_CTX_new());
  if (!state->ctx || EVP_DigestInit_ex(state->ctx.get(), md_of(algorithm), nullptr) != 1) {
    return std::unexpected(internal::openssl_error(ErrorCode::backend_failure, "The digest could not be started"));
  }
  return Hasher(algorithm, std::move(state));
}

Result<void> Hasher::update(ByteView data) {
  // create always supplies a state, so a null one means that the object was moved from.
  if (!state_) return fail(ErrorCode::invalid_input, "The hasher was moved from.");
  if (EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1) {
    return std::unexpected(internal::openssl_error(ErrorCode::backend_failure, "The digest could not be updated"));
  }
  return {};
}

Result<Bytes> Hasher::finish() {
  if (!state_) return fail(ErrorCode::invalid_input, "The hasher was moved from.");
  // Large enough for any OpenSSL digest; resize then cuts it to the real length, 32 bytes for
  // SHA-256.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  // The second call restarts the context for the next message, since a finalized one takes no more
  // data. If the restart fails, the finished digest is dropped and the error returned.
  if (EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &len) != 1 ||
      EVP_DigestInit_ex(state_->ctx.get(), md_of(algorithm_), nullptr) != 1) {
    return std::unexpected(internal::openssl_error(ErrorCode::backend_failure, "The digest could not be finished"));
  }
  out.resize(len);
  return out;
}

}  // namespace platform::crypto
