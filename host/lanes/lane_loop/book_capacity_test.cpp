// The capacity lane's port over the session's real book.
#include "host/lanes/lane_loop/book_capacity.h"

#include <gtest/gtest.h>

#include "host/lanes/lane_loop/testing/lane_rig.h"
#include "host/viewer_feedback/feedback/probe_budget.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/wt_probe_diag/wt_probe_diag.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::lane_loop {

// Built on the stream supervisor's lane primitives (stop signal, lane gate,
// lane close, kept tasks).
using namespace stream_supervisor;  // NOLINT(google-build-using-namespace)
namespace {

namespace rt = platform::runtime;
using testing::LaneRig;
using testing::parse_lane_stream;
using testing::synthetic_unit;

constexpr std::uint64_t kPlanTrial = 11;
constexpr std::uint32_t kPlanRate = 4'000'000;

// A book whose primary lane (stream 0 at epoch 1) may run a single-lane
// capacity train now.
std::shared_ptr<feedback::SessionFeedback> train_ready_book() {
  auto book = feedback::SessionFeedback::create();
  book->claim_lane(0, 1);
  book->probe_topology().set_wt_probe_capable(true);
  book->probe_topology().set_wt_capacity_base_only(true);
  book->audio_off = true;
  book->video_permission().attach([](std::uint32_t, std::uint32_t) { return true; });
  book->capacity_plan().set_plan(feedback::CapacityPlan{kPlanTrial, kPlanRate});
  return book;
}

// The viewer acknowledges what the stream's reader received and has decoded
// it: the train gate's counters are both set.
class DecodingLedger final : public testing::StreamLedger {
 public:
  using StreamLedger::StreamLedger;
  lane_queue::LaneView lane_view(std::uint64_t now_us) override {
    lane_queue::LaneView v = StreamLedger::lane_view(now_us);
    if (v.rfid) {
      v.window_values[0] = 1;
      v.window_values[1] = *v.rfid;
      v.gate_counters[0] = *v.rfid;
      v.gate_counters[1] = 1;
    }
    return v;
  }
};

// Runs a stream-0 lane (epoch 1) over the book's capacity port to a
// decoding viewer whose reader takes 1 MiB a millisecond, until `drive`
// (given the rig and the book) has run and stopped it; the lane's end.
template <typename Drive>
rt::JoinResult<Result> run_book_lane(rt::Runtime& runtime, LaneRig& rig,
                                     const std::shared_ptr<feedback::SessionFeedback>& book, Drive drive) {
  auto in = rig.inputs();
  in.id = {0, 1};
  in.ledger = std::make_shared<DecodingLedger>(rig.stream);
  in.capacity_feedback = std::make_shared<BookCapacity>(book);
  auto lane = runtime.spawn(run_lane(std::move(in)));
  auto reader = runtime.spawn(testing::throttled_reader(rig.stream, 1 << 20, std::chrono::milliseconds(1)));
  runtime.block_on(drive(rig, book));
  auto end = runtime.block_on(
      [](rt::JoinHandle<Result> h) -> rt::Task<rt::JoinResult<Result>> { co_return co_await h; }(std::move(lane)));
  rig.stream->shut_down = true;
  runtime.block_on([](rt::JoinHandle<void> h) -> rt::Task<void> { (void)co_await h; }(std::move(reader)));
  return end;
}

TEST(BookCapacity, UnitKeysKeepTheirKind) {
  struct Case {
    capacity_lane::UnitKey key;
    dc_capacity::UnitId unit;
  };
  const Case cases[] = {
      {capacity_lane::media_unit(2), dc_capacity::UnitId::media(2)},
      {capacity_lane::marker_unit(0), dc_capacity::UnitId::marker(0)},
      {capacity_lane::media_unit(0xFFFF'FFFF), dc_capacity::UnitId::media(0xFFFF'FFFF)},
      {capacity_lane::marker_unit(0xFFFF), dc_capacity::UnitId::marker(0xFFFF)},
      // A frame id that equals a marker's old 32-bit key stays a frame.
      {capacity_lane::media_unit(3 * 65536 + 2), dc_capacity::UnitId::media(3 * 65536 + 2)},
  };
  for (const Case& c : cases) EXPECT_EQ(BookCapacity::unit_id(c.key), c.unit) << c.key;
}

// A stream-0 lane on the book: after its key is acknowledged it runs a
// capacity train whose markers land in the book's receipts, settles the
// reservation, and a second later finishes into the book's outcome queue.
// The viewer sent no receipts, so the train's units block the next one.
TEST(BookCapacity, ALanesCapacityTrainLandsInTheBook) {
  auto runtime = rt::Runtime::virtual_time();
  const auto book = train_ready_book();
  LaneRig rig;
  auto end = run_book_lane(
      runtime, rig, book, [](LaneRig& r, const std::shared_ptr<feedback::SessionFeedback>& b) -> rt::Task<void> {
        (void)r.tx->send(synthetic_unit(wire::KIND_KEY, 1, 6'000));
        // Wait, in virtual time, until the train has run, ended and its outcome
        // was asked for (the train lasts 300 ms, the outcome a second later).
        for (int i = 0; i < 400 && b->capacity_outcomes().take().empty() && !b->probe_budget().wt_capacity_blocked();
             ++i) {
          co_await rt::sleep(std::chrono::milliseconds(10));
        }
        r.stop->trigger();
      });
  ASSERT_TRUE(end.has_value());
  ASSERT_TRUE(end->has_value()) << (*end).error().text;

  const auto seen = parse_lane_stream(rig.stream->received);
  ASSERT_FALSE(seen.malformed);
  std::size_t markers = 0;
  for (const auto& f : seen.frames) markers += f.kind == wire::KIND_PROBE ? 1 : 0;
  EXPECT_GT(markers, 0u) << "the train's markers went out on the lane";

  // The train's units were the book's: none was receipted, so the finished
  // train blocks the next reservation, naming the lane's last received frame.
  EXPECT_TRUE(book->probe_budget().wt_capacity_blocked());
  const auto block = book->probe_budget().with_wt_capacity_budget([](auto& budget) { return budget.blocked(); });
  ASSERT_TRUE(block.has_value());
  ASSERT_TRUE(block->missing.has_value());
  EXPECT_EQ(block->missing->size(), markers);
  EXPECT_EQ(block->key.sid, 0u);
  EXPECT_EQ(block->key.epoch, 1u);
  EXPECT_TRUE(block->acked_present);
  EXPECT_EQ(block->acked_fid, 1u);
  // The reservation was settled, and the receipts are empty again.
  EXPECT_EQ(book->probe_budget().with_wt_capacity_budget([](auto& budget) { return budget.reservation(); }),
            std::nullopt);
  EXPECT_EQ(book->with_wt_probe([](auto& r) { return r.state(); }), wt_probe_diag::ProbeReceipts::State::Idle);
  EXPECT_FALSE(book->wt_trains().reserve_wt_capacity(kPlanTrial, kPlanRate, rt::Instant{}));
}

// Recorded at a 2 Mbit/s cap: the data-channel explicit probe 1 (trial 3,
// 1,500,000 bit/s) ended with 34,174 of its 65,651 bytes receipted, and its
// finish blocked the capacity budget at the lane's acknowledged frame. No late
// receipt came, so only the viewer's acknowledgements moving past that frame
// lift the block: the lane hands them to the book on every pass. Without that,
// no probe ever started again in the session, under the cap or after it.
TEST(BookCapacity, AProbeThatLostReceiptsBlocksOnlyUntilTheViewerAcknowledgesPastIt) {
  struct Case {
    const char* what;
    std::uint32_t blocked_at;  // the acknowledged frame the finish recorded
    bool lifted;
  };
  const Case cases[] = {
      {"the viewer acknowledges frames after the block's", 1, true},
      {"the viewer never acknowledges past the block's frame", 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto runtime = rt::Runtime::virtual_time();
    auto book = feedback::SessionFeedback::create();
    book->claim_lane(0, 1);
    book->video_permission().attach([](std::uint32_t, std::uint32_t) { return true; });
    const dc_capacity::ProbeKey probe{0, 1, 1};
    book->probe_budget().set_missing_units(
        feedback::MissingUnits{probe, {dc_capacity::UnitId::marker(7), dc_capacity::UnitId::marker(8)}});
    book->probe_budget().block_wt_capacity(wt_probe_diag::ProbeKey{0, 1, 1}, true, c.blocked_at, {});
    ASSERT_TRUE(book->probe_budget().wt_capacity_blocked());

    LaneRig rig;
    auto end = run_book_lane(runtime, rig, book,
                             [](LaneRig& r, const std::shared_ptr<feedback::SessionFeedback>& b) -> rt::Task<void> {
                               const auto received = [&r](std::uint32_t fid) {
                                 for (const auto& f : parse_lane_stream(r.stream->received).frames) {
                                   if (f.fid == fid) return true;
                                 }
                                 return false;
                               };
                               // Each unit's pass reads the view the units before it left.
                               (void)r.tx->send(synthetic_unit(wire::KIND_KEY, 1, 6'000));
                               for (std::uint32_t fid = 2; fid <= 4; ++fid) {
                                 for (int i = 0; i < 100 && !received(fid - 1); ++i)
                                   co_await rt::sleep(std::chrono::milliseconds(10));
                                 (void)r.tx->send(synthetic_unit(wire::KIND_DELTA, fid, 1'500));
                               }
                               for (int i = 0; i < 100 && !received(4); ++i)
                                 co_await rt::sleep(std::chrono::milliseconds(10));
                               for (int i = 0; i < 50 && b->probe_budget().wt_capacity_blocked(); ++i) {
                                 co_await rt::sleep(std::chrono::milliseconds(10));
                               }
                               r.stop->trigger();
                             });
    ASSERT_TRUE(end.has_value());
    ASSERT_TRUE(end->has_value()) << (*end).error().text;

    EXPECT_EQ(book->probe_budget().wt_capacity_blocked(), !c.lifted);
    EXPECT_EQ(book->probe_budget().missing_units().has_value(), !c.lifted);
    // The next probe's reservation is what the block held back.
    EXPECT_EQ(book->probe_budget().reserve_wt_capacity(kPlanTrial, kPlanRate, rt::Instant{}), c.lifted);
  }
}

TEST(BookCapacity, DiagnosticReceiptsComeFromTheBook) {
  auto runtime = rt::Runtime::virtual_time();
  const auto book = train_ready_book();
  BookCapacity port(book);
  runtime.block_on([](BookCapacity& p, feedback::SessionFeedback& b) -> rt::Task<void> {
    EXPECT_EQ(p.finish_wt_probe(), std::nullopt);
    EXPECT_TRUE(p.begin_wt_probe(0, 1));
    EXPECT_TRUE(p.reserve_wt_probe(0, 1, 0, 755));
    EXPECT_TRUE(p.reserve_wt_probe(0, 1, 1, 755));
    EXPECT_FALSE(p.reserve_wt_probe(0, 2, 2, 755)) << "another epoch";
    p.complete_wt_probe(0, 1, 0);
    p.complete_wt_probe(0, 1, 1);
    b.with_wt_probe([&](auto& r) { return r.receipt({0, 1, 1}, 0, 500, rt::now()); });
    const auto receipts = p.finish_wt_probe();
    EXPECT_TRUE(receipts.has_value());
    if (!receipts) co_return;
    EXPECT_EQ(receipts->probe, (capacity_lane::ProbeIdentity{0, 1, 1}));
    EXPECT_EQ(receipts->sent_units, 2u);
    EXPECT_EQ(receipts->received_units, 1u);
    EXPECT_EQ(receipts->sent_bytes, 1'510u);
    EXPECT_EQ(receipts->received_bytes, 755u);
    EXPECT_EQ(receipts->missing_units, (std::vector<std::uint32_t>{1}));
    EXPECT_FALSE(p.begin_wt_probe(0, 1)) << "one diagnostic train a session";
    co_return;
  }(port, *book));
}

}  // namespace
}  // namespace tavric_host::lane_loop
