/*
 * Drives the lane writer against a fake session and checks what reaches the viewer: unit streams,
 * their headers and resets, tombstone datagrams, plus the log level and the capacity book. Small
 * helpers build lane frames and decode stream and datagram bytes, and a fixture joins one writer
 * to one fake session. A typical test writes frames, settles so the spawned unit tasks can run,
 * steers the fake streams (credit, held writes, acknowledgement, stop) and settles again before
 * looking. The settling matters because a write returns before its unit has opened a stream. The
 * capacity tests first begin a measurement with chosen units booked, then ask the book how each of
 * those units ended.
 */
#include "host/carriers/carrier_web_wt/frame_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/carriers/carrier_web_wt/frame_stream_wire.h"
#include "host/carriers/carrier_web_wt/testing/fake_wt_session.h"
#include "host/media/wire/lane_frame.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/env/env.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::carrier_web_wt {
namespace {

namespace rt = platform::runtime;
using Bytes = std::vector<std::uint8_t>;
using testing::FakeSendStream;
using testing::FakeWtSession;
using testing::settle;

// The payload starts with the frame id in big-endian order and goes on with filler, so
// frame(KIND_DELTA, 10) carries 00 00 00 0A and then four AB bytes. The capacity tests rely on
// that id: it is the number under which they book the unit.
Bytes frame(std::uint8_t kind, std::uint32_t fid, std::size_t extra = 4) {
  Bytes payload{static_cast<std::uint8_t>(fid >> 24), static_cast<std::uint8_t>(fid >> 16),
                static_cast<std::uint8_t>(fid >> 8), static_cast<std::uint8_t>(fid)};
  // Only bytes past the first four are filled, so the id stays intact whatever the extra length.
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
// Decodes the six-byte single-stream header and the frame's first byte, its kind. A stream with
// fewer than seven bytes gives a zeroed result whose sequence also reads 0, so the code byte is
// what tells it from unit 0. Multistream and probe headers are 14 bytes long and do not fit this
// reader.
Unit unit_of(const FakeSendStream& s) {
  const Bytes d = s.data();
  if (d.size() < 7) return {};
  // The bytes are widened before the shift, because a byte of 128 or more shifted by 24 as a plain
  // int would reach the sign bit. Bytes 00 00 01 02 give sequence 258.
  return Unit{d[0], d[1], (std::uint32_t{d[2]} << 24) | (std::uint32_t{d[3]} << 16) | (std::uint32_t{d[4]} << 8) | d[5],
              d[6]};
}
// Collects the retired sequence numbers over the session's datagrams, in the order the session
// lists them. It reads the single-stream layout, with the count in byte 2 and the numbers from
// byte 3; a multistream tombstone has a 14-byte head and needs its own reader.
std::vector<std::uint32_t> tombstoned(const FakeWtSession& s) {
  std::vector<std::uint32_t> out;
  for (const Bytes& d : s.datagrams()) {
    for (std::size_t i = 0; i < d[2]; ++i) {
      // Entries are four bytes wide, so entry 0 starts at byte 3 and entry 1 at byte 7.
      const std::size_t at = 3 + 4 * i;
      out.push_back((std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) | (std::uint32_t{d[at + 2]} << 8) |
                    d[at + 3]);
    }
  }
  return out;
}

// One writer on lane 0 of stream 0 with its fake session and gate. The writer is declared last and
// so destroyed first, while the fixture still holds the session and the gate.
struct Lane {
  std::shared_ptr<FakeWtSession> session = std::make_shared<FakeWtSession>();
  std::shared_ptr<OpenGate> gate = std::make_shared<OpenGate>();
  std::unique_ptr<FrameStreamUni> writer;
  // Leaving the book out puts the lane under pressure, which changes what a key retires. The
  // writer keeps only a weak reference, so a test that passes a book must hold it itself. Capacity
  // tests pass epoch 0 to match the measurement key; the default of 1 would not match it.
  explicit Lane(std::weak_ptr<feedback::SessionFeedback> book = {}, bool multistream = false, std::uint32_t epoch = 1) {
    writer = std::make_unique<FrameStreamUni>(
        session, gate,
        FrameStreamConfig{
            .lane = 0, .priority = 0, .ident = {0, epoch, {}}, .multistream = multistream, .peer = "192.0.2.7"},
        std::move(book));
  }
};

TEST(FrameStreamWire, HeadersAndTombstonesHaveTheirLayouts) {
  EXPECT_EQ(single_stream_header(0, 0), (std::array<std::uint8_t, 6>{0xFA, 0, 0, 0, 0, 0}));
  // After the code and lane bytes come three four-byte big-endian fields, the last being the
  // sequence number; the distinct values 2, 3 and 0x01020304 would expose swapped fields or byte
  // order.
  EXPECT_EQ(multistream_header(1, 2, 3, 0x01020304),
            (std::array<std::uint8_t, 14>{0xFC, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 2, 3, 4}));
  EXPECT_EQ(probe_header(2, 3, 0x0506), (std::array<std::uint8_t, 14>{0xFE, 0, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 5, 6}));

  // The count is a single byte, so one datagram names at most 255 units. 300 numbers therefore
  // have to split into 255 and 45.
  std::vector<std::uint32_t> seqs(300);
  for (std::uint32_t i = 0; i < seqs.size(); ++i) seqs[i] = i;
  struct Case {
    bool multistream;
    std::size_t head;
  };
  for (Case c : {Case{false, 3}, Case{true, 14}}) {
    const auto d = tombstones(c.multistream, 1, 2, 3, seqs);
    ASSERT_EQ(d.size(), 2u);
    // With the three-byte head this is 3 + 1020 = 1023 bytes, with the 14-byte head 1034.
    EXPECT_EQ(d[0].size(), c.head + std::size_t{4} * 255);
    EXPECT_EQ(d[1].size(), c.head + std::size_t{4} * 45);
    EXPECT_EQ(d[0][0], c.multistream ? 0xFD : 0xFB);
    // The last number, 299, is 0x012B, so the final byte must be 0x2B. That shows the second
    // datagram carries on where the first stopped.
    EXPECT_EQ(d[1][d[1].size() - 1], 299 & 0xFF);
  }
  EXPECT_EQ(tombstones(false, 0, 0, 0, std::vector<std::uint32_t>{7})[0], (Bytes{0xFB, 0, 1, 0, 0, 0, 7}));
  // With nothing to retire there is no datagram at all, not one with a count of zero.
  EXPECT_TRUE(tombstones(false, 0, 0, 0, {}).empty());
}

TEST(FrameStreamPriority, KeyPriorityBumpsOnlyRecoveryUnitsByAPositiveInteger) {
  struct Case {
    std::int32_t lane;
    std::uint8_t kind;
    std::optional<std::string_view> bump;
    std::int32_t expected;
  };
  // A valid bump is added to the lane's priority: −10 + 30 = 20. Zero, a negative number, text,
  // trailing characters and an unset value leave the priority alone, as do DELTA and MASK units
  // whatever the bump. In the last row 10 + 2147483647 would overflow, so the result stays at the
  // 32-bit maximum.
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
    // The test acknowledges nothing until after this loop, so these 97 writes must get past the
    // limit of 14 units in flight without any acknowledgement.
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
    // The first KEY was retired before its task opened a stream, which is why 100 numbers give 99
    // streams. The tombstone is how the viewer learns that 0 will not come.
    EXPECT_EQ(tombstoned(*lane.session), (std::vector<std::uint32_t>{0}));
    for (std::size_t i = 0; i < streams.size(); ++i) {
      const Unit u = unit_of(*streams[i]);
      EXPECT_EQ(u.code, 0xFA);
      EXPECT_EQ(u.lane, 0);
      // Number 0 has no stream, so the sorted index runs one behind the sequence number.
      EXPECT_EQ(u.seq, i + 1);
      EXPECT_EQ(u.kind, i == 0 ? wire::KIND_INIT : i == 1 ? wire::KIND_KEY : wire::KIND_DELTA) << i;
      EXPECT_TRUE(streams[i]->fin());
      EXPECT_EQ(streams[i]->priority(), std::optional<std::int32_t>(0));
      // Six header bytes plus the frame. The deltas are built with the same default payload length
      // as the key, so the key's size stands for them too.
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
    // 14 is where a delta starts to wait, two short of the scheduler's 16 streams; an INIT or a
    // key does not wait here.
    EXPECT_EQ(lane.writer->scheduler().sending().size(), 14u);

    // A fifteenth delta waits for room.
    const Bytes fifteenth = frame(wire::KIND_DELTA, 14);
    // Spawned because awaiting it here would never return: without stream credit no unit can
    // finish. The frame is a named local because the write takes only a span, which must stay
    // valid while the task is suspended.
    auto delta = rt::spawn(lane.writer->write(fifteenth));
    co_await settle();
    EXPECT_FALSE(delta.is_finished());
    delta.abort();  // the pump gives the write up; the lane stays usable
    // Joining the aborted task gives an error instead of a result, and it makes sure the write has
    // gone before the key is written.
    EXPECT_FALSE((co_await std::move(delta)).has_value());

    // The key gets in at once although 14 units are in flight, since keys do not wait for room. No
    // INIT was written on this lane, so no INIT copy goes ahead of it.
    EXPECT_TRUE((co_await lane.writer->write(frame(wire::KIND_KEY, 20))).has_value());
    std::vector<std::uint32_t> expected(14);
    for (std::uint32_t i = 0; i < 14; ++i) expected[i] = i;
    EXPECT_EQ(tombstoned(*lane.session), expected);
    EXPECT_EQ(lane.session->datagrams().size(), 1u);
    // One datagram covers the whole batch: 3 + 4 × 14 = 59 bytes.
    EXPECT_EQ(lane.session->datagrams().at(0).size(), 3 + 4 * 14u);

    lane.session->set_open_credit(100);
    co_await lane.session->opened_at_least(1);
    co_await settle();
    auto streams = lane.session->opened();
    EXPECT_EQ(streams.size(), 1u);  // the retired deltas never opened a stream
    // Leaves by hand after a failed EXPECT, because a GoogleTest ASSERT expands to a plain return,
    // which a coroutine may not contain. The indexing below needs the stream to exist.
    if (streams.size() != 1) co_return;
    // The key directly follows deltas 0 to 13, so the aborted fifteenth write used up no sequence
    // number.
    EXPECT_EQ(unit_of(*streams[0]).seq, 14u);
    EXPECT_EQ(unit_of(*streams[0]).kind, wire::KIND_KEY);
  }());
}

TEST(FrameStreamUni, WithoutPressureAFullLaneRetiresOnlyTheOldestDeltaForTheKey) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto book = feedback::SessionFeedback::create();
    // With a live book the lane is not under pressure, so the key makes room for itself and leaves
    // the other deltas alone.
    Lane lane(book);
    lane.session->set_open_credit(0);
    for (std::uint32_t i = 0; i < 14; ++i) (void)co_await lane.writer->write(frame(wire::KIND_DELTA, i));
    EXPECT_TRUE((co_await lane.writer->write(frame(wire::KIND_KEY, 20))).has_value());
    // Only the oldest delta goes. Fourteen deltas less that one, plus the key, leave the 14 unit
    // tasks counted below.
    EXPECT_EQ(tombstoned(*lane.session), (std::vector<std::uint32_t>{0}));
    co_await settle();
    EXPECT_EQ(book->chroma_activity().mixed_frame_tasks(),
              14u);  // one guard per live unit task; the retired one ended  // one guard per live unit task
  }());
}

