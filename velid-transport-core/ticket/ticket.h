// Node tickets: how an operator tells one node how to reach another. The
// text is "velid1" followed by the base58 (Bitcoin alphabet) form of a body
// of 34 to 256 bytes: the endpoint id, flags, an optional relay, up to
// fifteen direct addresses and an optional credential. The transport core
// only decodes tickets, and strictly: every byte of the body is accounted
// for, and every malformed input ends in a one-line error that names kinds
// and sizes, never the credential's bytes.
//
//   auto t = VelidTicket::from_base58_str(text);          // "velid1..."
//   if (!t) return std::unexpected(t.error());            // "ticket too short"
//   if (t->relay) addr.relay_url = socket_to_relay_url(*t->relay);  // "https://192.168.1.2:3478"
//   log << t->debug_string();                             // the credential masked
//
// A credential is kept as it came (its meaning belongs to the code that
// consumes tickets); its bytes are wiped when the ticket goes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/bytes.h"
#include "velid-transport-core/address_book/address_book.h"
#include "velid-transport-core/error/error.h"
#include "velid-transport-core/topology/address.h"

namespace velid_transport_core::ticket {

using topology::SocketAddr;

inline constexpr std::string_view kPrefix = "velid1";
inline constexpr std::size_t kMinBody = 34;
inline constexpr std::size_t kMaxBody = 256;
inline constexpr std::size_t kMaxDirect = 15;
inline constexpr std::size_t kMaxCredentialPayload = 220;

// Kinds 0 (no data), 1 and 2 (0 to 220 bytes), 3 registry_read and
// 4 invite (exactly 32 bytes each).
class Credential {
 public:
  static constexpr std::uint8_t kRegistryRead = 3;
  static constexpr std::uint8_t kInvite = 4;

  Credential(std::uint8_t kind, platform::crypto::Bytes data) : kind_(kind), data_(std::move(data)) {}
  Credential(const Credential&) = default;
  Credential& operator=(const Credential& other);
  Credential(Credential&&) noexcept = default;
  Credential& operator=(Credential&& other) noexcept;
  ~Credential();

  std::uint8_t kind() const { return kind_; }
  const platform::crypto::Bytes& data() const { return data_; }
  friend bool operator==(const Credential&, const Credential&) = default;

 private:
  void wipe() noexcept;
  std::uint8_t kind_ = 0;
  platform::crypto::Bytes data_;
};

struct VelidTicket {
  std::array<std::uint8_t, 32> endpoint_id{};  // the remote endpoint's public key
  std::optional<SocketAddr> relay;
  std::vector<SocketAddr> direct_addresses;  // 0 to 15, in ticket order
  std::optional<Credential> credential;

  // "velid1" + base58 of the body.
  static Result<VelidTicket> from_base58_str(std::string_view text);
  static Result<VelidTicket> decode(platform::crypto::ByteView body);

  // For logs: the id in hex, the addresses, and the credential's kind and
  // size only, e.g. "credential: kind 3, 32 bytes <masked>".
  std::string debug_string() const;

  friend bool operator==(const VelidTicket&, const VelidTicket&) = default;
};

// "https://" + the address's text ("https://[::1]:3478" for IPv6).
std::string socket_to_relay_url(const SocketAddr& addr);

}  // namespace velid_transport_core::ticket

namespace velid_transport_core {

// The endpoint ids of `addrs` as text (the endpoint key's hex form), in order.
std::vector<std::string> ticket_peers(const std::vector<EndpointAddr>& addrs);

}  // namespace velid_transport_core
