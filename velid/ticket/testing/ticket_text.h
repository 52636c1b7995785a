// Ticket texts for tests: the "velid1" ticket of the node keyed by a seed
// filled with one byte, at 127.0.0.1 and a port, with an optional credential.
//
//   config.peer_addrs.push_back(velid::ticket::testing::ticket_for(1, 4000));
//   ticket_at(node.id(), 4000);   // a real node's id (hex) at 127.0.0.1:4000
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/crypto/base58.h"
#include "platform/crypto/ed25519.h"
#include "velid/id/id.h"

namespace velid::ticket::testing {

// `credential_kind` below 0 leaves the credential out; kind 3 carries 32 bytes.
inline std::string ticket_for(std::uint8_t seed, std::uint16_t port, int credential_kind = -1) {
  id::Bytes32 s{};
  s.fill(seed);
  auto key = platform::crypto::Ed25519PrivateKey::from_seed(platform::crypto::ByteView(s));
  platform::crypto::Bytes b(key->public_key().begin(), key->public_key().end());
  for (std::uint8_t x : {0x10, 0x10, 0x00, 127, 0, 0, 1}) b.push_back(x);
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port & 0xFF));
  if (credential_kind >= 0) {
    b.push_back(static_cast<std::uint8_t>(credential_kind));
    b.push_back(0);
    b.push_back(credential_kind == 3 ? 32 : 0);
    if (credential_kind == 3) b.insert(b.end(), 32, 0x11);
  }
  return "velid1" + platform::crypto::base58_encode(b);
}

// The ticket of the node with id `node_id_hex` (64 hex digits) at 127.0.0.1:`port`.
inline std::string ticket_at(std::string_view node_id_hex, std::uint16_t port) {
  platform::crypto::Bytes b;
  for (std::size_t i = 0; i + 1 < node_id_hex.size(); i += 2) {
    b.push_back(static_cast<std::uint8_t>(std::stoi(std::string(node_id_hex.substr(i, 2)), nullptr, 16)));
  }
  for (std::uint8_t x : {0x10, 0x10, 0x00, 127, 0, 0, 1}) b.push_back(x);
  b.push_back(static_cast<std::uint8_t>(port >> 8));
  b.push_back(static_cast<std::uint8_t>(port & 0xFF));
  return "velid1" + platform::crypto::base58_encode(b);
}

}  // namespace velid::ticket::testing