TEST(FrameStreamUni, RetiringAUnitResetsItsStreamWhereverItIs) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Lane lane;
    // Unit 0 is finished and awaits its ACK; unit 1 is stuck mid-write.
    (void)co_await lane.writer->write(frame(wire::KIND_DELTA, 0));
    // Settling after each write lets that unit open its stream before the next one exists, so here
    // the index in the opened list equals the sequence number.
    co_await settle();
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
    // Key 3 is the newest unit and stays. Unit 0 was retired by the first key, units 1 and 2 by
    // the second.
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
    // The fake acknowledges only when told to, so the first INIT is still in flight when the
    // identical second one arrives, and just one stream opens.
    EXPECT_EQ(lane.session->opened().size(), 1u);
  }());
}

TEST(FrameStreamUni, AFailedUnitFailsTheLaneAndItsShutdown) {
  struct Case {
    const char* name;
    void (*break_it)(FakeWtSession&, FakeSendStream*);
  };
  // The first row breaks a stream that is already open and waiting for its acknowledgement; the
  // second leaves that one alone and makes the next unit fail as it opens.
  const Case cases[] = {
      {"viewer stops a unit stream", [](FakeWtSession&, FakeSendStream* s) { s->stop(); }},
      {"stream open fails", [](FakeWtSession& session, FakeSendStream*) { session.fail_opens(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    // The case goes in as a reference parameter, which stays valid because block_on returns before
    // the loop moves on.
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      Lane lane;
      (void)co_await lane.writer->write(frame(wire::KIND_DELTA, 0));
      co_await settle();
      c.break_it(*lane.session, lane.session->opened().at(0).get());
      (void)co_await lane.writer->write(frame(wire::KIND_DELTA, 1));
      co_await settle();
      // A unit's failure reaches the lane only after its task has run, so the result of the write
      // just before is ignored and this one, after settling, must fail.
      auto r = co_await lane.writer->write(frame(wire::KIND_DELTA, 2));
      EXPECT_FALSE(r.has_value());
      if (!r) EXPECT_EQ(r.error().text, "frame-stream lane failed (connection gone)");
      // Shutdown reports the failure too, although a write has already returned it, and with a
      // text of its own.
      auto down = co_await lane.writer->shutdown();
      EXPECT_FALSE(down.has_value());
      if (!down) EXPECT_EQ(down.error().text, "frame-stream lane failed before it could be closed (connection gone)");
    }(c));
  }
}

// The viewer stops the stream of the lane's first unit, a delta, after
// closing the session when `session_ended`.
rt::Task<void> stop_first_unit_stream(Lane& lane, bool session_ended) {
  (void)co_await lane.writer->write(frame(wire::KIND_DELTA, 0));
  // The unit must have opened its stream before the stop, or there would be no stream 0 to fetch.
  co_await settle();
  // The session ends before the stream is stopped, so the unit task finds it already closed when
  // it sees the stop. That order is what makes the failure an ordinary close.
  if (session_ended) lane.session->end();
  lane.session->opened().at(0)->stop();
  co_await settle();
}

// A lane whose unit failed says whether the viewer closed the session: its
// owner tells that ordinary close at info, a failure under a live session as
// a fault. The texts are the same either way.
TEST(FrameStreamUni, AFailedLaneSaysWhetherTheViewerClosedTheSession) {
  struct Case {
    const char* name;
    bool session_ended;
    carrier::IoErrorKind kind;
  };
  const Case cases[] = {
      {"a unit stream stopped under a live session", false, carrier::IoErrorKind::broken_pipe},
      {"the viewer closed the session", true, carrier::IoErrorKind::closed_by_peer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      Lane lane;
      co_await stop_first_unit_stream(lane, c.session_ended);
      auto r = co_await lane.writer->write(frame(wire::KIND_DELTA, 1));
      EXPECT_FALSE(r.has_value());
      // The kind follows the session's state: broken_pipe while it lives, closed_by_peer once the
      // viewer has ended it. The shutdown below must report the same kind.
      if (!r) EXPECT_EQ(r.error().kind, c.kind);
      auto down = co_await lane.writer->shutdown();
      EXPECT_FALSE(down.has_value());
      if (!down) EXPECT_EQ(down.error().kind, c.kind);
    }(c));
  }
}

