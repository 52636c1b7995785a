/*
 * Drives two DTLS endpoints against each other in memory, so the tests run without sockets, a
 * network or a running clock. Datagrams taken from one session are passed by hand to the other,
 * either through the shared pair fixture or in a loop a test writes itself to inspect or merge
 * them. Both sessions must be started before datagrams move, and the handshake must finish before
 * application data or exported keys are checked. Other tests feed in forged records, or check size
 * prediction and fingerprint parsing with no session at all.
 */
#include "platform/webrtc/dtls_session.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/webrtc/dtls_record.h"

namespace platform::webrtc {
namespace {

// The fingerprint mismatch test depends on separate calls yielding certificates with different
// fingerprints.
std::shared_ptr<const DtlsCertificate> make_cert() {
  auto c = DtlsCertificate::generate();
  EXPECT_TRUE(c) << c.error().message;
  return *c;
}

// Two sessions wired back to back; `pump` moves datagrams until both are quiet.
struct SessionPair {
  // Both certificates are built by these initializers before the constructor body runs, which
  // reads their fingerprints to configure the opposite ends.
  std::shared_ptr<const DtlsCertificate> client_cert = make_cert();
  std::shared_ptr<const DtlsCertificate> server_cert = make_cert();
  std::optional<DtlsSession> client, server;
  std::optional<Error> client_error, server_error;

  // The argument replaces only what the client expects of the server. The server still expects the
  // client's real certificate, so a mismatch can arise on one side alone.
  explicit SessionPair(const std::optional<Fingerprint>& client_expects = std::nullopt) {
    client = *DtlsSession::create({.role = DtlsRole::client,
                                   .certificate = client_cert,
                                   .remote_fingerprint = client_expects ? client_expects : server_cert->fingerprint()});
    server = *DtlsSession::create(
        {.role = DtlsRole::server, .certificate = server_cert, .remote_fingerprint = client_cert->fingerprint()});
  }

  // The server's replies to this round's client datagrams are collected in the same round, so a
  // round can carry a full exchange. Twenty rounds bound the loop should the two sides keep
  // talking. Retransmission timers are not driven here, and decrypted application data is dropped.
  void pump() {
    for (int round = 0; round < 20; ++round) {
      bool moved = false;
      for (auto& d : client->take_outgoing()) {
        moved = true;
        // Only the first error is kept, because that one names the cause; datagrams arriving after
        // a failure may produce errors of their own.
        if (auto r = server->handle_datagram(d); !r && !server_error) server_error = r.error();
      }
      for (auto& d : server->take_outgoing()) {
        moved = true;
        if (auto r = client->handle_datagram(d); !r && !client_error) client_error = r.error();
      }
      if (!moved) return;
    }
  }

  // A failed ASSERT returns from this function only, not from the calling test, and errors met by
  // the pump are merely stored. Callers therefore check the session states themselves.
  void handshake() {
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(client->start());
    pump();
  }
};

TEST(DtlsSessionTest, HandshakeAgreesOnSuiteCertificatesAndSrtpKeys) {
  SessionPair p;
  p.handshake();
  ASSERT_EQ(p.client->state(), DtlsState::connected);
  ASSERT_EQ(p.server->state(), DtlsState::connected);

  auto suite = p.client->cipher_suite();
  ASSERT_TRUE(suite);
  EXPECT_EQ(suite->name, p.server->cipher_suite()->name);
  EXPECT_TRUE(record_size(*suite, 100).has_value()) << suite->name;

  // Each side reports the other's certificate, hence the crossed comparison.
  EXPECT_EQ(*p.client->peer_certificate_der(), p.server_cert->certificate_der());
  EXPECT_EQ(*p.server->peer_certificate_der(), p.client_cert->certificate_der());

  auto ck = p.client->export_srtp_keying_material();
  auto sk = p.server->export_srtp_keying_material();
  ASSERT_TRUE(ck && sk);
  // Both ends use the default profile list, which puts this one first.
  EXPECT_EQ(ck->profile, SrtpProfile::aead_aes_128_gcm);
  EXPECT_EQ(ck->exported, sk->exported);
  // Two 16-byte keys and two 12-byte salts: 2 * 16 + 2 * 12 = 56.
  EXPECT_EQ(ck->exported.size(), 56u);
  EXPECT_EQ(ck->client_write_key.size(), 16u);
  EXPECT_EQ(ck->server_write_salt.size(), 12u);
  EXPECT_NE(ck->client_write_key, ck->server_write_key);
}

TEST(DtlsSessionTest, ApplicationDataRoundTripsAndRecordsHaveThePredictedSize) {
  SessionPair p;
  p.handshake();
  ASSERT_EQ(p.client->state(), DtlsState::connected);
  auto suite = *p.client->cipher_suite();
  // The last size is the plaintext limit. It also shows that the 1200-byte MTU does not cut
  // application data: the payload still leaves as one record in one datagram.
  for (std::size_t n : {1u, 31u, 1200u, 16384u}) {
    Bytes payload(n, static_cast<std::uint8_t>(n));
    ASSERT_TRUE(p.client->write(payload));
    auto out = p.client->take_outgoing();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].size(), *record_size(suite, n)) << n;
    auto got = p.server->handle_datagram(out[0]);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0], payload);
  }
  // One byte past the limit and an empty payload are both refused, so a write carries 1 to 16,384
  // bytes.
  EXPECT_FALSE(p.client->write(Bytes(16385)));
  EXPECT_FALSE(p.client->write(Bytes{}));
}

