// The key a peer presents in its handshake: the DER SubjectPublicKeyInfo
// of an Ed25519 key, which must name a curve point and, when dialling, the
// dialled id. Pure (no TLS), so it is fuzzed on its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "platform/crypto/bytes.h"
#include "platform/p2p/endpoint_id.h"

namespace platform::p2p {

// The DER SubjectPublicKeyInfo of an Ed25519 key: this fixed prefix, then
// the 32 key bytes.
inline constexpr std::array<std::uint8_t, 12> kEd25519SpkiPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                                    0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
std::array<std::uint8_t, 44> spki_of(const EndpointId& id);

// The id in a peer's raw public key (its DER SubjectPublicKeyInfo): it must
// be an Ed25519 key naming a curve point, and `expected`, when given.
Result<EndpointId> check_peer_key(crypto::ByteView spki, const std::optional<EndpointId>& expected);

}  // namespace platform::p2p
