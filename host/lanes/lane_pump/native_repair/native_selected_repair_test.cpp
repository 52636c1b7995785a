/*
 * Drives selected_repair on virtual time with a lease that records each repair instead of sending
 * it. Rig pushes one original into a real history, with a send book and RTX slot the tests can
 * alter afterwards. The tests read the recorded deadline and wire size, and call the recorded
 * predicate themselves to play the pacer's part. Rig::setup has to run first, because it binds the
 * slot and fills `writes`.
 */
#include "host/lanes/lane_pump/native_repair/native_selected_repair.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::native_selected_repair {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using native_repair_history::LeaseRepair;
using native_repair_history::OwnedLease;
using native_repair_history::RepairRetired;
using native_repair_history::RepairWritten;

constexpr std::uint32_t kMediaSsrc = 0x1111, kRtxSsrc = 0x2222;

// Gives an empty string on success, so comparing it with an expected message also fails when the
// call unexpectedly succeeds.
template <class R>
std::string error_of(const R& r) {
  return r ? std::string() : std::string(r.error());
}

// Serves as an identity for the binding comparison; the recording lease never calls its write.
class NullWriter final : public platform::webrtc::media::RtpWriter {
 public:
  rt::Task<platform::webrtc::Result<std::size_t>> write(rtp::Packet packet) override {
    co_return packet.marshal_size();
  }
};

// Converts instants to microseconds since the clock's epoch and keeps what
// it was asked to write.
class RecordingLease final : public OwnedLease {
 public:
  explicit RecordingLease(std::uint16_t seq) : seq_(seq) {}
  std::uint32_t ssrc() const override { return kMediaSsrc; }
  std::uint16_t sequence() const override { return seq_; }
  std::uint32_t timestamp() const override { return 3000; }
  rt::Task<std::expected<void, std::string>> retire(bool) override { co_return std::expected<void, std::string>{}; }
  void abandon(std::string) override {}
  std::expected<std::int64_t, std::string> deadline(Instant at) const override {
    return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
  }
  // Stores the repair without asking still_valid, which leaves the test free to change something
  // first and ask later.
  rt::Task<std::expected<native_repair_history::RepairVerdict, std::string>> write_repair(LeaseRepair r) override {
    writes->push_back(std::move(r));
    co_return RepairWritten{.bytes = 1};
  }
  // Shared so that the rig can still read the records after the lease itself has moved into the
  // history.
  std::shared_ptr<std::vector<LeaseRepair>> writes = std::make_shared<std::vector<LeaseRepair>>();

 private:
  std::uint16_t seq_;
};

rtp::Packet original(std::uint16_t seq) {
  rtp::Packet p;
  p.header = {.payload_type = 112, .sequence_number = seq, .timestamp = 3000, .ssrc = kMediaSsrc};
  p.payload = rtp::share(rtp::Bytes(1000, 0x5A));
  return p;
}

// The lambdas from inputs() read `overheads` and `game` through this object, so a change made
// after selection is seen by a predicate already recorded. The rig must therefore outlive those
// predicates.
struct Rig {
  std::shared_ptr<NullWriter> writer = std::make_shared<NullWriter>();
  std::shared_ptr<native_rtp_feedback::RtxSlot> slot = std::make_shared<native_rtp_feedback::RtxSlot>();
  std::shared_ptr<native_rtp_feedback::SendBookCell> book = std::make_shared<native_rtp_feedback::SendBookCell>();
  NativeRepairHistory history{true, nullptr, std::nullopt};
  std::shared_ptr<std::vector<LeaseRepair>> writes;
  // Only the third count, 28, adds to the wire size here; the 12 in front is not charged.
  Overheads overheads{{12, 0, 28, 0}};
  bool game = false;

