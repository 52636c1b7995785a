// The state cookie an INIT-ACK carries (RFC 9260 §5.1.3): everything the
// association needs to come up from the COOKIE-ECHO alone, so no state is
// kept for an INIT until its cookie comes back. The cookie is signed with
// HMAC-SHA-256 under a key of the endpoint's, and carries the instant it was
// made and its lifetime, so an old or forged cookie is refused without
// holding anything.
//
//   auto signer = CookieSigner::create();
//   Bytes cookie = signer->sign({.created_ms = now, .local_tag = tag, ...});
//   auto state = signer->open(echo.cookie, now);   // refusal: .reason, .staleness_us
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "platform/crypto/bytes.h"
#include "platform/webrtc/error.h"

namespace platform::webrtc::sctp {

using platform::crypto::Bytes;
using platform::crypto::ByteView;

struct CookieState {
  std::uint64_t created_ms = 0;       // on the runtime's clock
  std::uint32_t lifetime_ms = 60000;  // RFC 9260's Valid.Cookie.Life default
  // Ours, as the INIT-ACK announced them.
  std::uint32_t local_tag = 0;
  std::uint32_t local_initial_tsn = 0;
  std::uint16_t local_outbound_streams = 0;
  std::uint16_t local_inbound_streams = 0;
  // The peer's, from its INIT.
  std::uint32_t peer_tag = 0;
  std::uint32_t peer_a_rwnd = 0;
  std::uint16_t peer_outbound_streams = 0;
  std::uint16_t peer_inbound_streams = 0;
  std::uint32_t peer_initial_tsn = 0;
  bool peer_forward_tsn = false;
  bool peer_reconfig = false;
  // The tags of an association already up when the INIT came (RFC 9260
  // §5.2.1); zero otherwise.
  std::uint32_t local_tie_tag = 0;
  std::uint32_t peer_tie_tag = 0;

  friend bool operator==(const CookieState&, const CookieState&) = default;
};

inline constexpr std::size_t kCookieSize = 88;

struct CookieRefusal {
  enum class Reason { malformed, forged, stale };
  Reason reason = Reason::malformed;
  std::uint64_t staleness_us = 0;  // how long past its lifetime, for the Stale Cookie cause
  std::uint32_t peer_tag = 0;      // a stale cookie's: the tag its answer travels under
  std::string message;             // a whole sentence
};

class CookieSigner {
 public:
  // A signer with a fresh random key.
  static Result<CookieSigner> create();
  // A signer with the given key (tests, and endpoints that share one).
  explicit CookieSigner(Bytes key) : key_(std::move(key)) {}

  Bytes sign(const CookieState& state) const;

  // Checks the size, the signature and then the age (now minus the instant
  // it was made must not exceed its lifetime).
  std::expected<CookieState, CookieRefusal> open(ByteView cookie, std::uint64_t now_ms) const;

 private:
  Bytes key_;
};

}  // namespace platform::webrtc::sctp
