/*
 * These tests drive the frame-stream writer over a fake session and check what the viewer would
 * receive: unit streams, resets and tombstone datagrams. Two tests check the wire layouts and the
 * priority rule directly. The others run a coroutine on a virtual-time runtime, where a write
 * hands a frame to a unit task and settle() lets those tasks progress before anything is
 * inspected. Retirement depends on the feedback book: a lane without one counts as under pressure,
 * so a key clears older deltas and keys, while a lane with one gives up as little as it can.
 */
#include "host/carrier_web_wt/frame_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/carrier_web_wt/frame_stream_wire.h"
#include "host/carrier_web_wt/testing/fake_wt_session.h"
#include "host/feedback/session_feedback.h"
#include "host/wire/lane_frame.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::carrier_web_wt {
namespace {

namespace rt = platform::runtime;
using Bytes = std::vector<std::uint8_t>;
using testing::FakeSendStream;
using testing::FakeWtSession;
using testing::settle;

// The payload opens with the fid in big-endian order, then `extra` filler bytes. With the default,
// each payload is 8 bytes whatever the kind or fid, and the size checks below rely on keys and
// deltas being equally long.
Bytes frame(std::uint8_t kind, std::uint32_t fid, std::size_t extra = 4) {
  Bytes payload{static_cast<std::uint8_t>(fid >> 24), static_cast<std::uint8_t>(fid >> 16),
                static_cast<std::uint8_t>(fid >> 8), static_cast<std::uint8_t>(fid)};
  payload.resize(4 + extra, 0xAB);
  return *wire::frame_message(kind, payload);
}
Bytes init_frame() { return *wire::frame_message(wire::KIND_INIT, Bytes{'{', '}'}); }

// What the viewer reads on one unit stream: the header, then the frame.
struct Unit {
  std::uint8_t code = 0;
  std::uint8_t lane = 0;
  std::uint32_t seq = 0;
  std::uint8_t kind = 0;
};
// Decodes the 6-byte single-stream header plus the frame's first byte, its kind, hence the minimum
// of 7. FA 00 00 00 00 01 gives lane 0, sequence 1. A shorter stream yields an all-zero Unit,
// which no 0xFA check accepts. The 14-byte multistream header does not fit these offsets.
Unit unit_of(const FakeSendStream& s) {
  const Bytes d = s.data();
  if (d.size() < 7) return {};
  return Unit{d[0], d[1], (std::uint32_t{d[2]} << 24) | (std::uint32_t{d[3]} << 16) | (std::uint32_t{d[4]} << 8) | d[5],
              d[6]};
}
// Collects the retired sequence numbers of all datagrams in sending order. It reads the
// single-stream layout only: code, lane, a one-byte count at offset 2, then 4 big-endian bytes per
// number from offset 3. FB 00 01 00 00 00 07 gives {7}.
std::vector<std::uint32_t> tombstoned(const FakeWtSession& s) {
  std::vector<std::uint32_t> out;
  for (const Bytes& d : s.datagrams()) {
    for (std::size_t i = 0; i < d[2]; ++i) {
      const std::size_t at = 3 + 4 * i;
      out.push_back((std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) | (std::uint32_t{d[at + 2]} << 8) |
                    d[at + 3]);
    }
  }
  return out;
}

// One writer with its own session and gate. The default `book` is an empty weak pointer, which
// puts the lane in its under-pressure behaviour; pass a live book, and keep it alive in the test,
// to get the relaxed one.
struct Lane {
  std::shared_ptr<FakeWtSession> session = std::make_shared<FakeWtSession>();
  std::shared_ptr<OpenGate> gate = std::make_shared<OpenGate>();
  std::unique_ptr<FrameStreamUni> writer;
  explicit Lane(std::weak_ptr<feedback::SessionFeedback> book = {}, bool multistream = false) {
    writer = std::make_unique<FrameStreamUni>(
        session, gate,
        FrameStreamConfig{
            .lane = 0, .priority = 0, .ident = {0, 1, {}}, .multistream = multistream, .peer = "192.0.2.7"},
        std::move(book));
  }
};

TEST(FrameStreamWire, HeadersAndTombstonesHaveTheirLayouts) {
  EXPECT_EQ(single_stream_header(0, 0), (std::array<std::uint8_t, 6>{0xFA, 0, 0, 0, 0, 0}));
  // Distinct values per field show the order: code, lane, two 4-byte fields, then the 4-byte
  // sequence number, all big-endian.
  EXPECT_EQ(multistream_header(1, 2, 3, 0x01020304),
            (std::array<std::uint8_t, 14>{0xFC, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 2, 3, 4}));
  EXPECT_EQ(probe_header(2, 3, 0x0506), (std::array<std::uint8_t, 14>{0xFE, 0, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 5, 6}));

  // 300 numbers are more than a one-byte count can express, so they must split into 255 and 45. In
  // the single-stream form that makes datagrams of 3 + 1020 and 3 + 180 bytes.
  std::vector<std::uint32_t> seqs(300);
  for (std::uint32_t i = 0; i < seqs.size(); ++i) seqs[i] = i;
  struct Case {
    bool multistream;
    std::size_t head;
  };
  for (Case c : {Case{false, 3}, Case{true, 14}}) {
    const auto d = tombstones(c.multistream, 1, 2, 3, seqs);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].size(), c.head + std::size_t{4} * 255);
    EXPECT_EQ(d[1].size(), c.head + std::size_t{4} * 45);
    EXPECT_EQ(d[0][0], c.multistream ? 0xFD : 0xFB);
    // The last number, 299, ends in byte 43, so the second datagram carries on the list instead of
    // starting it again.
    EXPECT_EQ(d[1][d[1].size() - 1], 299 & 0xFF);
  }
  EXPECT_EQ(tombstones(false, 0, 0, 0, std::vector<std::uint32_t>{7})[0], (Bytes{0xFB, 0, 1, 0, 0, 0, 7}));
  // With nothing to retire there must be no datagram at all, not one with a count of zero.
  EXPECT_TRUE(tombstones(false, 0, 0, 0, {}).empty());
}

