#include "platform/quic/transport/conn_events.h"

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <gtest/gtest.h>

#include <array>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::quic::transport {
namespace {

struct FakeConn {
  std::vector<std::string> cids;
};

// A client Initial as it reaches a server: long header, QUIC v1, an
// 18-byte destination id, padded to the 1,200 bytes a client must send.
std::vector<std::uint8_t> client_initial(std::uint8_t first_id_byte) {
  std::vector<std::uint8_t> p = {0xc3, 0, 0, 0, 1, static_cast<std::uint8_t>(kOwnCidLen)};
  for (std::size_t i = 0; i < kOwnCidLen; ++i) p.push_back(static_cast<std::uint8_t>(first_id_byte + i));
  p.push_back(0);                           // no source id
  p.push_back(0);                           // no token
  constexpr std::size_t kRest = 1200 - 28;  // after the two-byte length
  p.push_back(static_cast<std::uint8_t>(0x40 | (kRest >> 8)));
  p.push_back(static_cast<std::uint8_t>(kRest & 0xff));
  p.resize(1200, 0);
  return p;
}

TEST(ConnEvents, ADatagramGoesToItsConnectionOrIsAnInitialOrNothing) {
  CidTable<FakeConn> table;
  auto known = std::make_shared<FakeConn>();
  const auto initial = client_initial(1);
  table.add(known, initial.data() + 6, kOwnCidLen);

  auto r = route_datagram(table, initial.data(), initial.size());
  EXPECT_TRUE(r.decodable);
  EXPECT_EQ(r.conn, known);
  EXPECT_FALSE(r.initial);

  const auto fresh = client_initial(100);
  r = route_datagram(table, fresh.data(), fresh.size());
  EXPECT_TRUE(r.decodable);
  EXPECT_FALSE(r.conn);
  ASSERT_TRUE(r.initial);
  EXPECT_EQ(r.initial->dcid.datalen, kOwnCidLen);

  // A short-header packet of no connection, an Initial cut below 1,200
  // bytes, an unknown version, one byte, nothing: none is accepted.
  std::vector<std::uint8_t> short_header(40, 7);
  short_header[0] = 0x40;
  std::vector<std::uint8_t> cut(fresh.begin(), fresh.begin() + 600);
  std::vector<std::uint8_t> other_version = fresh;
  other_version[4] = 2;
  const std::vector<std::vector<std::uint8_t>> dropped = {short_header, cut, other_version, {0xff}, {}};
  for (const auto& d : dropped) {
    r = route_datagram(table, d.data(), d.size());
    EXPECT_FALSE(r.conn);
    EXPECT_FALSE(r.initial) << "a datagram of " << d.size() << " bytes";
  }
}

TEST(ConnEvents, StreamIdsNameTheirInitiatorAndDirection) {
  struct Case {
    std::int64_t id;
    Role own;
    bool peer;
    bool bidi;
  };
  const Case cases[] = {
      {0, Role::server, true, true},   {0, Role::client, false, true}, {1, Role::server, false, true},
      {1, Role::client, true, true},   {2, Role::server, true, false}, {3, Role::client, true, false},
      {7, Role::server, false, false}, {8, Role::server, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_initiated(c.id, c.own), c.peer) << c.id;
    EXPECT_EQ(bidirectional(c.id), c.bidi) << c.id;
  }
}

TEST(ConnEvents, LibraryErrorsEndAConnectionByKind) {
  struct Case {
    int liberr;
    LiberrEnd end;
    bool idle;
  };
  const Case cases[] = {
      {NGTCP2_ERR_DRAINING, LiberrEnd::draining, false}, {NGTCP2_ERR_CLOSING, LiberrEnd::draining, false},
      {NGTCP2_ERR_DROP_CONN, LiberrEnd::dropped, false}, {NGTCP2_ERR_IDLE_CLOSE, LiberrEnd::dropped, true},
      {NGTCP2_ERR_PROTO, LiberrEnd::close_sent, false},  {NGTCP2_ERR_FLOW_CONTROL, LiberrEnd::close_sent, false},
  };
  for (const auto& c : cases) {
    const LiberrVerdict v = judge_liberr(nullptr, c.liberr);
    EXPECT_EQ(v.end, c.end) << ngtcp2_strerror(c.liberr);
    EXPECT_EQ(v.idle, c.idle) << ngtcp2_strerror(c.liberr);
  }
  // A transport error goes out with the error's transport code.
  const LiberrVerdict flow = judge_liberr(nullptr, NGTCP2_ERR_FLOW_CONTROL);
  EXPECT_EQ(flow.ccerr.type, NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT);
  EXPECT_EQ(flow.ccerr.error_code, NGTCP2_FLOW_CONTROL_ERROR);

  const std::string reason = "bye";
  const auto app = application_close(42, reason);
  EXPECT_EQ(app.type, NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION);
  EXPECT_EQ(app.error_code, 42u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(app.reason), app.reasonlen), reason);
}