// A datagram may carry several records (peers coalesce them); each one's
// data comes out, in order, including a close_notify that follows them.
// Read by view and in place (the first message decrypted into the datagram's
// own storage); written twice, the second time into the buffers of the
// first datagrams, handed back.
TEST(DtlsSessionTest, EveryRecordOfACoalescedDatagramIsRead) {
  const struct {
    const char* name;
    std::vector<std::size_t> sizes;
    bool then_close;
  } cases[] = {
      {"one record", {100}, false},
      {"two records", {100, 1200}, false},
      {"three records", {1, 2, 3}, false},
      {"a small record, then a large one", {1, 1200}, false},
      {"records then close_notify", {50, 60}, true},
  };
  for (const bool in_place : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (in_place ? ", in place" : ", by view"));
      SessionPair p;
      p.handshake();
      ASSERT_EQ(p.server->state(), DtlsState::connected);
      for (int round = 0; round < 2 && p.server->state() == DtlsState::connected; ++round) {
        std::vector<Bytes> sent;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
          // The fill byte differs by record and by round: 1, 2, 3 in the first round, then 11, 12,
          // 13. Swapped records, or bytes left over in a reused buffer, would therefore show up in
          // the comparison.
          sent.emplace_back(c.sizes[i],
                            static_cast<std::uint8_t>(i + 1 + std::size_t{10} * static_cast<std::size_t>(round)));
          ASSERT_TRUE(p.client->write(sent.back()));
        }
        // Closing waits for the second round, since a closed session could not carry another one.
        // It comes after the writes so that close_notify is the last record of the joined
        // datagram.
        if (c.then_close && round == 1) p.client->close();
        std::vector<Bytes> out = p.client->take_outgoing();
        Bytes datagram;
        for (const Bytes& d : out) datagram.insert(datagram.end(), d.begin(), d.end());
        // The buffers are given back only after their bytes have been copied into the joined
        // datagram; the second round's writes can then reuse them.
        p.client->recycle(std::move(out));
        auto got =
            in_place ? p.server->handle_datagram_in_place(std::move(datagram)) : p.server->handle_datagram(datagram);
        ASSERT_TRUE(got) << got.error().message;
        // An exact match also shows that close_notify adds no message of its own to the result.
        EXPECT_EQ(*got, sent);
        EXPECT_EQ(p.server->state(), c.then_close && round == 1 ? DtlsState::closed : DtlsState::connected);
      }
    }
  }
}

TEST(DtlsSessionTest, WrongFingerprintEndsTheHandshakeWithAClearError) {
  auto other = make_cert();
  // The client is told to expect a third certificate's fingerprint, while the server presents its
  // own.
  SessionPair p(other->fingerprint());
  p.handshake();
  ASSERT_TRUE(p.client_error);
  EXPECT_EQ(p.client_error->code, ErrorCode::fingerprint_mismatch);
  EXPECT_EQ(p.client->state(), DtlsState::failed);
  EXPECT_NE(p.server->state(), DtlsState::connected);
  EXPECT_FALSE(p.client->export_srtp_keying_material());
}

TEST(DtlsSessionTest, HandshakeFlightsFitTheMtu) {
  SessionPair p;
  ASSERT_TRUE(p.server->start());
  ASSERT_TRUE(p.client->start());
  std::size_t largest = 0;
  for (int round = 0; round < 10; ++round) {
    // Both outputs are taken before either is delivered, so a reply is measured in the next round.
    // The shared pump is not used because it does not expose datagram sizes.
    auto c = p.client->take_outgoing();
    auto s = p.server->take_outgoing();
    if (c.empty() && s.empty()) break;
    for (auto& d : c) {
      largest = std::max(largest, d.size());
      (void)p.server->handle_datagram(d);
    }
    for (auto& d : s) {
      largest = std::max(largest, d.size());
      (void)p.client->handle_datagram(d);
    }
  }
  EXPECT_EQ(p.client->state(), DtlsState::connected);
  // The bound is the default MTU, as the pair's configuration sets none.
  EXPECT_LE(largest, 1200u);
}