// The bump is added to the lane's priority, so -10 with "30" gives 20. Zero, negative, unset or
// partly numeric text such as "3x" leaves the priority alone, and so do deltas and masks. The last
// row would overflow: 10 + 2147483647 has to stop at the 32-bit maximum.
TEST(FrameStreamPriority, KeyPriorityBumpsOnlyRecoveryUnitsByAPositiveInteger) {
  struct Case {
    std::int32_t lane;
    std::uint8_t kind;
    std::optional<std::string_view> bump;
    std::int32_t expected;
  };
  const Case cases[] = {
      {-10, wire::KIND_KEY, "30", 20},
      {-10, wire::KIND_KEY, "0", -10},
      {-10, wire::KIND_KEY, "-5", -10},
      {-10, wire::KIND_KEY, "abc", -10},
      {-10, wire::KIND_KEY, "3x", -10},
      {-10, wire::KIND_KEY, std::nullopt, -10},
      {0, wire::KIND_INIT, "5", 5},
      {0, wire::KIND_RKEY, "5", 5},
      {0, wire::KIND_DELTA, "5", 0},
      {0, wire::KIND_MASK, "5", 0},
      {10, wire::KIND_KEY, "2147483647", 2147483647},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unit_priority(c.lane, c.kind, c.bump), c.expected)
        << "lane " << c.lane << " kind " << int{c.kind} << " bump " << c.bump.value_or("(unset)");
  }
}

TEST(FrameStreamUni, EachFrameIsOneStreamWithItsHeaderAndSequenceAndAKeyTravelsBehindTheInit) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Lane lane;
    const Bytes key = frame(wire::KIND_KEY, 1);
    const Bytes init = init_frame();
    EXPECT_EQ((co_await lane.writer->write(key)).value_or(0), key.size());  // no INIT yet: one unit
    EXPECT_EQ((co_await lane.writer->write(init)).value_or(0), init.size());
    EXPECT_EQ((co_await lane.writer->write(key)).value_or(0), key.size());  // INIT copy, then KEY
    // No unit is acknowledged until the loop further down, so all 97 writes completing shows that
    // units merely waiting for their acknowledgement do not block the lane.
    for (std::uint32_t i = 0; i < 97; ++i) (void)co_await lane.writer->write(frame(wire::KIND_DELTA, 2 + i));
    co_await settle();
    // Units open in whatever order their tasks reach the gate; the viewer
    // orders them by sequence number.
    auto streams = lane.session->opened();
    std::ranges::sort(streams, {}, [](const auto& s) { return unit_of(*s).seq; });
    // 100 sequence numbers: the first KEY (0), the INIT (1), the KEY (2) —
    // its INIT copy is dropped while the first INIT is in flight — and 97
    // deltas. Without a feedback book the second KEY retires the first.
    EXPECT_EQ(streams.size(), 99u);
    // Only sequence 0 is retired. It never opened a stream, which is why 100 numbers give 99
    // streams and why stream i carries sequence i + 1 below.
    EXPECT_EQ(tombstoned(*lane.session), (std::vector<std::uint32_t>{0}));
    for (std::size_t i = 0; i < streams.size(); ++i) {
      const Unit u = unit_of(*streams[i]);
      EXPECT_EQ(u.code, 0xFA);
      EXPECT_EQ(u.lane, 0);
      EXPECT_EQ(u.seq, i + 1);
      EXPECT_EQ(u.kind, i == 0 ? wire::KIND_INIT : i == 1 ? wire::KIND_KEY : wire::KIND_DELTA) << i;
      EXPECT_TRUE(streams[i]->fin());
      EXPECT_EQ(streams[i]->priority(), std::optional<std::int32_t>(0));
      EXPECT_EQ(streams[i]->data().size(), 6 + (i == 0 ? init.size() : key.size()));
      streams[i]->acknowledge();
    }
    const Bytes init_stream = streams[0]->data();
    EXPECT_EQ(Bytes(init_stream.begin(), init_stream.begin() + 6), (Bytes{0xFA, 0, 0, 0, 0, 1}));
    co_await settle();  // the unit tasks see their acknowledgements
    EXPECT_TRUE((co_await lane.writer->shutdown()).has_value());
    EXPECT_EQ(lane.session->datagrams().size(), 1u);  // every unit was acknowledged: nothing more to retire
  }());
}