// A unit the viewer never acknowledged is a fault while the session lives;
// units in flight when the viewer closes the session are an ordinary close.
TEST(FrameStreamUni, AnUnacknowledgedUnitWarnsOnlyWhileTheSessionLives) {
  struct Case {
    const char* name;
    bool session_ended;
    platform::log::Level level;
  };
  const Case cases[] = {
      {"the viewer stops a unit stream of a live session", false, platform::log::Level::warn},
      {"the viewer closed the session", true, platform::log::Level::info},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    // The filter lets info through because the ordinary close is logged at that level; a warn
    // filter would leave that row with nothing to compare.
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      Lane lane;
      co_await stop_first_unit_stream(lane, c.session_ended);
    }(c));
    // The global receiver is put back before the checks; the recorded events stay readable through
    // the local pointer.
    platform::log::testing::reset_global();
    std::vector<platform::log::Level> levels;
    for (const auto& e : log->events())
      if (e.payload.starts_with("frame-stream ended without transport ACK")) levels.push_back(e.level);
    // Comparing whole vectors also requires exactly one such line, so a missing or repeated
    // message fails as well.
    EXPECT_EQ(levels, std::vector<platform::log::Level>{c.level});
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
    // Only the middle unit is acknowledged, and it settles before the shutdown, so it must be
    // neither reset nor tombstoned.
    streams[1]->acknowledge();
    co_await settle();
    EXPECT_EQ(streams[0]->data().at(0), 0xFC);
    EXPECT_TRUE((co_await lane.writer->shutdown()).has_value());
    // Shutdown returns only once the unit tasks have ended, so this needs no settling in between.
    EXPECT_EQ(lane.writer->live_tasks(), 0u);
    EXPECT_EQ(streams[0]->reset_code(), std::optional<std::uint64_t>(0));
    EXPECT_EQ(streams[1]->reset_code(), std::nullopt);
    EXPECT_EQ(streams[2]->reset_code(), std::optional<std::uint64_t>(0));
    auto datagrams = lane.session->datagrams();
    EXPECT_EQ(datagrams.size(), 1u);
    if (datagrams.size() != 1) co_return;
    EXPECT_TRUE(wire::read_multistream_tombstone(datagrams[0]).has_value());
    EXPECT_EQ(datagrams[0][0], 0xFD);
    // The 14-byte multistream head plus two four-byte sequence numbers makes 22 bytes.
    EXPECT_EQ(datagrams[0].size(), 14 + 8u);  // units 0 and 2
  }());
}

