#include "platform/crypto/xxh3.h"

#include <xxhash.h>

namespace platform::crypto {

std::uint64_t xxh3_64(ByteView data, std::uint64_t seed) {
  return XXH3_64bits_withSeed(data.data(), data.size(), seed);
}

struct Xxh3Hasher::State {
  XXH3_state_t* xxh = nullptr;
  ~State() { XXH3_freeState(xxh); }
};

Xxh3Hasher::Xxh3Hasher(std::unique_ptr<State> state) : state_(std::move(state)) {}
Xxh3Hasher::Xxh3Hasher(Xxh3Hasher&&) noexcept = default;
Xxh3Hasher& Xxh3Hasher::operator=(Xxh3Hasher&&) noexcept = default;
Xxh3Hasher::~Xxh3Hasher() = default;

Result<Xxh3Hasher> Xxh3Hasher::create(std::uint64_t seed) {
  auto state = std::make_unique<State>();
  state->xxh = XXH3_createState();
  if (state->xxh == nullptr || XXH3_64bits_reset_withSeed(state->xxh, seed) != XXH_OK) {
    return fail(ErrorCode::backend_failure, "The XXH3 state could not be created.");
  }
  return Xxh3Hasher(std::move(state));
}

Result<void> Xxh3Hasher::update(ByteView data) {
  if (!state_) return fail(ErrorCode::invalid_input, "The hasher was moved from.");
  if (XXH3_64bits_update(state_->xxh, data.data(), data.size()) != XXH_OK) {
    return fail(ErrorCode::backend_failure, "The XXH3 state could not be updated.");
  }
  return {};
}

std::uint64_t Xxh3Hasher::digest() const { return state_ ? XXH3_64bits_digest(state_->xxh) : 0; }

}  // namespace platform::crypto