TEST(FrameStreamUni, AKeyRetiresDeltasInFlightAndTheViewerGetsTheirTombstones) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    // Without a feedback book the lane is under pressure: a key retires
    // every older delta and key still in flight (INITs stay).
    Lane lane;
    lane.session->set_open_credit(0);  // the viewer grants no streams: units wait to open
    for (std::uint32_t i = 0; i < 14; ++i) (void)co_await lane.writer->write(frame(wire::KIND_DELTA, i));
    EXPECT_EQ(lane.writer->scheduler().sending().size(), 14u);

    // A fifteenth delta waits for room.
    const Bytes fifteenth = frame(wire::KIND_DELTA, 14);
    // The write is spawned because awaiting it here would never return: no unit can open, so no
    // room appears. Its frame is a named local so that the bytes outlive this statement.
    auto delta = rt::spawn(lane.writer->write(fifteenth));
    co_await settle();
    EXPECT_FALSE(delta.is_finished());
    delta.abort();  // the pump gives the write up; the lane stays usable
    EXPECT_FALSE((co_await std::move(delta)).has_value());

    // The key gets through a lane that just refused a delta, because retiring the 14 deltas makes
    // its room.
    EXPECT_TRUE((co_await lane.writer->write(frame(wire::KIND_KEY, 20))).has_value());
    std::vector<std::uint32_t> expected(14);
    for (std::uint32_t i = 0; i < 14; ++i) expected[i] = i;
    EXPECT_EQ(tombstoned(*lane.session), expected);
    EXPECT_EQ(lane.session->datagrams().size(), 1u);
    // All 14 numbers share one datagram: 3 header bytes and 56 bytes of numbers, 59 in total.
    EXPECT_EQ(lane.session->datagrams().at(0).size(), 3 + 4 * 14u);

    lane.session->set_open_credit(100);
    co_await lane.session->opened_at_least(1);
    co_await settle();
    auto streams = lane.session->opened();
    EXPECT_EQ(streams.size(), 1u);  // the retired deltas never opened a stream
    if (streams.size() != 1) co_return;
    // The deltas used 0 to 13 and the key gets 14, so the aborted write consumed no sequence
    // number. A gap there would leave the viewer waiting for a unit that never comes.
    EXPECT_EQ(unit_of(*streams[0]).seq, 14u);
    EXPECT_EQ(unit_of(*streams[0]).kind, wire::KIND_KEY);
  }());
}

TEST(FrameStreamUni, WithoutPressureAFullLaneRetiresOnlyTheOldestDeltaForTheKey) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto book = feedback::SessionFeedback::create();
    // The lane holds the book weakly, so this local shared pointer is what keeps it alive for the
    // test.
    Lane lane(book);
    lane.session->set_open_credit(0);
    for (std::uint32_t i = 0; i < 14; ++i) (void)co_await lane.writer->write(frame(wire::KIND_DELTA, i));
    EXPECT_TRUE((co_await lane.writer->write(frame(wire::KIND_KEY, 20))).has_value());
    // Fourteen deltas fill the lane, and dropping the oldest is enough to admit the key: 13 deltas
    // and the key make 14 units again.
    EXPECT_EQ(tombstoned(*lane.session), (std::vector<std::uint32_t>{0}));
    co_await settle();
    EXPECT_EQ(book->mixed_frame_tasks(),
              14u);  // one guard per live unit task; the retired one ended  // one guard per live unit task
  }());
}

