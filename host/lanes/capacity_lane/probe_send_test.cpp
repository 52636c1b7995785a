/*
 * Drives `send_probe` through whole trains on a virtual-time runtime, so instants and durations
 * can be compared exactly. Each case builds a fresh `ProbeRig` whose defaults pass every gate,
 * changes the conditions under test, then runs the train against a scripted feedback book and a
 * fake writer. The checks read three places: the returned result, the writer's flush and byte
 * counts, and the book's ordered call log. Together they cover when a train may begin, what bounds
 * its length, what cuts it short quietly, and which write outcomes become errors.
 */
#include "host/lanes/capacity_lane/probe_send.h"

#include <gtest/gtest.h>

#include "host/lanes/capacity_lane/testing/co_assert.h"
#include "host/lanes/capacity_lane/testing/fake_capacity_feedback.h"
#include "host/lanes/capacity_lane/testing/fake_lane_writer.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::capacity_lane {
namespace {

namespace rt = platform::runtime;
using std::chrono::milliseconds;

// An idle, synced single-stream lane whose last unit went out 2 s ago.
struct ProbeRig {
  // Shared with `cap`, which is built from the same pointer, so a test can change the book's
  // answers after the rig exists. It has to stay declared above `cap`, because members initialise
  // in declaration order.
  std::shared_ptr<testing::FakeCapacityFeedback> book = std::make_shared<testing::FakeCapacityFeedback>();
  // Each probe ends with one flush: the writer's flushes count the probes sent.
  std::shared_ptr<testing::FakeLaneWriter> writer = std::make_shared<testing::FakeLaneWriter>();
  std::shared_ptr<stream_supervisor::StopSignal> stop = stream_supervisor::StopSignal::create();
  CapacityLane cap{book, {0, 1}, false, false};
  // Units the train pulled from the source. It doubles as the lane's queue: once it holds
  // something, `queue_empty` answers false and the train's next `open` check ends it.
  std::vector<SourceResult> taken;
  // Bound by reference into `ProbeLane`, so it is both an input to the gate and the place where
  // the train reports a source that closed.
  bool closed = false;
  LaneFacts facts{.synced = true, .init_sent = true, .queue_empty = true, .closed = false};
  ProbeTurn turn;

