/*
 * Drives send_marker from its gates to its result with a fake feedback book and a fake writer
 * under virtual time. Rig holds what one send touches: the book with a published plan, the writer,
 * the units taken from the source and the closed flag. The tests follow a marker through its
 * stages, from the media check and the reservation to the write race and then completion or
 * abandonment, and compare the book's record with the train's state. One test plays a whole window
 * with media mixed in, and the last checks the reservation arithmetic alone.
 */
#include "host/lanes/capacity_lane/marker_send.h"

#include <gtest/gtest.h>

#include "host/lanes/capacity_lane/testing/co_assert.h"
#include "host/lanes/capacity_lane/testing/fake_capacity_feedback.h"
#include "host/lanes/capacity_lane/testing/fake_lane_writer.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::capacity_lane {
namespace {

namespace rt = platform::runtime;
using std::chrono::milliseconds;

struct Rig {
  std::shared_ptr<testing::FakeCapacityFeedback> book = std::make_shared<testing::FakeCapacityFeedback>();
  std::shared_ptr<testing::FakeLaneWriter> writer = std::make_shared<testing::FakeLaneWriter>();
  std::vector<SourceResult> taken;
  bool closed = false;

  // Builds a lane whose train matches the published plan in trial id and rate; send_marker skips
  // the marker when either differs. The train starts now, so a send at the same instant has just
  // the 5 ms lead of budget to spend.
  CapacityLane lane(bool dc, bool frame, std::uint32_t rate) {
    book->publish(CapacityPlan{9, rate});
    CapacityLane cap(book, {0, 1}, dc, frame);
    cap.train.emplace(ProbeIdentity{0, 1, 4}, 9, rate, rt::now());
    return cap;
  }
  // The callback keeps a pointer to this Rig, so the Rig must outlive the send that holds it.
  TakeSource take() {
    return [this](SourceResult r) { taken.push_back(std::move(r)); };
  }
};

// Makes a media unit for the source. It hides the function of the same name that makes a marker's
// book key, which is why the tests call that one with its namespace.
video_au::BaseAu marker_unit(std::uint32_t fid) {
  video_au::BaseAu au;
  au.fid = fid;
  return au;
}

TEST(MarkerSend, WritesReservesCompletesAndNotes) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Rig rig;
    auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(4);
    auto cap = rig.lane(true, false, 8'000'000);
    auto r = co_await send_marker(cap, rig.writer, rx, rig.closed, rig.take(), TurnSnapshot());
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, MarkerSend::next_turn);
    // 5,000 bytes allowed at the start: one marker of the whole budget.
    EXPECT_EQ(rig.writer->written, 5'000u);
    EXPECT_EQ(rig.book->booked, std::vector<UnitKey>{capacity_lane::marker_unit(std::uint16_t{0})});
    EXPECT_EQ(rig.book->completed, std::vector<UnitKey>{capacity_lane::marker_unit(std::uint16_t{0})});
    // The count moves when the finished marker is noted, so the reservation above still used
    // sequence 0 and the next marker would use 1.
    EXPECT_EQ(cap.train->marker_count, 1u);
    EXPECT_EQ(cap.train->probe_framed_bytes, 5'000u);
  }());
}

TEST(MarkerSend, WaitingUnitGoesFirst) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Rig rig;
    auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(4);
    auto cap = rig.lane(true, false, 8'000'000);
    (void)tx.send(marker_unit(3));
    auto r = co_await send_marker(cap, rig.writer, rx, rig.closed, rig.take(), TurnSnapshot());
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, MarkerSend::next_turn);
    EXPECT_EQ(rig.taken.size(), 1u);
    EXPECT_EQ(rig.writer->written, 0u);
    // The source is checked before anything is reserved, so there is no booking to abandon when a
    // unit goes first.
    EXPECT_TRUE(rig.book->booked.empty());
  }());
}

TEST(MarkerSend, SingleStreamMarkerReserveBound) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    // The bound is inclusive: a total of 1,000,000 is still reserved, one byte more is refused.
    for (const std::uint64_t total : {1'000'000ull, 1'000'001ull}) {
      Rig rig;
      auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(4);
      auto cap = rig.lane(false, false, 100'000'000);
      // Moves the start back to make room for the media below. At 12,500 bytes per ms, 105 ms
      // allow 1,312,500 bytes; with 983,611 of media some 328,000 are left, so the 16 KiB cap sets
      // the marker's size. With a start of now, 62,500 bytes would be allowed and no marker would
      // go.
      cap.train->started_at = rt::now() - milliseconds(100);
      // The largest marker (16 KiB payload) plus the media it covers.
      cap.train->media_framed_bytes = total - (16ull * 1024 + 5);
      // Set by hand, not through add_media, which would fill the burst and hold the marker back
      // for a pacing gap.
      cap.train->uncovered_media_bytes = cap.train->media_framed_bytes;
      auto r = co_await send_marker(cap, rig.writer, rx, rig.closed, rig.take(), TurnSnapshot());
      CO_ASSERT_TRUE(r.has_value());
      if (total == 1'000'000) {
        EXPECT_EQ(rig.book->calls.back(), "complete_marker 0");
        EXPECT_FALSE(cap.train->stopped);
      } else {
        // The refusal comes before the write step starts, so the train is stopped with a reason
        // and no byte leaves.
        EXPECT_EQ(*r, MarkerSend::skipped);
        EXPECT_EQ(cap.train->stop_reason, "marker_reserve_failed");
        EXPECT_EQ(rig.writer->written, 0u);
      }
    }
  }());
}