TEST(FrameStreamUni, RetiringAUnitResetsItsStreamWhereverItIs) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Lane lane;
    // Unit 0 is finished and awaits its ACK; unit 1 is stuck mid-write.
    (void)co_await lane.writer->write(frame(wire::KIND_DELTA, 0));
    co_await settle();
    // Settling after each write makes streams open in write order, so the index in opened() equals
    // the sequence number throughout this test.
    auto first = lane.session->opened().at(0);
    EXPECT_TRUE(first->fin());
    (void)co_await lane.writer->write(frame(wire::KIND_KEY, 1));
    co_await settle();
    auto second = lane.session->opened().at(1);
    EXPECT_EQ(first->reset_code(), std::optional<std::uint64_t>(0));  // reset after FIN
    EXPECT_EQ(second->reset_code(), std::nullopt);
    second->hold_writes(true);
    (void)co_await lane.writer->write(frame(wire::KIND_DELTA, 2));
    co_await settle();
    auto third = lane.session->opened().at(2);
    third->hold_writes(true);
    (void)co_await lane.writer->write(frame(wire::KIND_KEY, 3));  // retires the key (1) and the delta (2)
    co_await settle();
    EXPECT_EQ(third->reset_code(), std::optional<std::uint64_t>(0));
    // The list adds up over both keys: the first retired 0, the second retired 1 and 2.
    EXPECT_EQ(tombstoned(*lane.session), (std::vector<std::uint32_t>{0, 1, 2}));
  }());
}

TEST(FrameStreamUni, TheSameInitWhileTheFirstIsInFlightIsDropped) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Lane lane;
    const Bytes init = init_frame();
    (void)co_await lane.writer->write(init);
    (void)co_await lane.writer->write(init);
    co_await settle();
    // Nothing acknowledges the first INIT, so it is still in flight when the identical bytes
    // arrive and the second write opens no stream.
    EXPECT_EQ(lane.session->opened().size(), 1u);
  }());
}

TEST(FrameStreamUni, AFailedUnitFailsTheLaneAndItsShutdown) {
  struct Case {
    const char* name;
    // Captureless lambdas convert to this plain function pointer. The stream argument is unit 0's,
    // for the case that breaks a stream instead of the session.
    void (*break_it)(FakeWtSession&, FakeSendStream*);
  };
  const Case cases[] = {
      {"viewer stops a unit stream", [](FakeWtSession&, FakeSendStream* s) { s->stop(); }},
      {"stream open fails", [](FakeWtSession& session, FakeSendStream*) { session.fail_opens(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      Lane lane;
      (void)co_await lane.writer->write(frame(wire::KIND_DELTA, 0));
      co_await settle();
      // Unit 0 has to be open before the break, since at(0) throws on an empty list.
      c.break_it(*lane.session, lane.session->opened().at(0).get());
      (void)co_await lane.writer->write(frame(wire::KIND_DELTA, 1));
      co_await settle();
      // A unit fails inside its own task, after its write may already have returned, so the result
      // of delta 1 is ignored and the failure is expected on the following write.
      auto r = co_await lane.writer->write(frame(wire::KIND_DELTA, 2));
      EXPECT_FALSE(r.has_value());
      if (!r) EXPECT_EQ(r.error().text, "frame-stream lane failed (connection gone)");
      auto down = co_await lane.writer->shutdown();
      EXPECT_FALSE(down.has_value());
      if (!down) EXPECT_EQ(down.error().text, "frame-stream lane failed before it could be closed (connection gone)");
    }(c));
  }
}

TEST(FrameStreamUni, ShutdownResetsUnitsAwaitingTheirAckAndWaitsForEveryTask) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Lane lane(std::weak_ptr<feedback::SessionFeedback>{}, /*multistream=*/true);
    for (std::uint32_t i = 0; i < 3; ++i) (void)co_await lane.writer->write(frame(wire::KIND_DELTA, i));
    co_await settle();
    auto streams = lane.session->opened();
    EXPECT_EQ(streams.size(), 3u);
    if (streams.size() != 3) co_return;
    // Acknowledging only the middle unit separates the two outcomes: shutdown must reset units 0
    // and 2 and leave unit 1 untouched.
    streams[1]->acknowledge();
    co_await settle();
    EXPECT_EQ(streams[0]->data().at(0), 0xFC);
    EXPECT_TRUE((co_await lane.writer->shutdown()).has_value());
    // Shutdown may return only after every unit task has ended, so none can still touch the
    // session afterwards.
    EXPECT_EQ(lane.writer->live_tasks(), 0u);
    EXPECT_EQ(streams[0]->reset_code(), std::optional<std::uint64_t>(0));
    EXPECT_EQ(streams[1]->reset_code(), std::nullopt);
    EXPECT_EQ(streams[2]->reset_code(), std::optional<std::uint64_t>(0));
    auto datagrams = lane.session->datagrams();
    EXPECT_EQ(datagrams.size(), 1u);
    if (datagrams.size() != 1) co_return;
    EXPECT_TRUE(wire::read_multistream_tombstone(datagrams[0]).has_value());
    EXPECT_EQ(datagrams[0][0], 0xFD);
    // 14 header bytes plus two 4-byte numbers make 22; the acknowledged unit 1 is not listed.
    EXPECT_EQ(datagrams[0].size(), 14 + 8u);  // units 0 and 2
  }());
}

}  // namespace
}  // namespace tavric_host::carrier_web_wt
