/*
 * Runs whole lanes in virtual time over an in-memory stream and checks how repair work decides the
 * way they end. A scripted repair double reaches the lane through its `LaneRepair`; the first test
 * joins the lane and then compares the double's counters and the frames the stream received. The
 * second holds a repair flush open across a stop and measures how long the lane takes to end. The
 * last needs no lane: it checks that a ledger mark lives exactly as long as its owner.
 */
#include <gtest/gtest.h>

#include "host/lanes/lane_loop/lane_loop.h"
#include "host/lanes/lane_loop/ledger_handoffs.h"
#include "host/lanes/lane_loop/testing/lane_rig.h"
#include "host/lanes/stream_supervisor/forwarder_set.h"
#include "host/viewer_feedback/feedback/ledger_cell.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::lane_loop {

// Built on the stream supervisor's lane primitives (stop signal, lane gate,
// lane close, kept tasks).
using namespace stream_supervisor;  // NOLINT(google-build-using-namespace)
namespace {

namespace rt = platform::runtime;
using testing::LaneRig;
using testing::synthetic_unit;

// A repair double set up through its public fields: `refusal` makes staging fail, `pending_left`
// says how often repair is reported as waiting, and the rest record what the lane did.
class FakeRepairWork final : public RepairWork {
 public:
  std::expected<void, std::string> stage(std::uint32_t fid, std::uint64_t, Instant, bool is_key) override {
    // Recorded before the refusal is looked at, so a refused unit still shows up in `staged`.
    staged.emplace_back(fid, is_key);
    if (refusal) return std::unexpected(*refusal);
    return {};
  }
  RepairSync sync(std::uint64_t, std::uint64_t) override { return {}; }
  void supersede() override { ++superseded; }
  // Each true answer uses up one count: with `pending_left` at 1 the first call says true and
  // later ones false. The first test keeps the count from going below zero.
  bool pending() override { return pending_left > 0 && pending_left-- > 0; }
  void arm() override { ++armed; }
  bool outage_pending() override { return false; }
  rt::Task<void> notified() override { co_await rt::Sleep(std::nullopt); }
  void set_admission(lane_state::RepairAdmission a) override { admission = std::move(a); }
  void set_key_refused(lane_state::KeyRefusal r) override { refused = std::move(r); }