TEST(FrameStreamUni, AUnitLetsGoOfItsFrameOnceWrittenNotAtItsAck) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Lane lane;
    // The streams open but take no bytes, which keeps both units at the stage where they still
    // need their frames.
    lane.session->hold_new_stream_writes(true);
    const Bytes big = frame(wire::KIND_DELTA, 1, std::size_t{64} * 1024);
    const Bytes small = frame(wire::KIND_DELTA, 2, 100);
    (void)co_await lane.writer->write(big);
    (void)co_await lane.writer->write(small);
    co_await settle();
    // Both units wait on their writes: they still need their frames.
    EXPECT_EQ(lane.writer->unit_frame_bytes(), big.size() + small.size());
    auto streams = lane.session->opened();
    EXPECT_EQ(streams.size(), 2u);
    if (streams.size() != 2) co_return;
    for (auto& st : streams) st->hold_writes(false);
    co_await settle();
    // Written and finished, not yet acknowledged: the transport has the
    // bytes, the units hold none.
    EXPECT_EQ(lane.writer->live_tasks(), 2u);
    EXPECT_TRUE(streams[0]->fin());
    // The two tasks are still alive, waiting for their acknowledgements, yet hold nothing. Keeping
    // the frames until then would tie up the 64 KiB one for as long as the viewer takes to answer.
    EXPECT_EQ(lane.writer->unit_frame_bytes(), 0u);
    for (auto& st : streams) st->acknowledge();
    co_await settle();
    EXPECT_TRUE((co_await lane.writer->shutdown()).has_value());
    // The counter is unsigned, so releasing a frame again at its acknowledgement would wrap it to
    // a huge value; zero shows it was released once.
    EXPECT_EQ(lane.writer->unit_frame_bytes(), 0u);
  }());
}

