/*
 * Tests SrtpSession, key selection by keys_for and the RTP/RTCP demultiplexer. One group
 * recomputes a protected packet from the RFC 3711 formulas with OpenSSL, through hex, keystream
 * and derive, and compares every byte with what the session writes. The others take two sessions
 * from pair_for, keyed from the same material with opposite roles, and pass packets between them.
 * Sessions carry state from packet to packet (roll-over count, replay history, counters), so the
 * order of the calls within a test matters.
 */
#include "platform/webrtc/srtp/session.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <srtp2/srtp.h>

#include <cstdlib>
#include <string>

#include "platform/webrtc/srtp/demux.h"

namespace platform::webrtc::srtp {
namespace {

Bytes hex(std::string_view h) {
  Bytes out;
  // Each pair of digits makes one byte. The bound i + 1 < size drops an odd last digit and makes
  // the empty string give no bytes.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// AES-128 in counter mode from `iv` over `n` bytes of zeros, by OpenSSL:
// the check below does not go through libsrtp2.
Bytes keystream(const Bytes& key, const Bytes& iv, std::size_t n) {
  // Counter mode XORs its keystream into the input, so encrypting zeros in place leaves the bare
  // keystream in `out`.
  Bytes out(n, 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(ctx, out.data(), &len, out.data(), static_cast<int>(n));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// RFC 3711 §4.3.1 with a key derivation rate of 0.
Bytes derive(const Bytes& master_key, const Bytes& master_salt, std::uint8_t label, std::size_t n) {
  // The 14 salt bytes fill the front, and the last two bytes stay zero as the block counter that
  // AES-CTR counts up.
  Bytes iv(16, 0);
  for (std::size_t i = 0; i < 14; ++i) iv[i] = master_salt[i];
  // The label stands just above a 48-bit index that ends at byte 13, which puts it at 13 - 6 = 7.
  // With a derivation rate of 0 that index is zero, so bytes 8 to 13 keep the plain salt.
  iv[7] ^= label;
  return keystream(master_key, iv, n);
}

// RFC 3711 B.3.
const char* const kMasterKey = "E1D1A04BBDFB00F95C07463AF37BB78B";
const char* const kMasterSalt = "0EC675AD498AFEEBB6960B3AABE6";

TEST(SrtpSessionTest, TheIndependentKeyDerivationMatchesTheRfcVectors) {
  // Label 0 gives the 16-byte cipher key, label 2 the 14-byte salt and label 1 the 20-byte
  // authentication key. The next test builds on these three, so a mistake in the helper shows here
  // first.
  EXPECT_EQ(derive(hex(kMasterKey), hex(kMasterSalt), 0, 16), hex("C68F6A88ABBDE30D49907B1B13300BA6"));
  EXPECT_EQ(derive(hex(kMasterKey), hex(kMasterSalt), 2, 14), hex("30B2A1B3BB5D65E6AEDD841258F6"));
  EXPECT_EQ(derive(hex(kMasterKey), hex(kMasterSalt), 1, 20), hex("CEE518CD1F5209C74600F8D3EB46D8F445A83CD5"));
}

TEST(SrtpSessionTest, ProtectsRtpAsRfc3711ComputesIt) {
  // Only the sending direction is used here, so the remote key and salt just need valid lengths.
  auto s = SrtpSession::create({.profile = SrtpProfile::aes128_cm_hmac_sha1_80,
                                .local_key = hex(kMasterKey),
                                .local_salt = hex(kMasterSalt),
                                .remote_key = Bytes(16, 1),
                                .remote_salt = Bytes(14, 2)});
  ASSERT_TRUE(s) << s.error().message;
  const Bytes cipher_key = derive(hex(kMasterKey), hex(kMasterSalt), 0, 16);
  const Bytes auth_key = derive(hex(kMasterKey), hex(kMasterSalt), 1, 20);
  const Bytes salt = derive(hex(kMasterKey), hex(kMasterSalt), 2, 14);
  // 900 is 0x0384, so it also exercises the high byte of the sequence number, which is zero for 1
  // and 2. No step wraps, so the roll-over count stays 0.
  for (std::uint16_t seq : {std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{900}}) {
    Bytes rtp = {
        0x80, 0x6F, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0x10, 0, 0xCA, 0xFE,
        0xBA, 0xBE};
    // 37 bytes are two whole AES blocks and five bytes of a third, so a partial last block is
    // covered.
    for (int i = 0; i < 37; ++i) rtp.push_back(static_cast<std::uint8_t>(i * 7));
    // IV = salt·2^16 XOR SSRC·2^64 XOR index·2^16 (roll-over count 0).
    Bytes iv(16, 0);
    for (std::size_t i = 0; i < 14; ++i) iv[i] = salt[i];
    // A shift by 64 bits puts the SSRC, bytes 8 to 11 of the header, at bytes 4 to 7 of the IV.
    // The index shifted by 16 ends at byte 13, so the sequence number lands in bytes 12 and 13.
    for (std::size_t i = 0; i < 4; ++i) iv[4 + i] ^= rtp[8 + i];
    iv[12] ^= rtp[2];
    iv[13] ^= rtp[3];
    Bytes expected = rtp;
    Bytes ks = keystream(cipher_key, iv, rtp.size() - 12);
    // The 12-byte header is authenticated but stays in the clear, so the keystream starts at the
    // payload.
    for (std::size_t i = 12; i < expected.size(); ++i) expected[i] ^= ks[i - 12];
    // The tag covers the roll-over count, but the count is not sent. It therefore goes into this
    // copy and not into `expected`.
    Bytes authed = expected;
    authed.insert(authed.end(), {0, 0, 0, 0});  // the roll-over count
    unsigned char tag[20];
    unsigned tag_len = 0;
    HMAC(EVP_sha1(), auth_key.data(), static_cast<int>(auth_key.size()), authed.data(), authed.size(), tag, &tag_len);
    // The profile keeps 80 bits of the 160-bit HMAC, so the 49-byte packet grows to 59.
    expected.insert(expected.end(), tag, tag + 10);

    Bytes buffer = rtp;
    buffer.resize(rtp.size() + kMaxTrailer);
    auto n = s->get()->protect_rtp(buffer, rtp.size());
    ASSERT_TRUE(n) << n.error().message;
    buffer.resize(*n);
    EXPECT_EQ(buffer, expected) << seq;
  }
}

struct Pair {
  std::unique_ptr<SrtpSession> client, server;
};

Pair pair_for(SrtpProfile profile) {
  // GCM takes a 12-byte salt and the counter-mode profiles a 14-byte one; keys_for refuses other
  // lengths.
  std::size_t salt = profile == SrtpProfile::aead_aes_128_gcm ? 12 : 14;
  SrtpKeyingMaterial m{.profile = profile,
                       .client_write_key = Bytes(16, 0x11),
                       .server_write_key = Bytes(16, 0x22),
                       .client_write_salt = Bytes(salt, 0x33),
                       .server_write_salt = Bytes(salt, 0x44)};
  // The same material read under both roles gives mirrored keys: what one side protects with is
  // what the other unprotects with.
  auto ck = keys_for(m, DtlsRole::client);
  auto sk = keys_for(m, DtlsRole::server);
  EXPECT_TRUE(ck && sk);
  auto c = SrtpSession::create(*ck);
  auto s = SrtpSession::create(*sk);
  EXPECT_TRUE(c && s);
  return {std::move(*c), std::move(*s)};
}

Bytes rtp_packet(std::uint16_t seq, std::size_t payload) {
  // Version 2, payload type 96, timestamp 1 and SSRC 7. The header is 12 bytes, so the payload
  // starts at offset 12.
  Bytes p = {0x80, 0x60, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0, 1, 0, 0, 0, 7};
  for (std::size_t i = 0; i < payload; ++i) p.push_back(static_cast<std::uint8_t>(i));
  return p;
}

// An empty receiver report from SSRC 7. Its length field counts 32-bit words less one, so 1 means
// 8 bytes.
Bytes rtcp_packet() { return {0x80, 201, 0, 1, 0, 0, 0, 7}; }

TEST(SrtpSessionTest, BothSidesOfOneHandshakeTalkUnderEveryProfile) {
  for (SrtpProfile profile :
       {SrtpProfile::aes128_cm_hmac_sha1_80, SrtpProfile::aes128_cm_hmac_sha1_32, SrtpProfile::aead_aes_128_gcm}) {
    auto [client, server] = pair_for(profile);
    ASSERT_TRUE(client && server);
    // The counter wraps as the sequence number does: 65530 to 65535, then 0 to 4, eleven packets
    // in all. The loop has to test with != because the end value is below the start.
    for (std::uint16_t seq = 65530; seq != 5; ++seq) {  // across a roll-over
      Bytes plain = rtp_packet(seq, 100);
      Bytes buf = plain;
      buf.resize(plain.size() + kMaxTrailer);
      auto n = server->protect_rtp(buf, plain.size());
      ASSERT_TRUE(n) << n.error().message;
      EXPECT_EQ(*n, plain.size() + rtp_overhead(profile));
      buf.resize(*n);
      // Compares the 100 payload bytes alone, since the header is equal on both sides and the tag
      // lies behind them.
      EXPECT_NE(Bytes(buf.begin() + 12, buf.begin() + 112), Bytes(plain.begin() + 12, plain.end()));
      auto m = client->unprotect_rtp(buf);
      ASSERT_TRUE(m) << static_cast<int>(profile) << ": " << m.error().message;
      buf.resize(*m);
      EXPECT_EQ(buf, plain);
    }
    const Bytes rtcp = rtcp_packet();
    Bytes buf = rtcp;
    buf.resize(rtcp.size() + kMaxTrailer);
    auto n = client->protect_rtcp(buf, rtcp.size());
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, rtcp.size() + rtcp_overhead(profile));
    buf.resize(*n);
    auto m = server->unprotect_rtcp(buf);
    ASSERT_TRUE(m) << m.error().message;
    buf.resize(*m);
    EXPECT_EQ(buf, rtcp);
    // Sums the two receiving directions used above, RTCP at the server and RTP at the client.
    EXPECT_EQ(server->counters().rtcp_refused + client->counters().rtp_refused, 0u);
  }
}

TEST(SrtpSessionTest, RefusesTamperedReplayedAndGarbageAndCountsThem) {
  auto [client, server] = pair_for(SrtpProfile::aes128_cm_hmac_sha1_80);
  auto protect = [&](std::uint16_t seq) {
    Bytes b = rtp_packet(seq, 40);
    std::size_t len = b.size();
    b.resize(len + kMaxTrailer);
    b.resize(server->protect_rtp(b, len).value());
    return b;
  };
  Bytes good = protect(10);
  // Unprotecting works in place, so each attempt below gets its own copy and `good` stays intact
  // for the replay.
  Bytes tampered = good;
  // Byte 20 is payload byte 8. The tampered packet goes first to show that a refusal does not mark
  // sequence number 10 as seen: the genuine one must still pass.
  tampered[20] ^= 1;
  EXPECT_FALSE(client->unprotect_rtp(tampered));
  Bytes copy = good;
  EXPECT_TRUE(client->unprotect_rtp(copy));
  copy = good;
  auto replay = client->unprotect_rtp(copy);
  ASSERT_FALSE(replay);
  EXPECT_NE(replay.error().message.find("replayed"), std::string::npos) << replay.error().message;
  // Empty, one byte, one byte short of a header, a long run of one value, and a well-formed packet
  // that was never protected. The last uses sequence number 11, which must stay open for `next`.
  for (Bytes garbage : {Bytes{}, Bytes{0x80}, Bytes(11, 0x80), Bytes(200, 0x80), rtp_packet(11, 3)})
    EXPECT_FALSE(client->unprotect_rtp(garbage));
  Bytes rtcp_garbage(30, 0x81);
  EXPECT_FALSE(client->unprotect_rtcp(rtcp_garbage));
  // One tampered, one replayed and five garbage packets make 7; RTCP has its own count.
  EXPECT_EQ(client->counters().rtp_refused, 7u);
  EXPECT_EQ(client->counters().rtcp_refused, 1u);
  // The stream goes on after what it refused.
  Bytes next = protect(11);
  EXPECT_TRUE(client->unprotect_rtp(next));
  // Sending a sequence number twice would reuse its keystream.
  Bytes again = rtp_packet(11, 40);
  std::size_t len = again.size();
  // The buffer has its full spare room, so the repeated number 11 is what gets refused and not the
  // size.
  again.resize(len + kMaxTrailer);
  EXPECT_FALSE(server->protect_rtp(again, len));
}

TEST(SrtpSessionTest, RefusesKeysOfTheWrongSizeAndBuffersWithoutRoom) {
  SrtpKeyingMaterial m{.profile = SrtpProfile::aead_aes_128_gcm,
                       .client_write_key = Bytes(16, 1),
                       .server_write_key = Bytes(16, 2),
                       .client_write_salt = Bytes(14, 3),  // a CM salt under GCM
                       .server_write_salt = Bytes(14, 4)};
  EXPECT_FALSE(keys_for(m, DtlsRole::client));
  // Keys of 16 and salts of 14 bytes would suit a counter-mode profile, so this refusal comes from
  // the profile value.
  m.profile = static_cast<SrtpProfile>(0x0005);
  EXPECT_FALSE(keys_for(m, DtlsRole::client));
  // Goes around keys_for: create has to refuse the 15-byte key by itself.
  EXPECT_FALSE(SrtpSession::create({.profile = SrtpProfile::aes128_cm_hmac_sha1_80,
                                    .local_key = Bytes(15, 1),
                                    .local_salt = Bytes(14, 1),
                                    .remote_key = Bytes(16, 1),
                                    .remote_salt = Bytes(14, 1)}));
  auto [client, server] = pair_for(SrtpProfile::aes128_cm_hmac_sha1_80);
  Bytes b = rtp_packet(1, 10);
  std::size_t len = b.size();
  // One byte less than the 22-byte packet and its trailer need. The RTCP call then claims 32 bytes
  // of the same buffer, which leaves still less room.
  b.resize(len + kMaxTrailer - 1);
  EXPECT_FALSE(server->protect_rtp(b, len));
  EXPECT_FALSE(server->protect_rtcp(b, len + 10));
}

// Another user of libsrtp2 in the process (a benchmark's plain session, a
// second SRTP library) set it up before our first session did.
[[noreturn]] void create_after_another_init() {
  const bool other = srtp_init() == srtp_err_status_ok;
  const bool ours = SrtpSession::create({.profile = SrtpProfile::aead_aes_128_gcm,
                                         .local_key = Bytes(16, 1),
                                         .local_salt = Bytes(12, 2),
                                         .remote_key = Bytes(16, 3),
                                         .remote_salt = Bytes(12, 4)})
                        .has_value();
  // Leaves at once with the verdict as exit code, without running static destructors or returning
  // into the test framework.
  std::_Exit(other && ours ? 0 : 1);
}

// Run in a fresh process: our own initialisation must not have happened yet.
TEST(SrtpSessionDeathTest, OpensWhenAnotherUserInitialisedLibsrtpFirst) {
  // This style starts the test binary anew for the child. A plain fork would inherit the library
  // state that earlier tests had set up.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(create_after_another_init(), ::testing::ExitedWithCode(0), "");
}

TEST(SrtpDemuxTest, TellsRtcpFromRtpByTheSecondByte) {
  // The cases sit on both sides of each limit: 0x80 to 0xBF for the first byte, 0xC0 to 0xDF for
  // RTCP in the second. A lone 0x80 is unknown because there is no second byte to decide by.
  const std::vector<std::pair<Bytes, MediaKind>> cases = {
      {{}, MediaKind::unknown},           {{0x80}, MediaKind::unknown},       {{0x16, 0xC8}, MediaKind::unknown},
      {{0x7F, 0xC8}, MediaKind::unknown}, {{0xC0, 0xC8}, MediaKind::unknown}, {{0x80, 0x6F}, MediaKind::rtp},
      {{0x80, 0xE0}, MediaKind::rtp},     {{0x80, 0xBF}, MediaKind::rtp},     {{0x80, 0xC0}, MediaKind::rtcp},
      {{0x81, 0xC8}, MediaKind::rtcp},    {{0x8F, 0xCD}, MediaKind::rtcp},    {{0xBF, 0xDF}, MediaKind::rtcp},
  };
  for (const auto& [d, kind] : cases)
    EXPECT_EQ(classify_media(d), kind) << (d.empty() ? -1 : d[0]) << " " << (d.size() > 1 ? d[1] : -1);
}

}  // namespace
}  // namespace platform::webrtc::srtp
