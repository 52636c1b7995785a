// The WebTransport carrier over a real loopback QUIC connection: a raw QUIC
// client opens the session and reads the unit streams and datagrams the
// carrier's frame-stream lane sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/carriers/carrier_web_wt/frame_stream_wire.h"
#include "host/carriers/carrier_web_wt/web_wt_carrier.h"
#include "host/media/wire/lane_frame.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/env/env.h"
#include "platform/quic/h3_frame.h"
#include "platform/quic/server.h"
#include "platform/quic/testing/served_fixture.h"
#include "platform/quic/testing/test_client.h"

namespace tavric_host::carrier_web_wt {
namespace {

namespace quic = platform::quic;
namespace rt = platform::runtime;
using Bytes = std::vector<std::uint8_t>;
using carrier::LanePriority;
using quic::testing::TestClient;

// The payload is 8 bytes: the frame id in big-endian order and four filler bytes. The framing adds
// 5, which makes the 13 bytes the tests expect.
Bytes unit_frame(std::uint8_t kind, std::uint32_t fid) {
  return *wire::frame_message(kind,
                              Bytes{static_cast<std::uint8_t>(fid >> 24), static_cast<std::uint8_t>(fid >> 16),
                                    static_cast<std::uint8_t>(fid >> 8), static_cast<std::uint8_t>(fid), 1, 2, 3, 4});
}

// Each byte goes through `uint8_t` first, because a signed `char` of 0x80 or more would spread its
// sign into the higher bytes. The caller makes sure that four bytes are there.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t{static_cast<std::uint8_t>(s[at])} << 24) |
         (std::uint32_t{static_cast<std::uint8_t>(s[at + 1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(s[at + 2])} << 8) | static_cast<std::uint8_t>(s[at + 3]);
}

// A unit stream as the viewer reads it: the WebTransport preamble, the
// single-stream unit header, the lane frame.
struct SeenUnit {
  std::uint32_t seq = 0;
  std::uint8_t kind = 0;
  // Counts the lane frame with its own framing, but neither the preamble nor the 6-byte unit
  // header.
  std::size_t frame_bytes = 0;
};

class CarrierOverQuicTest : public quic::testing::ServedFixture {
 protected:
  using Script = std::function<rt::Task<void>(WebWtCarrier)>;

  // Serves each request by upgrading it to WebTransport and running the script on a fresh carrier.
  // Assertions stay on the client side, so a script whose lane fails to open just returns and the
  // test fails by what never arrives.
  void start(const Script& script) {
    serve(local_config(), [script](quic::Request req) -> rt::Task<quic::Response> {
      auto session = co_await quic::upgrade_webtransport(req);
      if (!session) co_return quic::Response{};
      WebWtCarrier carrier = WebWtCarrier::create(wt_session(*session), quic_connection(req.connection));
      co_await script(carrier);
      co_await carrier.closed();  // the request task lives as long as its session
      co_return quic::Response{};
    });
  }

  // Every finished unit stream of the session, by sequence number.
  std::vector<SeenUnit> units(TestClient& c) const {
    std::vector<SeenUnit> out;
    for (std::int64_t id : c.peer_uni_streams()) {
      const auto& s = c.stream(id);
      // The 7 bytes after the preamble are the 6-byte unit header and the frame's kind. Unfinished
      // streams are skipped, so callers poll until the units they need are complete.
      if (!s.fin || !s.data.starts_with(preamble_) || s.data.size() < preamble_.size() + 7) continue;
      const std::size_t at = preamble_.size();
      // Accepts only the single-stream header for this lane. Multistream units start with other
      // bytes and are left out, which is why the last test has a filter of its own.
      if (static_cast<std::uint8_t>(s.data[at]) != 0xFA || s.data[at + 1] != 0) continue;
      // The sequence number is at bytes 2 to 5 of the header, and byte 6 is already the first byte
      // of the lane frame.
      out.push_back({be32(s.data, at + 2), static_cast<std::uint8_t>(s.data[at + 6]), s.data.size() - at - 6});
    }
    // Streams are independent and may finish in any order, so stream order says nothing about unit
    // order.
    std::ranges::sort(out, {}, &SeenUnit::seq);
    return out;
  }

  // Sequence numbers of the single-stream tombstones that arrived.
  static std::vector<std::uint32_t> tombstoned(const TestClient& c) {
    std::vector<std::uint32_t> out;
    for (const std::string& d : c.datagrams()) {
      // An HTTP/3 datagram: the session's quarter stream id (0), then the payload.
      if (d.size() < 4 || d[0] != 0 || static_cast<std::uint8_t>(d[1]) != 0xFB) continue;
      const std::size_t count = static_cast<std::uint8_t>(d[3]);
      // The size test keeps a count larger than the datagram from reading past its end: a count of
      // 4 needs 20 bytes, and with 19 only three numbers are taken. A number sent twice is listed
      // twice.
      for (std::size_t i = 0; i < count && 4 + 4 * i + 4 <= d.size(); ++i) out.push_back(be32(d, 4 + 4 * i));
    }
    return out;
  }

  std::string preamble_ = [] {
    std::string p;
    quic::h3::append_varint(p, quic::h3::stream_type::webtransport);
    quic::h3::append_varint(p, 0);  // the CONNECT stream of the first session
    return p;
  }();
  // A fixture member, so the switch is on before any test body creates a carrier and stays on
  // until the test is over.
  platform::env::ScopedVar framestreams_{"TAVRIC_WT_FRAMESTREAMS", "1"};
};

TEST_F(CarrierOverQuicTest, HundredUnitsArriveAsHundredStreamsWithTheirHeaderAndSequence) {
  start([](WebWtCarrier carrier) -> rt::Task<void> {
    const wire::StreamIdent lane_ident{0, 1, {}};
    auto lane = co_await carrier.open_uni(lane_ident, LanePriority::Video);
    if (!lane) co_return;
    const Bytes init = *wire::frame_message(wire::KIND_INIT, Bytes{'{', '}'});
    (void)co_await lane->write(init);
    // The INIT takes sequence 0 and these deltas take 1 to 99, which makes the hundred units.
    for (std::uint32_t i = 1; i < 100; ++i) (void)co_await lane->write(unit_frame(wire::KIND_DELTA, i));
    co_await carrier.closed();  // keep the lane until the session ends
  });
  TestClient c(server_->local_port());
  ASSERT_TRUE(c.connect());
  // Granted before the session opens, so that all hundred streams fit and no unit has to wait for
  // credit.
  c.extend_uni_credit(200);
  ASSERT_TRUE(c.open_webtransport("/wt"));
  ASSERT_TRUE(c.run_until([&] { return units(c).size() == 100; })) << units(c).size() << " units arrived";
  const auto seen = units(c);
  for (std::uint32_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].seq, i);
    EXPECT_EQ(seen[i].kind, i == 0 ? wire::KIND_INIT : wire::KIND_DELTA);
    // 5 bytes of framing plus the payload: 2 bytes for the INIT's braces, 8 for a delta.
    EXPECT_EQ(seen[i].frame_bytes, i == 0 ? 7u : 13u);
  }
  // Deltas alone retire nothing; it takes a key to do that, as the next test shows.
  EXPECT_TRUE(tombstoned(c).empty());
}

TEST_F(CarrierOverQuicTest, AKeyRetiresDeltasStillInFlightAndATombstoneDatagramArrives) {
  start([](WebWtCarrier carrier) -> rt::Task<void> {
    const wire::StreamIdent lane_ident{0, 1, {}};
    auto lane = co_await carrier.open_uni(lane_ident, LanePriority::Video);
    if (!lane) co_return;
    const Bytes init = *wire::frame_message(wire::KIND_INIT, Bytes{'{', '}'});
    (void)co_await lane->write(init);
    // The viewer grants nine streams to start with: deltas 9 to 12 wait for
    // credit and are still in flight when the key comes.
    for (std::uint32_t i = 1; i <= 12; ++i) (void)co_await lane->write(unit_frame(wire::KIND_DELTA, i));
    (void)co_await lane->write(unit_frame(wire::KIND_KEY, 13));
    co_await carrier.closed();
  });
  TestClient c(server_->local_port());
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.open_webtransport("/wt"));
  ASSERT_TRUE(c.run_until([&] {
    const auto t = tombstoned(c);
    // `includes` needs sorted ranges, and the sets also drop repeats. Further numbers are allowed,
    // since earlier deltas may still have been in flight too.
    return std::ranges::includes(std::set<std::uint32_t>(t.begin(), t.end()), std::set<std::uint32_t>{9, 10, 11, 12});
  })) << "no tombstone for the deltas waiting on credit";
  // Only now, after the tombstones: with credit any sooner, the waiting deltas could open their
  // streams and arrive before the key retired them.
  c.extend_uni_credit(50);
  ASSERT_TRUE(c.run_until(
      [&] { return std::ranges::any_of(units(c), [](const SeenUnit& u) { return u.kind == wire::KIND_KEY; }); }));
  const auto retired = tombstoned(c);
  // Whether deltas 1 to 8 were still in flight depends on timing, so only the range is checked,
  // not the exact set.
  for (std::uint32_t seq : retired) {
    EXPECT_GE(seq, 1u);  // the INIT is never retired by a key
    EXPECT_LE(seq, 12u);
  }
  for (const SeenUnit& u : units(c)) {
    // Limited to the four units known to have had no stream; an earlier delta may arrive complete
    // and be named in a tombstone as well.
    EXPECT_FALSE(u.seq >= 9 && u.seq <= 12) << "retired unit " << u.seq << " still arrived";
  }
}