TEST(FrameStreamUni, AUnitCancelledBeforeItIsWrittenLetsGoOfItsFrame) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Lane lane;
    lane.session->hold_new_stream_writes(true);
    (void)co_await lane.writer->write(frame(wire::KIND_DELTA, 1, 4096));
    co_await settle();
    // The frame is larger than its 4096 filler bytes because the id and the message framing count
    // too.
    EXPECT_GT(lane.writer->unit_frame_bytes(), 4096u);
    // The reset returns at once while the unit task is still ending, so the byte count is read
    // only after the shutdown has waited for it.
    lane.writer->reset();
    (void)co_await lane.writer->shutdown();  // waits for the unit tasks
    EXPECT_EQ(lane.writer->live_tasks(), 0u);
    EXPECT_EQ(lane.writer->unit_frame_bytes(), 0u);
  }());
}

// ---- Capacity tickets and probe units ----

using dc_capacity::UnitId;
// Stream 0, epoch 0, probe id 1: a probe frame has to carry these same three values to belong to
// this measurement.
constexpr dc_capacity::ProbeKey kMeasured{0, 0, 1};

// A frame capacity measurement of stream 0 (epoch 0) begun now, with the
// given units booked.
std::shared_ptr<feedback::SessionFeedback> measuring_book(std::initializer_list<UnitId> booked) {
  auto book = feedback::SessionFeedback::create();
  book->probe_topology().set_wt_frame_probe_capable(true);
  book->audio_off = true;
  book->probe_topology().set_wt_capacity_base_only(true);
  // The plan holds the same two numbers that the measurement is begun with below. Clearing it
  // later is how a test withdraws the trial from under a running probe.
  book->capacity_plan().set_plan(feedback::CapacityPlan{7, 8'000'000});
  // Read from the runtime's clock inside the running test, so a later sleep counts against the
  // measurement's time windows.
  const rt::Instant now = rt::now();
  EXPECT_TRUE(
      book->explicit_probes().begin_explicit_capacity_probe(kMeasured, 7, 8'000'000, now, /*frame_probe=*/true, false));
  for (UnitId u : booked) EXPECT_TRUE(book->explicit_probes().reserve_wt_frame_capacity_unit(kMeasured, u, 2'000, now));
  EXPECT_TRUE(book->explicit_probes().explicit_capacity_topology_current());  // a probe's watch would end it otherwise
  return book;
}

// What the book holds of one unit: completed, abandoned (no longer held
// while the book itself is intact), or neither yet.
struct Settled {
  std::uint32_t completed = 0;
  bool abandoned = false;
  bool operator==(const Settled&) const = default;
};
// The completed count is kept per kind, not per unit, so it speaks for one unit only while no
// other unit of its kind has completed.
Settled settled(feedback::SessionFeedback& book, UnitId unit) {
  return book.with_capacity_book([unit](auto& b) {
    const auto kind = static_cast<std::size_t>(unit.kind);
    // A completed unit stays in the book, so it reads as {1, false}; an abandoned one is gone from
    // it and reads as {0, true}. An invalidated book is excluded, so a unit missing for that
    // reason does not pass as abandoned.
    return Settled{b->diagnostic_counts().kinds[kind].completed_units, !b->invalidated() && !b->contains(unit)};
  });
}

// The last number is the one the book knows the probe by: sequence 3 matches the booked marker 3.
Bytes probe_frame(std::uint32_t sid, std::uint32_t epoch, std::uint32_t probe_id, std::uint16_t seq) {
  return *wire::frame_message(wire::KIND_PROBE, *wire::probe_payload(sid, epoch, probe_id, seq, 64));
}

TEST(FrameStreamCapacity, ATicketedUnitSettlesOnceCompletedAtItsFinOrAbandonedWhereverItStops) {
  struct Case {
    const char* name;
    void (*before)(FakeWtSession&);
    rt::Task<void> (*after)(Lane&);
    Settled expected;
  };
  // FIN is the dividing line. A unit past it counts as completed even if shutdown then resets its
  // stream, while one stopped before it is abandoned, whether it lacked stream credit, hung on a
  // held write, or failed to open or write.
  const Case cases[] = {
      {"sent and acknowledged",
       nullptr,
       [](Lane& l) -> rt::Task<void> {
         l.session->opened().at(0)->acknowledge();
         co_return;
       },
       {1, false}},
      {"retired after its FIN (still counts)",
       nullptr,
       [](Lane& l) -> rt::Task<void> { (void)co_await l.writer->shutdown(); },
       {1, false}},
      {"retired before its stream opened",
       [](FakeWtSession& s) { s.set_open_credit(0); },
       [](Lane& l) -> rt::Task<void> { (void)co_await l.writer->shutdown(); },
       {0, true}},
      {"retired mid-write",
       [](FakeWtSession& s) { s.hold_new_stream_writes(true); },
       [](Lane& l) -> rt::Task<void> { (void)co_await l.writer->shutdown(); },
       {0, true}},
      {"stream open failed", [](FakeWtSession& s) { s.fail_opens(); }, nullptr, {0, true}},
      {"stream write failed",
       [](FakeWtSession& s) { s.hold_new_stream_writes(true); },
       [](Lane& l) -> rt::Task<void> {
         l.session->opened().at(0)->fail_writes();
         co_return;
       },
       {0, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      auto book = measuring_book({UnitId::media(10)});
      Lane lane(book, /*multistream=*/true, /*epoch=*/0);
      // This hook runs ahead of the write because credit, held writes and failing opens must be in
      // place before the unit's task asks for a stream. The later hook acts on a unit that has
      // already got as far as it can.
      if (c.before) c.before(*lane.session);
      (void)co_await lane.writer->write(frame(wire::KIND_DELTA, 10));
      co_await settle();
      if (c.after) co_await c.after(lane);
      co_await settle();
      EXPECT_EQ(settled(*book, UnitId::media(10)), c.expected);
    }(c));
  }
}

TEST(FrameStreamCapacity, UnitsTheMeasurementDidNotBookCarryNoTicket) {
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    // Both units are booked, so only the lanes' own rules can keep the tickets from them.
    auto book = measuring_book({UnitId::media(10), UnitId::chroma(11)});
    // A single-stream lane never measures; on the enhancement lane chroma
    // counts only under mixed chroma capacity.
    Lane single(book, /*multistream=*/false, /*epoch=*/0);
    (void)co_await single.writer->write(frame(wire::KIND_DELTA, 10));
    auto enhancement = std::make_unique<FrameStreamUni>(
        single.session, single.gate,
        FrameStreamConfig{.lane = 1, .priority = -10, .ident = {0, 0, {}}, .multistream = true}, book);
    (void)co_await enhancement->write(frame(wire::KIND_DELTA, 11));
    co_await settle();
    // The enhancement writer shares the first lane's session, so both units show up in one list:
    // they were sent, only without tickets.
    EXPECT_EQ(single.session->opened().size(), 2u);
    // Neither completed nor abandoned: sending the frame left the booking untouched.
    EXPECT_EQ(settled(*book, UnitId::media(10)), (Settled{0, false}));
    EXPECT_EQ(settled(*book, UnitId::chroma(11)), (Settled{0, false}));
  }());
}