// A record header: type, version, epoch 0, sequence 0, length.
Bytes record(std::uint8_t type, std::uint16_t version, std::size_t claimed, std::size_t body) {
  // The claimed length and the real body size are separate so that a header can lie: claimed 100
  // with body 10 gives a 23-byte datagram whose header promises 113.
  Bytes r(13 + body, 0xAB);
  // Version and length go out high byte first: 0xFEFD becomes FE FD, and a length of 100 becomes
  // 00 64.
  const std::uint8_t header[13] = {
      type, static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version), 0, 0, 0, 0, 0, 0, 0,
      0,    static_cast<std::uint8_t>(claimed >> 8), static_cast<std::uint8_t>(claimed)};
  for (std::size_t i = 0; i < 13; ++i) r[i] = header[i];
  return r;
}

TEST(DtlsSessionTest, MalformedRecordsAreRefusedAndTheHandshakeStillCompletes) {
  struct Case {
    const char* name;
    Bytes datagram;
  };
  // A whole 17-byte record is followed by one that claims 40 bytes but has 3. The datagram must be
  // refused for its second record even though the first is well framed.
  Bytes two = record(22, 0xFEFD, 4, 4);
  for (std::uint8_t b : record(22, 0xFEFD, 40, 3)) two.push_back(b);
  // In the oversized case the claimed length matches the body, so only the limit on record length
  // can reject it, not the check against the datagram's end.
  const Case cases[] = {
      {"length past the end", record(22, 0xFEFD, 100, 10)},
      {"second record past the end", two},
      {"empty body", record(23, 0xFEFD, 0, 0)},
      {"longer than DTLS allows", record(23, 0xFEFD, 0xFFFF, 0xFFFF)},
      {"header cut short", Bytes{22, 0xFE, 0xFD, 0, 0}},
      {"unknown type", record(24, 0xFEFD, 4, 4)},
      {"TLS version", record(22, 0x0303, 4, 4)},
      {"empty datagram", Bytes{}},
  };
  // One server takes every bad datagram in turn, so any harm done by an earlier case would carry
  // over into the later ones and the final handshake.
  SessionPair p;
  ASSERT_TRUE(p.server->start());
  for (const Case& c : cases) {
    auto r = p.server->handle_datagram(c.datagram);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, ErrorCode::invalid_input) << c.name;
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_EQ(p.server->state(), DtlsState::handshaking) << c.name;
  }
  // The client starts only now, so completing the handshake shows that the refused datagrams left
  // the server usable.
  ASSERT_TRUE(p.client->start());
  p.pump();
  EXPECT_EQ(p.server->state(), DtlsState::connected);
  EXPECT_EQ(p.client->state(), DtlsState::connected);
}

TEST(DtlsSessionTest, WellFramedGarbageDuringTheHandshakeFailsItCleanly) {
  SessionPair p;
  ASSERT_TRUE(p.server->start());
  // Claimed and real length agree, so framing checks pass and the 0xAB filler reaches the
  // handshake code.
  auto r = p.server->handle_datagram(record(22, 0xFEFD, 60, 60));
  // OpenSSL either drops the record or refuses the handshake; either way the
  // caller gets an answer at once and nothing is connected.
  EXPECT_NE(p.server->state(), DtlsState::connected);
  if (!r) {
    EXPECT_EQ(r.error().code, ErrorCode::handshake_failed);
  }
}

std::string hex_of(ByteView b) {
  // Lower-case digits, high half first (0xAB gives "ab"); the log is compared as text, so its case
  // must match.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::uint8_t x : b) {
    s += kDigits[x >> 4];
    s += kDigits[x & 15];
  }
  return s;
}

