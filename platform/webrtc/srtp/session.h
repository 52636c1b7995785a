// SRTP and SRTCP for one DTLS-SRTP association: our direction protected
// under our write key, the peer's unprotected under its own, in place in the
// caller's buffer (no copy, no allocation per packet).
//
//   auto keys = keys_for(*dtls.export_srtp_keying_material(), DtlsRole::server);
//   auto s = SrtpSession::create(*keys);
//   auto n = s->protect_rtp(buffer, rtp_len);       // buffer has kMaxTrailer spare bytes
//   auto m = s->unprotect_rtcp(datagram);           // refused: counted, buffer unusable
//
// The send side and the receive side each hold their own libsrtp2 session
// behind their own lock, so writers of several tasks and the read task do
// not wait on each other. Sending the same sequence number twice is
// refused, since it would reuse keystream over possibly different bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "platform/crypto/bytes.h"
#include "platform/webrtc/dtls_session.h"
#include "platform/webrtc/error.h"

namespace platform::webrtc::srtp {

using platform::crypto::Bytes;
using platform::crypto::ByteView;

// Room protect_* needs past the packet: libsrtp2 may write its largest tag
// and key identifier there, and SRTCP adds its 4-byte index.
inline constexpr std::size_t kMaxTrailer = 16 + 128 + 4;

// Bytes the profile adds to an RTP packet (the tag) and to an RTCP packet
// (the E bit and index, then the tag).
std::size_t rtp_overhead(SrtpProfile profile);
std::size_t rtcp_overhead(SrtpProfile profile);

struct SessionKeys {
  SrtpProfile profile;
  Bytes local_key, local_salt;    // we protect with these
  Bytes remote_key, remote_salt;  // the peer protected with these
};

// Our side's keys from the DTLS export: the client writes with the client
// write key (RFC 5764 §4.2). Refuses keys or salts of the wrong length.
Result<SessionKeys> keys_for(const SrtpKeyingMaterial& material, DtlsRole local_role);

struct SrtpCounters {
  std::uint64_t rtp_refused = 0;   // unprotect_rtp failures (authentication, replay, garbage)
  std::uint64_t rtcp_refused = 0;  // unprotect_rtcp failures
};

class SrtpSession {
 public:
  static Result<std::unique_ptr<SrtpSession>> create(const SessionKeys& keys);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  SrtpProfile profile() const { return profile_; }

  // Protect the first `length` bytes of `buffer` (an RTP or RTCP packet) in
  // place; `buffer` must hold length + kMaxTrailer. Returns the new length.
  Result<std::size_t> protect_rtp(std::span<std::uint8_t> buffer, std::size_t length);
  Result<std::size_t> protect_rtcp(std::span<std::uint8_t> buffer, std::size_t length);
  // Verify and decrypt `packet` in place; returns the plaintext length.
  Result<std::size_t> unprotect_rtp(std::span<std::uint8_t> packet);
  Result<std::size_t> unprotect_rtcp(std::span<std::uint8_t> packet);

  SrtpCounters counters() const;

 private:
  struct Side;
  SrtpSession(SrtpProfile profile, std::unique_ptr<Side> out, std::unique_ptr<Side> in);
  SrtpProfile profile_;
  std::unique_ptr<Side> out_, in_;
  std::atomic<std::uint64_t> rtp_refused_{0}, rtcp_refused_{0};
};

}  // namespace platform::webrtc::srtp