TEST(FrameStreamCapacity, AProbeFrameOfThisLaneIsAProbeUnitAndAnyOtherIsTakenAndSentNowhere) {
  struct Case {
    const char* name;
    std::optional<std::string> probe_switch;
    Bytes frame;
    bool multistream;
    std::optional<std::uint8_t> stream_code;  // the unit stream's first byte, or no stream at all
    std::chrono::milliseconds late{0};        // written this long after the measurement began
  };
  // Rows without a stream code differ from the first in one respect each, such as the stream,
  // epoch, probe id, sequence, time or length, and their frames are swallowed. In the last three
  // rows probing does not apply, so the same frame travels as an ordinary unit under the lane's
  // usual header, 0xFC or 0xFA.
  const Case cases[] = {
      {"probe of this lane", "1", probe_frame(0, 0, 1, 3), true, 0xFE},
      {"another stream's probe", "1", probe_frame(1, 0, 1, 3), true, std::nullopt},
      {"another epoch's probe", "1", probe_frame(0, 1, 1, 3), true, std::nullopt},
      {"another measurement's probe", "1", probe_frame(0, 0, 2, 3), true, std::nullopt},
      {"probe id 0", "1", probe_frame(0, 0, 0, 3), true, std::nullopt},
      {"probe unit not booked", "1", probe_frame(0, 0, 1, 4), true, std::nullopt},
      {"probe after its frame window closed", "1", probe_frame(0, 0, 1, 3), true, std::nullopt,
       std::chrono::milliseconds(300)},
      {"too short to be a probe", "1", *wire::frame_message(wire::KIND_PROBE, Bytes(13, 0)), true, std::nullopt},
      {"probe units off", std::nullopt, probe_frame(0, 0, 1, 3), true, 0xFC},
      {"probe units on only for exactly 1", "yes", probe_frame(0, 0, 1, 3), true, 0xFC},
      {"single-stream lane", "1", probe_frame(0, 0, 1, 3), false, 0xFA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::env::ScopedVar probes("TAVRIC_WT_FRAME_CAPACITY_PROBE", c.probe_switch);
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      // Only marker 3 is booked, so the probe frame with sequence 4 finds no reservation.
      auto book = measuring_book({UnitId::marker(3)});
      Lane lane(book, c.multistream, /*epoch=*/0);
      if (c.late.count() != 0) co_await rt::sleep(c.late);
      // The whole length comes back even when the frame is sent nowhere, so the caller cannot take
      // a swallowed probe for a failed write.
      EXPECT_EQ((co_await lane.writer->write(c.frame)).value_or(0), c.frame.size());
      co_await settle();
      if (c.late.count() != 0) EXPECT_EQ(settled(*book, UnitId::marker(3)), (Settled{0, true}));
      const auto streams = lane.session->opened();
      EXPECT_EQ(streams.size(), c.stream_code ? 1u : 0u);
      if (streams.empty() || !c.stream_code) co_return;
      const Bytes d = streams[0]->data();
      EXPECT_EQ(d.at(0), *c.stream_code);
      EXPECT_TRUE(streams[0]->fin());
      if (*c.stream_code != 0xFE) co_return;
      const auto header = probe_header(0, 0, 3);
      EXPECT_EQ(Bytes(d.begin(), d.begin() + 14), Bytes(header.begin(), header.end()));
      EXPECT_EQ(Bytes(d.begin() + 14, d.end()), c.frame);
      // Below both the base lane's 0 and the enhancement lane's −10, so a probe ranks behind video
      // units.
      EXPECT_EQ(streams[0]->priority(), std::optional<std::int32_t>(-20));
      // The fake never acknowledged this stream, so the FIN alone completes the probe unit.
      EXPECT_EQ(settled(*book, UnitId::marker(3)), (Settled{1, false}));
      EXPECT_EQ(lane.writer->live_tasks(), 0u);  // a probe is no unit: no sequence number, no tombstone
    }(c));
  }
}