  native_rtp_feedback::RtxWriter binding() const {
    return {.writer = writer, .ssrc = kRtxSsrc, .media_ssrc = kMediaSsrc, .payload_type = 113};
  }
  // RTT 200 ms: a repair bound of 1 s.
  rt::Task<void> setup(std::uint16_t seq, Instant written_at) {
    // Without a bound slot the history is not eligible and every repair would be refused.
    slot->set(binding());
    {
      auto locked = book->lock();
      // Names a route at the start, so that switching to another one later changes the generation
      // the predicate compares.
      locked.book.repair_rtt.selected_route("route-a", rt::now());
      locked.book.repair_rtt.sample(rt::now(), rt::now() - 200ms);
    }
    auto lease = std::make_unique<RecordingLease>(seq);
    // Taken before the move below, after which `lease` is null.
    writes = lease->writes;
    auto pushed = co_await history.push_written_owned(original(seq), written_at, std::move(lease));
    EXPECT_TRUE(pushed);
  }
  // The packet keeps sequence number 0 whatever original is being repaired; selected_repair looks
  // up the original by its `seq` argument, not by this header.
  SelectedRepair inputs() {
    rtp::Packet rtx = original(0);
    rtx.header.ssrc = kRtxSsrc;
    return {.rtx = rtx,
            .binding = binding(),
            .send_book = book,
            .rtx_slot = slot,
            .overheads = [this](const native_rtp_feedback::SendBook&) { return overheads; },
            .game_mode = [this] { return game; },
            .clock = [] { return rt::now(); }};
  }
};

// The same conversion as RecordingLease::deadline, so the two values can be compared exactly.
std::int64_t us_of(Instant at) {
  return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

// Each step breaks one precondition and leaves the earlier ones intact, so the message shows which
// check answered. Game mode and an empty slot share one message because both go into the same
// eligibility question. The last line confirms that no refusal reached the lease.
TEST(SelectedRepair, RefusesWithoutEligibleHistoryOwnershipOrTheParentsOriginal) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    co_await rt::sleep(5s);
    Rig rig;
    co_await rig.setup(40, rt::now());
    rig.game = true;
    auto r = co_await selected_repair(rig.history, 40, rig.inputs());
    EXPECT_EQ(error_of(r), "selected repair requires eligible Desktop history");
    rig.game = false;
    // Only 40 was pushed, so 41 has no lease.
    r = co_await selected_repair(rig.history, 41, rig.inputs());
    EXPECT_EQ(error_of(r), "selected repair lacks original ownership");
    auto other = rig.inputs();
    other.binding.media_ssrc = 0x9999;
    r = co_await selected_repair(rig.history, 40, std::move(other));
    EXPECT_EQ(error_of(r), "repair binding/parent SSRC mismatch");
    rig.slot->clear();
    r = co_await selected_repair(rig.history, 40, rig.inputs());
    EXPECT_EQ(error_of(r), "selected repair requires eligible Desktop history");
    EXPECT_TRUE(rig.writes->empty());
  }());
}

TEST(SelectedRepair, DeadlineIsTheWriteInstantPlusTheBoundShortenedByCutoffAndCaller) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    co_await rt::sleep(5s);
    Rig rig;
    // Written 900 ms ago under a 1 s bound, which leaves 100 ms.
    co_await rig.setup(40, rt::now() - 900ms);
    auto r = co_await selected_repair(rig.history, 40, rig.inputs());
    EXPECT_TRUE(r && std::holds_alternative<RepairWritten>(*r));
    EXPECT_EQ(rig.writes->size(), 1u);
    if (rig.writes->empty()) co_return;
    EXPECT_EQ(rig.writes->back().deadline_us, us_of(rt::now() + 100ms));
    EXPECT_EQ(rig.writes->back().wire_size, rig.inputs().rtx.marshal_size() + 28 + 8);
    auto in = rig.inputs();
    in.completion_cutoff = rt::now() + 50ms;
    co_await selected_repair(rig.history, 40, std::move(in));
    EXPECT_EQ(rig.writes->back().deadline_us, us_of(rt::now() + 50ms));
    in = rig.inputs();
    in.completion_cutoff = rt::now() + 50ms;
    // The cutoff is still set at 50 ms, so this shows that the earliest of the three limits wins.
    in.caller_deadline = rt::now() + 20ms;
    co_await selected_repair(rig.history, 40, std::move(in));
    EXPECT_EQ(rig.writes->back().deadline_us, us_of(rt::now() + 20ms));
  }());
}

