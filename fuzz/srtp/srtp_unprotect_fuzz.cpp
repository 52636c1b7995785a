// Datagrams a hostile sender puts on the media path without the keys: the
// first byte picks the profile and whether the rest is unprotected as SRTP
// or SRTCP, after one genuine packet so a stream exists. Nothing forged
// unprotects; each refusal is counted once; the session still takes the
// next genuine packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/webrtc/srtp/demux.h"
#include "platform/webrtc/srtp/session.h"

using namespace platform::webrtc;
using namespace platform::webrtc::srtp;

namespace {

std::unique_ptr<SrtpSession> make(SrtpProfile profile, bool sender) {
  std::size_t salt = profile == SrtpProfile::aead_aes_128_gcm ? 12 : 14;
  SrtpKeyingMaterial m{.profile = profile,
                       .client_write_key = Bytes(16, 0x11),
                       .server_write_key = Bytes(16, 0x22),
                       .client_write_salt = Bytes(salt, 0x33),
                       .server_write_salt = Bytes(salt, 0x44)};
  auto keys = keys_for(m, sender ? DtlsRole::server : DtlsRole::client);
  if (!keys) std::abort();
  auto s = SrtpSession::create(*keys);
  if (!s) std::abort();
  return std::move(*s);
}

Bytes genuine(SrtpSession& sender, std::uint16_t seq) {
  Bytes b = {0x80, 0x60, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0, 1, 0, 0, 0, 7, 1,
             2,    3};
  std::size_t len = b.size();
  b.resize(len + kMaxTrailer);
  auto n = sender.protect_rtp(b, len);
  if (!n) std::abort();
  b.resize(*n);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const SrtpProfile profiles[] = {SrtpProfile::aes128_cm_hmac_sha1_80, SrtpProfile::aes128_cm_hmac_sha1_32,
                                         SrtpProfile::aead_aes_128_gcm};
  SrtpProfile profile = profiles[(data[0] >> 1) % 3];
  auto sender = make(profile, true);
  auto receiver = make(profile, false);
  Bytes first = genuine(*sender, 100);
  if (!receiver->unprotect_rtp(first)) std::abort();
  Bytes forged(data + 1, data + size);
  (void)classify_media(forged);
  bool rtcp = data[0] & 1;
  auto r = rtcp ? receiver->unprotect_rtcp(forged) : receiver->unprotect_rtp(forged);
  if (r) std::abort();
  SrtpCounters c = receiver->counters();
  if (c.rtp_refused + c.rtcp_refused != 1) std::abort();
  Bytes next = genuine(*sender, 101);
  if (!receiver->unprotect_rtp(next)) std::abort();
  return 0;
}