  // Sets what the gate needs beyond the defaults. The fake book starts out not capable, the last
  // handoff must be at least 1 s back, both targets must be nonzero and the plan at most 1 s old.
  ProbeRig() {
    book->capable = true;
    const rt::Instant now = rt::now();
    cap.last_handoff_at = now - std::chrono::seconds(2);
    turn.send = true;
    turn.targets[0] = 1;
    turn.targets[1] = 1;
    turn.plan_at = now;
  }
  // The returned view holds references and a captured `this`, so the rig and `rx` must stay in
  // place and outlive the train.
  ProbeLane lane(SourceReceiver& rx) {
    return ProbeLane{rx, closed, [this](SourceResult r) { taken.push_back(std::move(r)); },
                     [this] { return taken.empty(); }, *stop};
  }
  // Matches on the start of the recorded text, so "reserve_probe" counts every sequence number:
  // "reserve_probe 0 755", "reserve_probe 1 755" and so on.
  std::size_t count(std::string_view prefix) const {
    return static_cast<std::size_t>(
        std::ranges::count_if(book->calls, [&](const std::string& c) { return c.starts_with(prefix); }));
  }
};

// Changes one condition per row. The age rows pin both boundaries: a plan exactly 1000 ms old
// still passes and 1001 ms does not, while a handoff 1000 ms ago is idle enough and 999 ms is not.
// The 1000 ms plan allows just one probe, since 15 ms later it is 1015 ms old and the train's own
// age check breaks the loop; hence the test asks for more than zero flushes, not for twenty.
TEST(ProbeSend, PreconditionsTable) {
  struct Case {
    const char* name;
    void (*tweak)(ProbeRig&);
    bool runs;
  };
  const Case cases[] = {
      {"all hold", [](ProbeRig&) {}, true},
      // Trains may repeat: an earlier diagnostic train does not bar the next.
      {"earlier train sent", [](ProbeRig& r) { r.cap.diag_probe_sent = true; }, true},
      {"capacity train active",
       [](ProbeRig& r) {
         // The gate looks only at whether `train` holds a value, so the numbers here do not affect
         // the outcome.
         r.cap.train.emplace(ProbeIdentity{0, 1, 4}, 9, 8'000'000, rt::now());
       },
       false},
      {"diagnostic train active", [](ProbeRig& r) { r.cap.diag_train_active = true; }, false},
      {"source closed", [](ProbeRig& r) { r.closed = true; }, false},
      {"not synced", [](ProbeRig& r) { r.facts.synced = false; }, false},
      {"no INIT yet", [](ProbeRig& r) { r.facts.init_sent = false; }, false},
      {"queue holds units", [](ProbeRig& r) { r.facts.queue_empty = false; }, false},
      {"hold", [](ProbeRig& r) { r.turn.turn.hold = true; }, false},
      {"carrier over", [](ProbeRig& r) { r.turn.turn.carrier_over = true; }, false},
      {"feedback stale", [](ProbeRig& r) { r.turn.turn.fb_stale = true; }, false},
      {"send flag unset", [](ProbeRig& r) { r.turn.send = false; }, false},
      {"process probe stop", [](ProbeRig& r) { r.turn.probe_stop = true; }, false},
      {"book not capable", [](ProbeRig& r) { r.book->capable = false; }, false},
      {"first target zero", [](ProbeRig& r) { r.turn.targets[0] = 0; }, false},
      {"second target zero", [](ProbeRig& r) { r.turn.targets[1] = 0; }, false},
      {"no plan instant", [](ProbeRig& r) { r.turn.plan_at.reset(); }, false},
      {"plan 1001 ms old", [](ProbeRig& r) { r.turn.plan_at = rt::now() - milliseconds(1001); }, false},
      {"plan 1000 ms old", [](ProbeRig& r) { r.turn.plan_at = rt::now() - milliseconds(1000); }, true},
      {"nothing handed yet", [](ProbeRig& r) { r.cap.last_handoff_at.reset(); }, false},
      {"handed 999 ms ago", [](ProbeRig& r) { r.cap.last_handoff_at = rt::now() - milliseconds(999); }, false},
      {"handed 1000 ms ago", [](ProbeRig& r) { r.cap.last_handoff_at = rt::now() - milliseconds(1000); }, true},
      {"book refuses the train", [](ProbeRig& r) { r.book->accept_diag = false; }, false},
  };
  auto runtime = rt::Runtime::virtual_time();
  // The coroutine reaches `cases` through the closure object, a temporary that lives until this
  // full expression ends. Calling it inside `block_on` keeps it alive for the whole run.
  runtime.block_on([&cases]() -> rt::Task<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ProbeRig rig;
      // `tx` is kept although nothing is sent: dropping the sender closes the source, and that
      // would end the train.
      auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(4);
      // Must come before the call below, because `facts` and `turn` are passed by value.
      c.tweak(rig);
      auto r = co_await send_probe(rig.cap, rig.writer, rig.lane(rx), rig.facts, rig.turn);
      CO_ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r == ProbeSend::ran, c.runs);
      EXPECT_EQ(rig.writer->flushes > 0, c.runs);
      // A refused train must leave this unset, as it schedules the request for receipts.
      EXPECT_EQ(rig.cap.wt_probe_due.has_value(), c.runs);
    }
  }());
}