TEST_F(CarrierOverQuicTest, AMeasuredUnitAndAProbeUnitReachTheViewerAndCompleteInTheBook) {
  using dc_capacity::UnitId;
  platform::env::ScopedVar probes{"TAVRIC_WT_FRAME_CAPACITY_PROBE", "1"};
  const dc_capacity::ProbeKey measured{0, 0, 1};
  auto book = feedback::SessionFeedback::create();
  book->probe_topology().set_wt_frame_probe_capable(true);
  book->audio_off = true;
  book->probe_topology().set_wt_capacity_base_only(true);
  book->capacity_plan().set_plan(feedback::CapacityPlan{7, 8'000'000});
  // The trial's window opens a minute ahead, so a loaded machine cannot
  // miss it; the units start and complete before it closes.
  const rt::Instant window_start = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  ASSERT_TRUE(book->explicit_probes().begin_explicit_capacity_probe(measured, 7, 8'000'000, window_start,
                                                                    /*frame_probe=*/true, false));
  // The reserved sizes must match the frames written below: 13 bytes for the delta, and 69 for the
  // probe, which is 64 bytes of payload and 5 of framing.
  ASSERT_TRUE(book->explicit_probes().reserve_wt_frame_capacity_unit(measured, UnitId::media(1), 13, window_start));
  ASSERT_TRUE(book->explicit_probes().reserve_wt_frame_capacity_unit(measured, UnitId::marker(0), 69, window_start));
  const Bytes probe = *wire::frame_message(wire::KIND_PROBE, *wire::probe_payload(0, 0, 1, 0, 64));

  start([book, probe](WebWtCarrier carrier) -> rt::Task<void> {
    // This and the binding come before `open_uni`, which latches the wire and copies the feedback
    // reference. The fixture's frame-stream switch is what permits multistream here.
    carrier.negotiate_multistream(true);
    carrier.bind_capacity_feedback(book);
    const wire::StreamIdent lane_ident{0, 0, {}};
    auto lane = co_await carrier.open_uni(lane_ident, LanePriority::Video);
    if (!lane) co_return;
    (void)co_await lane->write(unit_frame(wire::KIND_DELTA, 1));
    (void)co_await lane->write(probe);
    co_await carrier.closed();
  });
  TestClient c(server_->local_port());
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.open_webtransport("/wt"));
  // The finished unit streams by their first header byte.
  auto finished = [&](std::uint8_t code) {
    std::vector<std::string> out;
    for (std::int64_t id : c.peer_uni_streams()) {
      const auto& s = c.stream(id);
      // The size test comes before the index, so a stream that ended right after its preamble is
      // passed over.
      if (s.fin && s.data.starts_with(preamble_) && s.data.size() > preamble_.size() &&
          static_cast<std::uint8_t>(s.data[preamble_.size()]) == code) {
        out.push_back(s.data.substr(preamble_.size()));
      }
    }
    return out;
  };
  ASSERT_TRUE(c.run_until([&] { return finished(0xFE).size() == 1 && finished(0xFC).size() == 1; }));
  const std::string seen_probe = finished(0xFE).at(0);
  const auto header = probe_header(0, 0, 0);
  // Compares the whole unit byte for byte: the probe header, then the lane frame unchanged.
  EXPECT_EQ(seen_probe, std::string(header.begin(), header.end()) + std::string(probe.begin(), probe.end()));
  const auto counts = [&] { return book->with_capacity_book([](auto& b) { return b->diagnostic_counts(); }); };
  // Arrival at the client and completion in the book are separate events, so the counts are polled
  // while the client keeps running, and read afresh each time.
  ASSERT_TRUE(c.run_until([&] {
    const auto n = counts();
    return n.kinds[0].completed_units == 1 && n.kinds[2].completed_units == 1;
  })) << "the book never saw both units complete";
}

}  // namespace
}  // namespace tavric_host::carrier_web_wt