TEST(FrameStreamCapacity, ARunningProbeEndsAndAbandonsItsUnitWhenItsChanceHasGone) {
  struct Case {
    const char* name;
    bool stream_opens;  // the probe's stream opened, and its frame is stuck
    rt::Task<void> (*end_it)(Lane&, feedback::SessionFeedback&);
  };
  const Case cases[] = {
      {"its deadline passes before a stream opens", false,
       [](Lane&, feedback::SessionFeedback&) -> rt::Task<void> { co_await rt::sleep(std::chrono::milliseconds(300)); }},
      {"its deadline passes mid-write", true,
       [](Lane&, feedback::SessionFeedback&) -> rt::Task<void> { co_await rt::sleep(std::chrono::milliseconds(300)); }},
      {"the trial is withdrawn", true,
       [](Lane&, feedback::SessionFeedback& book) -> rt::Task<void> {
         book.capacity_plan().set_plan(std::nullopt);
         // The sleep gives the running probe time to notice the change; a bare settle is not
         // relied on here.
         co_await rt::sleep(std::chrono::milliseconds(20));
       }},
      {"the lanes changed under it", true,
       [](Lane&, feedback::SessionFeedback& book) -> rt::Task<void> {
         book.probe_topology().set_wt_capacity_base_only(false);
         co_await rt::sleep(std::chrono::milliseconds(20));
       }},
      {"the lane shuts down", true,
       [](Lane& l, feedback::SessionFeedback&) -> rt::Task<void> {
         EXPECT_TRUE((co_await l.writer->shutdown()).has_value());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::env::ScopedVar probes("TAVRIC_WT_FRAME_CAPACITY_PROBE", "1");
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](const Case& c) -> rt::Task<void> {
      auto book = measuring_book({UnitId::marker(3)});
      Lane lane(book, /*multistream=*/true, /*epoch=*/0);
      // Two ways to stall the probe: with writes held it has a stream to reset, and without credit
      // it never gets one, so the reset check at the end applies only to the first.
      if (c.stream_opens) {
        lane.session->hold_new_stream_writes(true);
      } else {
        lane.session->set_open_credit(0);
      }
      (void)co_await lane.writer->write(probe_frame(0, 0, 1, 3));
      co_await settle();
      EXPECT_TRUE(lane.writer->probe_running());
      co_await c.end_it(lane, *book);
      co_await settle();
      // The book already counts the unit as abandoned here, before the lane has taken in the
      // probe's end.
      EXPECT_EQ(settled(*book, UnitId::marker(3)), (Settled{0, true}));
      // The next write reaps the ended probe.
      (void)co_await lane.writer->write(frame(wire::KIND_DELTA, 1));
      EXPECT_FALSE(lane.writer->probe_running());
      const auto streams = lane.session->opened();
      if (c.stream_opens && !streams.empty()) {
        EXPECT_EQ(streams[0]->reset_code(), std::optional<std::uint64_t>(0));  // given up half-written
      }
    }(c));
  }
}