// The 15 ms gap counts from the end of one write to the start of the next, so slow writes stretch
// the period and the window, not the probe count, ends the train.
TEST(ProbeSend, TrainEndsAtTwentyProbesOrThreeHundredMs) {
  struct Case {
    const char* name;
    rt::Duration write_time;
    std::size_t probes;
  };
  // Fast writes: 20 probes 15 ms apart fit in 285 ms. 10 ms writes: a probe
  // every 25 ms, the 12th starts at 275 ms and the 13th would start at 300 ms.
  const Case cases[] = {{"fast writes", rt::Duration::zero(), 20}, {"10 ms writes", milliseconds(10), 12}};
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([&cases]() -> rt::Task<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ProbeRig rig;
      rig.writer->delay = c.write_time;
      auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(4);
      const rt::Instant began = rt::now();
      auto r = co_await send_probe(rig.cap, rig.writer, rig.lane(rx), rig.facts, rig.turn);
      CO_ASSERT_TRUE(r.has_value() && *r == ProbeSend::ran);
      EXPECT_EQ(rig.writer->flushes, c.probes);
      EXPECT_EQ(rig.writer->written, c.probes * 755);  // 750-byte payload + 5-byte frame head
      EXPECT_EQ(rig.count("reserve_probe"), c.probes);
      EXPECT_EQ(rig.count("complete_probe"), c.probes);
      // Entry 0 is "begin_probe", so the first reservation is entry 1: sequence 0 with the framed
      // size, not the bare payload size.
      EXPECT_EQ(rig.book->calls[1], "reserve_probe 0 755");
      for (std::size_t i = 1; i < rig.writer->flushed_at.size(); ++i) {
        EXPECT_GE(rig.writer->flushed_at[i] - rig.writer->flushed_at[i - 1], milliseconds(15));
      }
      EXPECT_LE(rig.writer->flushed_at.back() - began, milliseconds(300));
      // Exact equality works because virtual time does not move between the train's end and this
      // line. The fast train ends at 285 ms; the slow one sleeps until 300 ms, finds the window
      // over and ends there.
      EXPECT_EQ(rig.cap.wt_probe_due, rt::now() + std::chrono::seconds(1));
      EXPECT_FALSE(rig.cap.diag_train_active);
      EXPECT_TRUE(rig.cap.diag_probe_sent);
    }
  }());
}

TEST(ProbeSend, MediaAndStopEndTheTrain) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    // A unit arriving between probes is taken and ends the train.
    {
      ProbeRig rig;
      auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(4);
      // Spawned rather than awaited, so the test can act while the train runs. It is awaited
      // before the block closes, since it refers to the rig and to `rx`.
      auto send = rt::spawn(send_probe(rig.cap, rig.writer, rig.lane(rx), rig.facts, rig.turn));
      co_await rt::sleep(milliseconds(40));  // probes at 0, 15 and 30 ms
      (void)tx.send(video_au::BaseAu{});
      auto r = co_await send;
      // Two layers: the outer value says the spawned task finished, the inner one that the train
      // returned no error.
      CO_ASSERT_TRUE(r.has_value() && r->has_value());
      EXPECT_EQ(rig.taken.size(), 1u);
      EXPECT_EQ(rig.writer->flushes, 3u);
      // A train cut short still schedules its receipts.
      EXPECT_TRUE(rig.cap.wt_probe_due.has_value());
    }
    // A unit arriving during a write is taken; the write goes on, and the
    // queued unit ends the train after it.
    {
      ProbeRig rig;
      rig.writer->delay = milliseconds(10);
      auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(4);
      auto send = rt::spawn(send_probe(rig.cap, rig.writer, rig.lane(rx), rig.facts, rig.turn));
      // Halfway through the first 10 ms write, so the unit arrives in the write race and not in
      // the wait between probes.
      co_await rt::sleep(milliseconds(5));
      (void)tx.send(video_au::BaseAu{});
      auto r = co_await send;
      CO_ASSERT_TRUE(r.has_value() && r->has_value());
      EXPECT_EQ(rig.taken.size(), 1u);
      EXPECT_EQ(rig.writer->flushes, 1u);
      EXPECT_EQ(rig.count("complete_probe"), 1u);
    }
    // The stop signal ends the train between probes.
    {
      ProbeRig rig;
      auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(4);
      auto send = rt::spawn(send_probe(rig.cap, rig.writer, rig.lane(rx), rig.facts, rig.turn));
      // Probes went out at 0 and 15 ms; the stop lands while the train waits for 30 ms.
      co_await rt::sleep(milliseconds(20));
      rig.stop->trigger();
      auto r = co_await send;
      CO_ASSERT_TRUE(r.has_value() && r->has_value());
      EXPECT_EQ(rig.writer->flushes, 2u);
      EXPECT_TRUE(rig.taken.empty());
    }
    // A source that closes during a write gives the probe back and ends the
    // train without an error.
    {
      ProbeRig rig;
      rig.writer->delay = milliseconds(10);
      auto channel = rt::broadcast::channel<video_au::BaseAu>(4);
      auto rx = std::move(channel.second);
      // Held in an optional so the sender can be destroyed mid-write.
      std::optional tx(std::move(channel.first));
      auto send = rt::spawn(send_probe(rig.cap, rig.writer, rig.lane(rx), rig.facts, rig.turn));
      co_await rt::sleep(milliseconds(5));
      tx.reset();
      auto r = co_await send;
      CO_ASSERT_TRUE(r.has_value() && r->has_value());
      EXPECT_TRUE(rig.closed);
      // The fake logs `abandon_wt_probe` under "abandon_marker", for diagnostic probes too.
      EXPECT_EQ(rig.book->calls.back(), "abandon_marker 0");
      EXPECT_EQ(rig.count("complete_probe"), 0u);
    }
  }());
}