TEST(MarkerSend, UnitDuringWritePreemptsOnlyFrameProbeLanes) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    for (const bool frame : {true, false}) {
      Rig rig;
      auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(4);
      rig.writer->gate = std::make_shared<rt::Notify>();
      auto cap = rig.lane(!frame, frame, 8'000'000);
      // Spawned because the test has to act while the send is waiting. It refers to the lane, the
      // receiver and the closed flag, so it is awaited before they leave scope.
      auto send = rt::spawn(send_marker(cap, rig.writer, rx, rig.closed, rig.take(), {}));
      // The send must get past its check for waiting units and into the write race before the unit
      // is sent; otherwise the unit would be taken first and no marker would be in flight.
      co_await rt::yield_now();
      co_await rt::yield_now();
      (void)tx.send(marker_unit(8));
      co_await rt::sleep(milliseconds(1));
      // On a frame-probe lane the send returns by itself and drops the held write; elsewhere it
      // races on until the write is let through.
      if (!frame) rig.writer->gate->notify_one();
      auto r = co_await send;
      CO_ASSERT_TRUE(r.has_value() && r->has_value());
      EXPECT_EQ(rig.taken.size(), 1u);
      if (frame) {
        EXPECT_EQ(cap.train->stop_reason, "frame_marker_preempted");
        // The marker was reserved before it was preempted, so its booking has to be given back.
        EXPECT_EQ(rig.book->abandoned, std::vector<UnitKey>{capacity_lane::marker_unit(std::uint16_t{0})});
      } else {
        EXPECT_FALSE(cap.train->stopped);
        EXPECT_EQ(cap.train->marker_count, 1u);  // the same write went on
      }
    }
  }());
}

// A single-stream train on a lane that also hands media: the markers fill
// the window's budget over its whole span, and the bytes they cover add up to
// what the lane sent from the first marker to the last, each medium byte
// once, so the window shows the rate the lane offered.
TEST(MarkerSend, SingleStreamMarkersCoverTheWindowsMediaOnce) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Rig rig;
    auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(4);
    constexpr std::uint32_t kRate = 3'000'000;
    auto cap = rig.lane(false, false, kRate);
    const rt::Instant start = cap.train->started_at;
    // Media at half the target, 30 pictures a second: each picture is larger
    // than a burst (10 ms at the target rate).
    constexpr std::uint64_t kMediaBytes = 6'250;
    // The first marker leaves at the start, ahead of any media, and opens the measured span.
    rt::Instant next_media = start + milliseconds(3);
    std::vector<rt::Instant> media_at;
    while (rt::now() < cap.train->deadline) {
      if (rt::now() >= next_media) {
        // Media is credited straight to the train and not sent through the source, so send_marker
        // meets an empty source and its turns go to markers. At 375 bytes per ms a burst is 3,750
        // bytes, so a picture of 6,250 ends it and a 5 ms gap follows.
        cap.train->add_media(kMediaBytes, rt::now());
        media_at.push_back(rt::now());
        next_media += std::chrono::microseconds(33'333);
      }
      auto r = co_await send_marker(cap, rig.writer, rx, rig.closed, rig.take(), TurnSnapshot());
      CO_ASSERT_TRUE(r.has_value());
      // A skip means no budget or a pacing gap; the sleep moves the virtual clock on so that the
      // loop can end.
      if (*r == MarkerSend::skipped) co_await rt::sleep(milliseconds(1));
    }
    const auto& m = rig.book->markers;
    CO_ASSERT_TRUE(m.size() >= 2);
    const auto span_us = std::chrono::duration_cast<std::chrono::microseconds>(m.back().completed - m.front().sent);
    EXPECT_GE(span_us, milliseconds(250));
    EXPECT_LE(span_us, milliseconds(300));
    std::uint64_t covered = 0;
    std::uint64_t sent = 0;
    // Starts at the second marker: what the first one covers was sent before the span began.
    for (std::size_t i = 1; i < m.size(); ++i) {
      covered += m[i].covered;
      sent += m[i].framed;
    }
    // Media handed at a marker's instant went before it.
    for (const rt::Instant at : media_at) {
      // Media handed at the first marker's own instant belongs to that marker, hence the strict
      // lower bound.
      if (at > m.front().sent && at <= m.back().sent) sent += kMediaBytes;
    }
    EXPECT_EQ(covered, sent);
    // Bytes times 8 bits times 1,000,000 microseconds: 105,000 bytes over 280,000 microseconds
    // show 3,000,000 bit/s. Markers without the media they cover would show about half of that.
    const double shown_bps = static_cast<double>(covered) * 8e6 / static_cast<double>(span_us.count());
    EXPECT_NEAR(shown_bps, kRate, kRate * 0.1);
  }());
}

