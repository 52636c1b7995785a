/*
 * Packs the association's handshake state into a signed, fixed-size cookie and later turns it back
 * into that state. The signer holds only a random key, so everything needed to resume travels in
 * the cookie itself. Signing appends an HMAC to the packed fields; opening checks length,
 * signature, version and age in that order, and reports the first failure as a refusal with a
 * reason.
 */
#include "platform/webrtc/sctp/cookie.h"

#include <fmt/format.h>

#include "platform/crypto/hmac.h"
#include "platform/crypto/random.h"
#include "platform/webrtc/sctp/wire.h"

namespace platform::webrtc::sctp {
namespace {

using wire::get16;
using wire::get32;
using wire::put16;
using wire::put32;

constexpr std::uint8_t kCookieVersion = 1;
// The last 32 bytes are the HMAC-SHA-256 tag; everything before them is signed.
constexpr std::size_t kSignedSize = kCookieSize - 32;

std::unexpected<CookieRefusal> refuse(CookieRefusal::Reason reason, std::string message, std::uint64_t stale = 0,
                                      std::uint32_t peer_tag = 0) {
  return std::unexpected(CookieRefusal{reason, stale, peer_tag, std::move(message)});
}

}  // namespace

Result<CookieSigner> CookieSigner::create() {
  auto key = platform::crypto::random_bytes(32);
  if (!key) return fail(ErrorCode::backend_failure, "No random key for the state cookie: " + key.error().message);
  return CookieSigner(std::move(*key));
}

Bytes CookieSigner::sign(const CookieState& s) const {
  Bytes out;
  out.reserve(kCookieSize);
  // The version byte and three zero bytes fill one 32-bit word. The order and widths of the writes
  // below fix the offsets that open() reads, so both must change together, along with the version.
  out.insert(out.end(), {kCookieVersion, 0, 0, 0});
  put32(out, static_cast<std::uint32_t>(s.created_ms >> 32));
  put32(out, static_cast<std::uint32_t>(s.created_ms));
  put32(out, s.lifetime_ms);
  put32(out, s.local_tag);
  put32(out, s.local_initial_tsn);
  put16(out, s.local_outbound_streams);
  put16(out, s.local_inbound_streams);
  put32(out, s.peer_tag);
  put32(out, s.peer_a_rwnd);
  put16(out, s.peer_outbound_streams);
  put16(out, s.peer_inbound_streams);
  put32(out, s.peer_initial_tsn);
  // Bit 0 is forward TSN and bit 1 is reconfig, so a peer with both gives 3.
  put32(out, (s.peer_forward_tsn ? 1U : 0U) | (s.peer_reconfig ? 2U : 0U));
  put32(out, s.local_tie_tag);
  put32(out, s.peer_tie_tag);
  // HMAC-SHA-256 over a few dozen bytes cannot fail with a key in hand.
  auto mac = platform::crypto::hmac_sha256(key_, out);
  if (mac) {
    out.insert(out.end(), mac->begin(), mac->end());
  } else {
    out.insert(out.end(), 32, 0);  // never verifies
  }
  return out;
}

std::expected<CookieState, CookieRefusal> CookieSigner::open(ByteView cookie, std::uint64_t now_ms) const {
  using R = CookieRefusal::Reason;
  // An exact length keeps the split below and each fixed offset within the buffer.
  if (cookie.size() != kCookieSize) {
    return refuse(R::malformed,
                  fmt::format("A state cookie of {} bytes is not {} bytes long.", cookie.size(), kCookieSize));
  }
  // No field is read until the signature over it verifies, so even the stale refusal carries a
  // peer tag that was signed here.
  if (!platform::crypto::hmac_sha256_verify(key_, cookie.first(kSignedSize), cookie.subspan(kSignedSize))) {
    return refuse(R::forged, "The state cookie's signature does not verify.");
  }
  const std::uint8_t* p = cookie.data();
  if (p[0] != kCookieVersion) return refuse(R::malformed, "The state cookie has an unknown version.");
  CookieState s;
  s.created_ms = std::uint64_t{get32(p + 4)} << 32 | get32(p + 8);
  s.lifetime_ms = get32(p + 12);
  s.local_tag = get32(p + 16);
  s.local_initial_tsn = get32(p + 20);
  s.local_outbound_streams = get16(p + 24);
  s.local_inbound_streams = get16(p + 26);
  s.peer_tag = get32(p + 28);
  s.peer_a_rwnd = get32(p + 32);
  s.peer_outbound_streams = get16(p + 36);
  s.peer_inbound_streams = get16(p + 38);
  s.peer_initial_tsn = get32(p + 40);
  std::uint32_t flags = get32(p + 44);
  s.peer_forward_tsn = (flags & 1U) != 0;
  s.peer_reconfig = (flags & 2U) != 0;
  s.local_tie_tag = get32(p + 48);
  s.peer_tie_tag = get32(p + 52);
  // Must precede the subtraction, which is unsigned and would wrap to a huge age.
  if (now_ms < s.created_ms) return refuse(R::malformed, "The state cookie was made after the present instant.");
  std::uint64_t age = now_ms - s.created_ms;
  // An age equal to the lifetime still passes. With a lifetime of 60,000 ms and an age of 60,500,
  // late is 500 and the refusal carries 500,000, the same span in microseconds.
  if (age > s.lifetime_ms) {
    std::uint64_t late = age - s.lifetime_ms;
    return refuse(R::stale, fmt::format("The state cookie is {} ms past its lifetime of {} ms.", late, s.lifetime_ms),
                  late * 1000, s.peer_tag);
  }
  return s;
}

}  // namespace platform::webrtc::sctp