  std::optional<std::string> refusal;
  int pending_left = 0;
  int armed = 0;
  int superseded = 0;
  std::vector<std::pair<std::uint32_t, bool>> staged;
  lane_state::RepairAdmission admission;
  lane_state::KeyRefusal refused;
};

TEST(LaneRepair, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> refusal;
    int pending;
    std::optional<std::string> flush_failure;
    std::optional<std::string> error;
    int armed;
    bool key_written;
  };
  // The lane puts "repair stage: " before a refusal but passes a flush failure on unchanged.
  // `armed` is 0 where staging is refused and 1 where a single pending answer was given, even if
  // the flush then fails.
  const Case cases[] = {
      {"a refused stage ends the lane", "repair queue full", 0, std::nullopt, "repair stage: repair queue full", 0,
       false},
      {"pending repair drains before the media", std::nullopt, 1, std::nullopt, std::nullopt, 1, true},
      {"a failed repair flush ends the lane", std::nullopt, 1, "stream reset", "stream reset", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = rt::Runtime::virtual_time();
    LaneRig rig;
    rig.stream->fail_flush = c.flush_failure;
    auto work = std::make_shared<FakeRepairWork>();
    work->refusal = c.refusal;
    work->pending_left = c.pending;
    auto in = rig.inputs();
    auto handle = std::make_shared<lane_queue::testing::FakeRepair>();
    handle->ident.src_gen = 1;  // the units' source generation
    in.repair = LaneRepair{handle, work};
    in.switches.data_channel = true;
    (void)rig.tx->send(synthetic_unit(wire::KIND_KEY, 1, 300));
    auto lane = runtime.spawn(run_lane(std::move(in)));
    runtime.block_on([](LaneRig& r) -> rt::Task<void> {
      co_await rt::sleep(std::chrono::milliseconds(100));
      r.stop->trigger();
    }(rig));
    // The dereference unwraps the join result, leaving the lane's own success or error in `end`.
    auto end = *runtime.block_on(
        [](rt::JoinHandle<Result> h) -> rt::Task<rt::JoinResult<Result>> { co_return co_await h; }(std::move(lane)));
    if (c.error) {
      ASSERT_FALSE(end.has_value());
      EXPECT_EQ(end.error().text, *c.error);
    } else {
      EXPECT_TRUE(end.has_value());
    }
    EXPECT_EQ(work->armed, c.armed);
    // Both hooks are installed on a lane with repair.
    EXPECT_TRUE(work->admission);
    EXPECT_TRUE(work->refused);
    rig.stream->drain(SIZE_MAX);
    bool key = false;
    // One key frame anywhere in the stream is enough.
    for (const auto& f : testing::parse_lane_stream(rig.stream->received).frames) key |= f.kind == wire::KIND_KEY;
    EXPECT_EQ(key, c.key_written);
    // Exactly one stage is expected, for unit 1 as a key, whether it was accepted or refused; the
    // failed-flush case leaves this open.
    if (!c.flush_failure) {
      EXPECT_EQ(work->staged, (std::vector<std::pair<std::uint32_t, bool>>{{1, true}}));
    }
  }
}

// A repair flush that never completes (a data channel whose peer went
// silent) when the stop comes: the flush gets the grace a stopped write
// gets, then the lane ends without closing behind it, inside its owner's
// teardown bound; a flush that completes in the grace lets the lane close.
TEST(LaneRepair, AStopDuringARepairFlushEndsTheLaneWithinItsOwnersTeardownBound) {
  struct Case {
    const char* name;
    bool flush_completes;  // 100 ms after the stop
    std::optional<std::string> error;
    rt::Duration lane_end;  // after the stop
  };
  const Case cases[] = {
      {"a flush that never completes is given up at the grace", false,
       "sid 0: stopped while a repair flush was still under way — its lane is dropped unfinished", kStoppedWriteGrace},
      {"a flush that completes in the grace closes the lane", true, std::nullopt, std::chrono::milliseconds(100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = rt::Runtime::virtual_time();
    LaneRig rig;
    rig.stream->wedge_flush = true;
    auto work = std::make_shared<FakeRepairWork>();
    // Enough true answers to keep repair pending for the whole run, so the stop finds the lane in
    // a flush.
    work->pending_left = 1'000'000;
    auto in = rig.inputs();
    auto handle = std::make_shared<lane_queue::testing::FakeRepair>();
    handle->ident.src_gen = 1;
    in.repair = LaneRepair{handle, work};
    in.switches.data_channel = true;
    auto lane = runtime.spawn(run_lane(std::move(in)));
    const rt::Duration ended =
        runtime.block_on([](LaneRig& r, Case c, rt::JoinHandle<Result> h) -> rt::Task<rt::Duration> {
          // Gives the lane time to enter the wedged flush before the stop.
          co_await rt::sleep(std::chrono::milliseconds(100));
          const rt::Instant stopped = rt::now();
          r.stop->trigger();
          if (c.flush_completes) {
            co_await rt::sleep(std::chrono::milliseconds(100));
            // The flag is cleared before the waiters are woken, so a waiter that checks it again
            // finds the flush free to finish.
            r.stream->wedge_flush = false;
            r.stream->room.notify_waiters();
          }
          // Bounds the wait, so a lane that hangs fails the expectation below instead of blocking
          // the test.
          auto end = co_await rt::timeout(std::chrono::seconds(30), h);
          const rt::Duration took = rt::now() - stopped;
          EXPECT_TRUE(end.has_value()) << "the lane did not end";
          if (end && *end) {
            const Result& r2 = **end;
            // Success is mapped to no error text, so one comparison serves both cases.
            EXPECT_EQ(r2.has_value() ? std::nullopt : std::optional(r2.error().text), c.error);
          }
          co_return took;
        }(rig, c, std::move(lane)));
    // In the completing case the flush is released 100 ms after the stop and the limit is also 100
    // ms, so closing may add no virtual time.
    EXPECT_LE(ended, c.lane_end);
    // Also ties the constants together: a write grace raised to the owner's stop bound would fail
    // here.
    EXPECT_LT(ended, ForwarderSet::kStopBound);
  }
}

TEST(LaneHandoffs, EachWriteMarksItsBytesPendingUntilItSettles) {
  auto ledger = std::make_shared<feedback::LedgerCell>();
  auto marks = ledger_handoffs(ledger);
  {
    PendingMark mark = marks->begin(9, wire::KIND_KEY, 317, 1000);
    // Declared after `mark` and so destroyed before it: the ledger is no longer held here when the
    // mark settles at the end of the block.
    auto locked = ledger->lock();
    ASSERT_TRUE(locked.ledger.pending());
    EXPECT_EQ(locked.ledger.pending()->token, mark.token);
    EXPECT_EQ(locked.ledger.pending()->framed_bytes, 317u);
  }
  // Leaving the block was enough to clear the entry.
  EXPECT_FALSE(ledger->lock().ledger.pending());
}

}  // namespace
}  // namespace tavric_host::lane_loop
