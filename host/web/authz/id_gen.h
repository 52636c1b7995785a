// The secure random source of the authorisation tables, behind an interface
// so tests can script it (collisions, failures).
//
//   OsRng rng;
//   auto nonce = gen_hex(rng, 32);   // 64 lower-case hex characters
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace tavric_host::authz {

class IdGen {
 public:
  virtual ~IdGen() = default;
  // Fills `out` with secure random bytes; an error text on failure.
  virtual std::expected<void, std::string> fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's secure random source. An empty buffer succeeds
// without asking; a failure is "CSPRNG failure: <system text>".
class OsRng final : public IdGen {
 public:
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) override;
};

// n random bytes as 2n lower-case hex characters; the generator's error unchanged.
std::expected<std::string, std::string> gen_hex(IdGen& generator, std::size_t n);

}  // namespace tavric_host::authz
