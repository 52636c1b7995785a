/*
 * Draws secure random bytes and turns them into hex text, passing failures up as errors.
 */
#include "host/web/authz/id_gen.h"

#include <vector>

#include "host/web/authz/grant.h"
#include "platform/crypto/random.h"

namespace tavric_host::authz {

std::expected<void, std::string> OsRng::fill(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (auto filled = platform::crypto::random_fill(out); !filled) {
    return std::unexpected("CSPRNG failure: " + filled.error().message);
  }
  return {};
}

std::expected<std::string, std::string> gen_hex(IdGen& generator, std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  // The vector starts zeroed, so going on after a failed fill could return a predictable id.
  if (auto filled = generator.fill(bytes); !filled) return std::unexpected(std::move(filled.error()));
  return hex(bytes);
}

}  // namespace tavric_host::authz
