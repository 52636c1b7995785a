#include "platform/quic/transport/conn_events.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace platform::quic::transport