// The refusal comes after `begin_wt_probe` succeeded, so the result is `ran` with receipts due,
// even though no byte was written.
TEST(ProbeSend, RefusedReservationEndsTheTrainQuietly) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    ProbeRig rig;
    rig.book->accept_units = false;
    auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(4);
    auto r = co_await send_probe(rig.cap, rig.writer, rig.lane(rx), rig.facts, rig.turn);
    CO_ASSERT_TRUE(r.has_value() && *r == ProbeSend::ran);
    EXPECT_EQ(rig.writer->written, 0u);
    EXPECT_TRUE(rig.cap.wt_probe_due.has_value());
  }());
}

// The first probe starts at 0 ms, so its bound is the earlier of 300 and 250 ms, and a 260 ms
// write misses it. That timeout kind is set by the train itself; in the other rows the writer's
// kind must come through unchanged.
TEST(ProbeSend, DeadlineAndWriteErrorEndTheForwarder) {
  using carrier::IoErrorKind;
  struct Case {
    const char* name;
    rt::Duration write_time;
    const char* error;
    bool fail;
    // The writer's kind, and the kind the probe's error keeps.
    IoErrorKind writer_kind = IoErrorKind::other;
    IoErrorKind kind = IoErrorKind::other;
  };
  const Case cases[] = {
      {"write outlasts 250 ms", milliseconds(260), "sid 0: diagnostic probe partial write timeout", false,
       IoErrorKind::other, IoErrorKind::timed_out},
      {"write fails", rt::Duration::zero(), "sid 0: diagnostic probe write failed: connection lost", true},
      {"the viewer closed the session", rt::Duration::zero(), "sid 0: diagnostic probe write failed: connection lost",
       true, IoErrorKind::closed_by_peer, IoErrorKind::closed_by_peer},
      {"the stream broke under a live session", rt::Duration::zero(),
       "sid 0: diagnostic probe write failed: connection lost", true, IoErrorKind::broken_pipe,
       IoErrorKind::broken_pipe},
  };
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([&cases]() -> rt::Task<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ProbeRig rig;
      rig.writer->delay = c.write_time;
      rig.writer->fail = c.fail;
      rig.writer->fail_kind = c.writer_kind;
      auto [tx, rx] = rt::broadcast::channel<video_au::BaseAu>(4);
      auto r = co_await send_probe(rig.cap, rig.writer, rig.lane(rx), rig.facts, rig.turn);
      CO_ASSERT_TRUE(!r.has_value());
      EXPECT_EQ(r.error().text, c.error);
      EXPECT_EQ(r.error().kind, c.kind);
      // The reservation is given back before the error returns, so it is the last call in the log.
      EXPECT_EQ(rig.book->calls.back(), "abandon_marker 0");
      EXPECT_FALSE(rig.cap.diag_train_active);
    }
  }());
}

}  // namespace
}  // namespace tavric_host::capacity_lane