TEST(FrameStreamCapacity, TheNextProbeFrameWaitsUntilTheRunningProbeEnds) {
  platform::env::ScopedVar probes("TAVRIC_WT_FRAME_CAPACITY_PROBE", "1");
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    auto book = measuring_book({UnitId::marker(3), UnitId::marker(4)});
    Lane lane(book, /*multistream=*/true, /*epoch=*/0);
    lane.session->hold_new_stream_writes(true);
    (void)co_await lane.writer->write(probe_frame(0, 0, 1, 3));
    const Bytes second = probe_frame(0, 0, 1, 4);
    // Spawned because only one probe runs at a time: this write stays suspended until the first
    // probe ends, and the test has to go on to release it.
    auto waiting = rt::spawn(lane.writer->write(second));
    co_await settle();
    EXPECT_FALSE(waiting.is_finished());
    EXPECT_EQ(lane.session->opened().size(), 1u);

    // Only the first stream is released. Streams opened later still hold their writes, so the
    // second probe can open one but not complete.
    lane.session->opened().at(0)->hold_writes(false);  // the first probe goes out
    auto written = co_await std::move(waiting);
    EXPECT_EQ(written.value_or(0), second.size());
    // Marker 4 is booked under the same kind and would raise this count to 2, so 1 means that only
    // the first probe has completed.
    EXPECT_EQ(settled(*book, UnitId::marker(3)), (Settled{1, false}));
    co_await settle();
    // The second stream appears only after settling, because the write returns once the probe is
    // started, not once its stream is open.
    EXPECT_EQ(lane.session->opened().size(), 2u);
  }());
}

}  // namespace
}  // namespace tavric_host::carrier_web_wt
