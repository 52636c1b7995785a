// Datagrams on the media path, after one genuine packet so a stream exists.
// The first byte picks the profile (the byte over 2, modulo 3) and the way
// in:
//
// - Forged (bit 3 clear): the rest, from a sender without the keys, is
//   unprotected as SRTP or SRTCP (bit 0). Nothing forged unprotects; each
//   refusal is counted once; the session still takes the next genuine packet.
// - Sealed (bit 3 set): the rest is records [control][at][flip][length, 2
//   bytes][plain packet], each protected under the sender's key first
//   (what the sender refuses is skipped), so the receiver's header and
//   payload handling behind the authentication check is reached. Control
//   bit 0: SRTCP; bit 1: the protected byte `at` (modulo the length) is
//   XORed with `flip` (1 if 0), and under the HMAC profiles the tag is made
//   anew, as a peer holding the keys but sending nonsense would. An
//   untouched packet unprotects to the bytes sealed (once a changed one was
//   sent, the sender's window and the receiver's may differ: it may be
//   refused instead);
//   a changed one under GCM never unprotects; every refusal is counted
//   once; what unprotects is read as the host reads it.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/webrtc/rtcp/packet.h"
#include "platform/webrtc/rtp/packet.h"
#include "platform/webrtc/srtp/demux.h"
#include "platform/webrtc/srtp/session.h"

using namespace platform::webrtc;
using namespace platform::webrtc::srtp;

namespace {

constexpr std::uint8_t kSenderKey = 0x22, kSenderSalt = 0x44;  // the server's write key and salt
constexpr std::size_t kMaxPlain = 1500;
constexpr int kMaxRecords = 16;

std::unique_ptr<SrtpSession> make(SrtpProfile profile, bool sender) {
  std::size_t salt = profile == SrtpProfile::aead_aes_128_gcm ? 12 : 14;
  SrtpKeyingMaterial m{.profile = profile,
                       .client_write_key = Bytes(16, 0x11),
                       .server_write_key = Bytes(16, kSenderKey),
                       .client_write_salt = Bytes(salt, 0x33),
                       .server_write_salt = Bytes(salt, kSenderSalt)};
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

// The sender's session authentication key under the AES-CM key derivation
// (RFC 3711 §4.3.1, rate 0): label 1 for SRTP, 4 for SRTCP.
std::array<std::uint8_t, 20> auth_key(std::uint8_t label) {
  std::array<std::uint8_t, 16> key{}, iv{};
  key.fill(kSenderKey);
  std::fill(iv.begin(), iv.begin() + 14, kSenderSalt);
  iv[7] ^= label;
  std::array<std::uint8_t, 20> out{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx, out.data(), &len, out.data(), static_cast<int>(out.size())) != 1)
    std::abort();
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// The HMAC-SHA1 tag made anew over a changed packet: SRTP authenticates
// the packet and its rollover counter (taken as 0), SRTCP the packet with
// its E bit and index, always with the 80-bit tag.
void reauthenticate(Bytes& packet, SrtpProfile profile, bool rtcp) {
  static const std::array<std::uint8_t, 20> rtp_key = auth_key(1), rtcp_key = auth_key(4);
  std::size_t tag = rtcp ? 10 : rtp_overhead(profile);
  if (packet.size() < tag) return;
  std::size_t body = packet.size() - tag;
  Bytes input(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(body));
  if (!rtcp) input.insert(input.end(), 4, 0);
  const auto& key = rtcp ? rtcp_key : rtp_key;
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned mac_len = 0;
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), input.data(), input.size(), mac.data(), &mac_len))
    std::abort();
  std::memcpy(packet.data() + body, mac.data(), tag);
}

void read_as_host(ByteView plain, bool rtcp) {
  if (rtcp)
    (void)rtcp::parse_compound(plain);
  else
    (void)rtp::Packet::unmarshal(plain);
}

std::uint64_t refused(const SrtpSession& s) {
  SrtpCounters c = s.counters();
  return c.rtp_refused + c.rtcp_refused;
}

struct Sealed {
  SrtpProfile profile;
  SrtpSession& sender;
  SrtpSession& receiver;
  bool diverged = false;  // a changed packet was sent: the two ends' windows (and rollover counts) may differ

  void one(std::uint8_t control, std::size_t at, std::uint8_t flip, ByteView plain) {
    bool rtcp = control & 1, change = control & 2;
    Bytes b(plain.begin(), plain.end());
    b.resize(plain.size() + kMaxTrailer);
    auto n = rtcp ? sender.protect_rtcp(b, plain.size()) : sender.protect_rtp(b, plain.size());
    if (!n) return;
    b.resize(*n);
    if (change) {
      b[at % b.size()] ^= flip ? flip : 1;
      if (profile != SrtpProfile::aead_aes_128_gcm) reauthenticate(b, profile, rtcp);
      diverged = true;
    }
    std::uint64_t before = refused(receiver);
    (void)classify_media(b);
    auto r = rtcp ? receiver.unprotect_rtcp(b) : receiver.unprotect_rtp(b);
    if (!r) {
      if (refused(receiver) != before + 1) std::abort();
      if (!change && !diverged) std::abort();  // sealed by the sender, unchanged: it must open
      return;
    }
    if (refused(receiver) != before) std::abort();
    if (change) {
      if (profile == SrtpProfile::aead_aes_128_gcm) std::abort();
    } else if (*r != plain.size() || !std::equal(plain.begin(), plain.end(), b.begin())) {
      std::abort();
    }
    read_as_host(ByteView(b.data(), *r), rtcp);
  }

  void run(ByteView in) {
    for (int records = 0; records < kMaxRecords && in.size() >= 5; ++records) {
      std::size_t length = std::min<std::size_t>((std::size_t{in[3]} << 8 | in[4]) % (kMaxPlain + 1), in.size() - 5);
      one(in[0], in[1], in[2], in.subspan(5, length));
      in = in.subspan(5 + length);
    }
  }
};

void forged(SrtpSession& sender, SrtpSession& receiver, bool rtcp, ByteView in) {
  Bytes forged(in.begin(), in.end());
  (void)classify_media(forged);
  auto r = rtcp ? receiver.unprotect_rtcp(forged) : receiver.unprotect_rtp(forged);
  if (r) std::abort();
  if (refused(receiver) != 1) std::abort();
  Bytes next = genuine(sender, 101);
  if (!receiver.unprotect_rtp(next)) std::abort();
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
  ByteView rest(data + 1, size - 1);
  if (data[0] & 8)
    Sealed{.profile = profile, .sender = *sender, .receiver = *receiver}.run(rest);
  else
    forged(*sender, *receiver, data[0] & 1, rest);
  return 0;
}