// Both ends of one session log the same secret, under the random of the
// ClientHello that was on the wire: what a dissector needs to decrypt it.
TEST(DtlsSessionTest, KeyLogNamesTheClientRandomAndTheSecretBothEndsShare) {
  const auto dir = std::filesystem::temp_directory_path() / ("tavric-dtls-keylog-" + std::to_string(::getpid()));
  // The log is appended to, so a leftover file under a reused process id would add a line and
  // break the exact size check below.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string client_log = (dir / "client.keys").string();
  const std::string server_log = (dir / "server.keys").string();
  auto client_cert = make_cert();
  auto server_cert = make_cert();
  // No remote fingerprint is given, so each end accepts whatever certificate the other presents.
  auto client = DtlsSession::create({.role = DtlsRole::client, .certificate = client_cert, .key_log_path = client_log});
  auto server = DtlsSession::create({.role = DtlsRole::server, .certificate = server_cert, .key_log_path = server_log});
  ASSERT_TRUE(client && server);
  ASSERT_TRUE(server->start());
  ASSERT_TRUE(client->start());
  // Taking the datagrams removes them from the session, so they are kept here for inspection and
  // then queued for the server.
  auto hello = client->take_outgoing();
  ASSERT_FALSE(hello.empty());
  // Record header (13), handshake header (12), client_version (2), then the random.
  ASSERT_GE(hello[0].size(), 27u + 32u);
  const std::string random = hex_of(ByteView(hello[0].data() + 27, 32));
  std::deque<Bytes> to_server(hello.begin(), hello.end()), to_client;
  for (int round = 0; round < 20 && (!to_server.empty() || !to_client.empty()); ++round) {
    for (; !to_server.empty(); to_server.pop_front()) (void)server->handle_datagram(to_server.front());
    for (auto& d : server->take_outgoing()) to_client.push_back(std::move(d));
    for (; !to_client.empty(); to_client.pop_front()) (void)client->handle_datagram(to_client.front());
    for (auto& d : client->take_outgoing()) to_server.push_back(std::move(d));
  }
  ASSERT_EQ(client->state(), DtlsState::connected);
  ASSERT_EQ(server->state(), DtlsState::connected);

  auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  const std::string line = read(client_log);
  // "CLIENT_RANDOM <32 bytes> <48-byte master secret>\n", the one line DTLS 1.2 has.
  ASSERT_EQ(line.size(), std::string("CLIENT_RANDOM ").size() + 64 + 1 + 96 + 1) << line;
  // The label with its space is 14 characters and the random 64 hex digits; the full line is 14 +
  // 64 + 1 + 96 + 1 = 176.
  EXPECT_EQ(line.substr(0, 14 + 64), "CLIENT_RANDOM " + random);
  EXPECT_EQ(read(server_log), line);
  struct stat st {};
  ASSERT_EQ(::stat(client_log.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // a secret: for its owner only

  // A log that cannot be opened refuses the session rather than run it unlogged.
  auto refused = DtlsSession::create(
      {.role = DtlsRole::client, .certificate = client_cert, .key_log_path = (dir / "no" / "such.keys").string()});
  // The directory "no" was not created, so the log file cannot be opened.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::invalid_input);
  EXPECT_NE(refused.error().message.find("such.keys"), std::string::npos) << refused.error().message;
  std::filesystem::remove_all(dir);
}

TEST(DtlsSessionTest, RecordSizeCoversTheOfferedSuitesOnly) {
  struct Case {
    std::uint16_t id;
    std::size_t payload;
    std::optional<std::size_t> size;
  };
  // For 0xC02B the overhead is 13 + 8 + 16 = 37, so 1200 becomes 1237; for 0xCCA9 it is 13 + 16 =
  // 29, so 100 becomes 129. Empty braces expect no answer, for an oversized payload or a suite not
  // offered.
  const Case cases[] = {
      {0xC02B, 0, 37},    {0xC02B, 1200, 1237},   {0xC030, 31, 68},    {0xCCA9, 0, 29},
      {0xCCA9, 100, 129}, {0xC02B, 16384, 16421}, {0xC02B, 16385, {}}, {0x002F, 10, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(record_size(CipherSuite{c.id, ""}, c.payload), c.size) << c.id << " " << c.payload;
  }
}

TEST(DtlsSessionTest, CloseNotifyClosesThePeer) {
  SessionPair p;
  p.handshake();
  p.client->close();
  EXPECT_EQ(p.client->state(), DtlsState::closed);
  // The closing side is already closed, yet its queued close_notify can still be taken; the peer
  // learns of the close only once that is delivered.
  for (auto& d : p.client->take_outgoing()) (void)p.server->handle_datagram(d);
  EXPECT_EQ(p.server->state(), DtlsState::closed);
  EXPECT_EQ(p.server->write(Bytes{1}).error().code, ErrorCode::not_connected);
}

TEST(FingerprintTest, ParsesTheSdpFormOnly) {
  auto cert = make_cert();
  std::string sdp = cert->fingerprint().to_sdp();
  // "sha-256 " is 8 characters; 32 bytes as hex pairs with 31 colons make 95.
  EXPECT_EQ(sdp.size(), 8u + 95u);
  std::string lower = sdp;
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(*Fingerprint::parse_sdp(lower), cert->fingerprint());
  // In order: another algorithm, no algorithm, one byte short (31 pairs), one byte too many, and
  // the right length without hex digits.
  for (const std::string& bad : {std::string("sha-1 ") + sdp.substr(8), sdp.substr(8), sdp.substr(0, 100), sdp + ":00",
                                 "sha-256 " + std::string(95, 'G')}) {
    EXPECT_FALSE(Fingerprint::parse_sdp(bad)) << bad;
  }
}

}  // namespace
}  // namespace platform::webrtc