// A client connection that has sent its first Initial and heard nothing,
// so no round trip is measured yet.
struct FreshClient {
  ngtcp2_crypto_conn_ref ref{};
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_conn* conn = nullptr;
  sockaddr_in local{}, remote{};

  explicit FreshClient(ngtcp2_tstamp now) {
    local.sin_family = AF_INET;
    local.sin_port = htons(4433);
    remote = local;
    remote.sin_port = htons(4434);
    ngtcp2_callbacks cb{};
    set_crypto_callbacks(cb, Role::client);
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void*) {
      new_connection_id(*cid, token, len);
      return 0;
    };
    ngtcp2_cid dcid{}, scid{};
    dcid.datalen = scid.datalen = kOwnCidLen;
    fill_random(dcid.data, dcid.datalen);
    fill_random(scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local), sizeof local},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&remote), sizeof remote},
                     nullptr};
    EXPECT_EQ(
        ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, this),
        0);
    gnutls_certificate_allocate_credentials(&cred);
    gnutls_init(&tls, GNUTLS_CLIENT);
    gnutls_priority_set_direct(tls, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
    ngtcp2_crypto_gnutls_configure_client_session(tls);
    ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<FreshClient*>(r->user_data)->conn; };
    ref.user_data = this;
    gnutls_session_set_ptr(tls, &ref);
    gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, cred);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
    gnutls_alpn_set_protocols(tls, &alpn, 1, 0);
    ngtcp2_conn_set_tls_native_handle(conn, tls);
  }
  ~FreshClient() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
    if (cred) gnutls_certificate_free_credentials(cred);
  }
  FreshClient(const FreshClient&) = delete;
  FreshClient& operator=(const FreshClient&) = delete;

  // Writes what the connection has to send at `now`; the datagrams written.
  int write_all(ngtcp2_tstamp now) {
    int n = 0;
    std::array<std::uint8_t, 1500> buf{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    for (;;) {
      const ngtcp2_ssize w = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, buf.data(), buf.size(), now);
      if (w <= 0) return n;
      ++n;
    }
  }
};

// Before a round trip is measured, a write starts no pacing interval: at
// the initial RTT's rate the next flight would wait ~22 ms, which every
// handshake on a fast path paid. The connection's next deadline after its
// first Initial is its loss timer (the initial PTO, about a second).
TEST(ConnEvents, AWriteBeforeAnyRoundTripStartsNoPacingHold) {
  constexpr ngtcp2_tstamp kStart = 1000 * NGTCP2_SECONDS;
  FreshClient c(kStart);
  ASSERT_NE(c.conn, nullptr);
  ASSERT_EQ(c.write_all(kStart), 1);
  start_pacing_interval(c.conn, kStart);
  EXPECT_GT(ngtcp2_conn_get_expiry(c.conn) - kStart, 500 * NGTCP2_MILLISECONDS)
      << "next deadline in " << (ngtcp2_conn_get_expiry(c.conn) - kStart) / NGTCP2_MICROSECONDS << " us";
}

}  // namespace
}  // namespace platform::quic::transport
