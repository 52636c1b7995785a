// XXH3-64 (libxxhash): a fast non-cryptographic hash for table keys, shape ids
// and change detection. Never use it where an adversary picks the input and a
// collision matters.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/crypto/bytes.h"
#include "platform/crypto/error.h"

namespace platform::crypto {

std::uint64_t xxh3_64(ByteView data, std::uint64_t seed = 0);

// Streaming form; gives the same value as xxh3_64 over the concatenated input.
class Xxh3Hasher {
 public:
  static Result<Xxh3Hasher> create(std::uint64_t seed = 0);

  Xxh3Hasher(Xxh3Hasher&&) noexcept;
  Xxh3Hasher& operator=(Xxh3Hasher&&) noexcept;
  ~Xxh3Hasher();

  Result<void> update(ByteView data);
  // The hash of everything so far; more input may follow.
  std::uint64_t digest() const;

 private:
  struct State;
  explicit Xxh3Hasher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform::crypto
