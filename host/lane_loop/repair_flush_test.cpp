/*
 * Runs the lane coroutine on a virtual-time runtime against a scripted repair and a rigged stream,
 * then checks how the lane ended and what reached the stream. One key unit is queued before the
 * lane starts, and the stop signal fires 100 virtual milliseconds later. A second test checks that
 * a handoff mark keeps its bytes pending in the ledger for as long as the mark lives.
 */
#include <gtest/gtest.h>

#include "host/feedback/ledger_cell.h"
#include "host/lane_loop/lane_loop.h"
#include "host/lane_loop/ledger_handoffs.h"
#include "host/lane_loop/testing/lane_rig.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::lane_loop {

// Built on the stream supervisor's lane primitives (stop signal, lane gate,
// lane close, kept tasks).
using namespace stream_supervisor;  // NOLINT(google-build-using-namespace)
namespace {

namespace rt = platform::runtime;
using testing::LaneRig;
using testing::synthetic_unit;

class FakeRepairWork final : public RepairWork {
 public:
  std::expected<void, std::string> stage(std::uint32_t fid, std::uint64_t, Instant, bool is_key) override {
    // Recorded before the refusal is applied, so a refused attempt shows up too; the first table
    // row relies on this when it expects {1, true}.
    staged.emplace_back(fid, is_key);
    if (refusal) return std::unexpected(*refusal);
    return {};
  }
  RepairSync sync(std::uint64_t, std::uint64_t) override { return {}; }
  void supersede() override { ++superseded; }
  // Each true answer uses up one count: with pending_left at 1 the first call returns true and
  // later ones false. The left-hand test keeps the count from going below zero.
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
    // How many times the fake's pending() answers true.
    int pending;
    std::optional<std::string> flush_failure;
    // Exact text the lane must fail with; none means it must end without an error.
    std::optional<std::string> error;
    int armed;
    bool key_written;
  };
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
    // The dereference unwraps the join result, so `end` is the lane's own Result.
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
    for (const auto& f : testing::parse_lane_stream(rig.stream->received).frames) key |= f.kind == wire::KIND_KEY;
    EXPECT_EQ(key, c.key_written);
    // Rows with a scripted flush failure leave the staged units unchecked; the others expect
    // exactly one stage call, for the key with fid 1.
    if (!c.flush_failure) {
      EXPECT_EQ(work->staged, (std::vector<std::pair<std::uint32_t, bool>>{{1, true}}));
    }
  }
}

TEST(LaneHandoffs, EachWriteMarksItsBytesPendingUntilItSettles) {
  auto ledger = std::make_shared<feedback::LedgerCell>();
  auto marks = ledger_handoffs(ledger);
  {
    PendingMark mark = marks->begin(9, wire::KIND_KEY, 317, 1000);
    // Declared after the mark and so destroyed before it: the ledger lock is released by the time
    // the mark settles at the end of the scope.
    auto locked = ledger->lock();
    ASSERT_TRUE(locked.ledger.pending());
    EXPECT_EQ(locked.ledger.pending()->token, mark.token);
    EXPECT_EQ(locked.ledger.pending()->framed_bytes, 317u);
  }
  EXPECT_FALSE(ledger->lock().ledger.pending());
}

}  // namespace
}  // namespace tavric_host::lane_loop