TEST(MarkerSend, DeadlineAndWriteErrorEndTheForwarder) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    Rig rig;
    auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(4);
    rig.writer->gate = std::make_shared<rt::Notify>();
    rig.book->publish(CapacityPlan{9, 8'000'000});
    auto cap = rig.lane(false, false, 8'000'000);
    auto r = co_await send_marker(cap, rig.writer, rx, rig.closed, rig.take(), TurnSnapshot());
    CO_ASSERT_TRUE(!r.has_value());
    EXPECT_EQ(r.error().text, "sid 0: capacity marker partial write timeout");
    // A lane of this kind gives its reservation back by marker sequence; the data-channel lane
    // below does so by unit key.
    EXPECT_EQ(rig.book->calls.back(), "abandon_marker 0");

    Rig failing;
    failing.writer->fail = true;
    auto cap2 = failing.lane(true, false, 8'000'000);
    auto e = co_await send_marker(cap2, failing.writer, rx, failing.closed, failing.take(), TurnSnapshot());
    CO_ASSERT_TRUE(!e.has_value());
    EXPECT_EQ(e.error().text, "sid 0: capacity marker write failed: connection lost");
    EXPECT_EQ(failing.book->abandoned, std::vector<UnitKey>{capacity_lane::marker_unit(std::uint16_t{0})});
  }());
}

// A failed marker write keeps the writer's error kind beside its text, so the
// lane's end tells a viewer's close (at info) from a broken transport; a
// write that outlasts its 250 ms is a timeout.
TEST(MarkerSend, FailedWriteKeepsTheWritersKind) {
  using carrier::IoErrorKind;
  struct Case {
    const char* name;
    // A stalled write is held at a gate that is not opened; the other cases fail in the writer
    // itself.
    bool stalls;
    IoErrorKind writer_kind;
    IoErrorKind kind;
    const char* text;
  };
  // In the last row the writer's kind and the expected kind differ, because the deadline passes
  // before the writer reports anything and the timeout brings its own kind.
  const Case cases[] = {
      {"the viewer closed the session", false, IoErrorKind::closed_by_peer, IoErrorKind::closed_by_peer,
       "sid 0: capacity marker write failed: connection lost"},
      {"the stream broke under a live session", false, IoErrorKind::broken_pipe, IoErrorKind::broken_pipe,
       "sid 0: capacity marker write failed: connection lost"},
      {"an error of no known kind", false, IoErrorKind::other, IoErrorKind::other,
       "sid 0: capacity marker write failed: connection lost"},
      {"the write outlasts 250 ms", true, IoErrorKind::other, IoErrorKind::timed_out,
       "sid 0: capacity marker partial write timeout"},
  };
  auto runtime = rt::Runtime::virtual_time();
  // The closure is a temporary that lives until block_on returns, so its captured reference stays
  // valid across the coroutine's suspensions.
  runtime.block_on([&cases]() -> rt::Task<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(4);
      Rig rig;
      if (c.stalls) rig.writer->gate = std::make_shared<rt::Notify>();
      rig.writer->fail = !c.stalls;
      rig.writer->fail_kind = c.writer_kind;
      auto cap = rig.lane(true, false, 8'000'000);
      auto r = co_await send_marker(cap, rig.writer, rx, rig.closed, rig.take(), TurnSnapshot());
      CO_ASSERT_TRUE(!r.has_value());
      EXPECT_EQ(r.error().text, c.text);
      EXPECT_EQ(r.error().kind, c.kind);
      // Marker failures are built with this flag false, whatever the writer's error was.
      EXPECT_FALSE(r.error().media_write_retired);
    }
  }());
}

TEST(MarkerSend, MixedChromaReservesHeaderAndChunks) {
  // The probe header adds 14 bytes: 16,362 becomes 16,376, exactly one chunk, plus 8 makes 16,384.
  EXPECT_EQ(internal::mixed_reserved_bytes(16'362, false), 16'384u);
  // One byte more starts a second chunk: 16,377 plus twice 8 is 16,393.
  EXPECT_EQ(internal::mixed_reserved_bytes(16'363, false), 16'393u);
  // Frame-probe lanes pay for the header but not for chunks.
  EXPECT_EQ(internal::mixed_reserved_bytes(16'363, true), 16'377u);
}

}  // namespace
}  // namespace tavric_host::capacity_lane