// Written 1100 ms ago under a 1 s bound, so the deadline passed 100 ms before the call. The result
// holds a value, RepairRetired, and the lease is never asked.
TEST(SelectedRepair, ALateRepairWritesNothingAndIsNoError) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    co_await rt::sleep(5s);
    Rig rig;
    co_await rig.setup(40, rt::now() - 1100ms);
    auto r = co_await selected_repair(rig.history, 40, rig.inputs());
    EXPECT_TRUE(r && std::holds_alternative<RepairRetired>(*r));
    EXPECT_TRUE(rig.writes->empty());
  }());
}

// Each pass restores the starting state, selects a repair, sees its predicate hold, then changes
// one thing and expects it to fail. Without the reset, the previous pass's change would still be
// in place at the next selection.
TEST(SelectedRepair, ThePacersCheckFailsOnceRouteOverheadWriterOrGameModeChange) {
  auto runtime = rt::Runtime::virtual_time();
  runtime.block_on([]() -> rt::Task<void> {
    co_await rt::sleep(5s);
    Rig rig;
    co_await rig.setup(40, rt::now() - 100ms);
    for (int change = 0; change < 4; ++change) {
      rig.overheads = Overheads{{12, 0, 28, 0}};
      rig.game = false;
      rig.slot->set(rig.binding());
      {
        auto locked = rig.book->lock();
        locked.book.repair_rtt.selected_route("route-a", rt::now());
      }
      (void)co_await selected_repair(rig.history, 40, rig.inputs());
      if (rig.writes->empty()) co_return;
      // A copy of the predicate, so it doesn't depend on the record staying in the vector.
      const auto check = rig.writes->back().still_valid;
      EXPECT_TRUE(check());
      // The count goes from 0 to 4, so the overheads no longer equal those read at selection.
      if (change == 0) rig.overheads.counts[3] = 4;
      if (change == 1) rig.book->lock().book.repair_rtt.selected_route("route-b", rt::now());
      // The writer object stays the same; the differing stream numbers alone must break the
      // binding.
      if (change == 2) rig.slot->set({.writer = rig.writer, .ssrc = kRtxSsrc + 1, .media_ssrc = kMediaSsrc});
      if (change == 3) rig.game = true;
      EXPECT_FALSE(check()) << "change " << change;
    }
    // The deadline passes while the packet waits.
    rig.game = false;
    // Undoes the changed stream from the third pass, which would otherwise fail the predicate
    // before the deadline is tested.
    rig.slot->set(rig.binding());
    (void)co_await selected_repair(rig.history, 40, rig.inputs());
    const auto check = rig.writes->back().still_valid;
    // 100 ms old at setup plus 900 ms is exactly the 1 s bound, so this also covers the edge: a
    // repair at its deadline is already invalid.
    co_await rt::sleep(900ms);
    EXPECT_FALSE(check());
  }());
}

// The first case is 1200 + 28 + 8 = 1236. The last two reach different limits: 65535 + 8 = 65543
// no longer fits 16 bits, while a size within 3 of the largest size_t is refused before the 8 is
// added.
TEST(SelectedRepair, WireSizeIsTheMarshalledSizeThirdAndFourthCountsAndEight) {
  EXPECT_EQ(repair_wire_size(1200, Overheads{{12, 0, 28, 0}}).value_or(0), 1236u);
  EXPECT_EQ(repair_wire_size(1200, Overheads{{12, 14, 16, 28}}).value_or(0), 1252u);
  EXPECT_FALSE(repair_wire_size(65535, Overheads{}));
  EXPECT_EQ(error_of(repair_wire_size(std::numeric_limits<std::size_t>::max() - 3, Overheads{})),
            "repair size overflow");
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_selected_repair
