#include "platform/p2p/peer_key.h"

#include <algorithm>

namespace platform::p2p {

std::array<std::uint8_t, 44> spki_of(const EndpointId& id) {
  std::array<std::uint8_t, 44> out{};
  std::copy(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end(), out.begin());
  std::copy(id.bytes().begin(), id.bytes().end(), out.begin() + kEd25519SpkiPrefix.size());
  return out;
}

Result<EndpointId> check_peer_key(crypto::ByteView spki, const std::optional<EndpointId>& expected) {
  if (spki.size() != kEd25519SpkiPrefix.size() + EndpointId::kSize ||
      !std::equal(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end(), spki.begin())) {
    return std::unexpected(Error{ErrorKind::invalid_id, "the peer's public key is not an Ed25519 key"});
  }
  auto id = EndpointId::from_bytes(spki.subspan(kEd25519SpkiPrefix.size()));
  if (!id) return std::unexpected(id.error());
  if (expected && *id != *expected) {
    return std::unexpected(Error{ErrorKind::invalid_id, "the peer holds the key of " + id->short_form() +
                                                            ", not of the dialled " + expected->short_form()});
  }
  return id;
}

}  // namespace platform::p2p
