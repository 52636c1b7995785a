// The lane's recovery-service port over the data-channel recovery service.
#include "host/lanes/lane_loop/dc_recovery_port.h"

#include <gtest/gtest.h>

#include <set>

#include "host/lanes/lane_loop/testing/lane_rig.h"
#include "host/viewer_feedback/feedback/lane_hooks.h"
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

// A recovery service that records what the lane tells it and declines the
// frame ids it is told to.
class RecordingService final : public DcRecoveryService {
 public:
  // The work's check is kept, not run, so a test can call it later, once the lane's stop, hooks or
  // gate have changed.
  struct Noted {
    std::uint32_t fid;
    std::uint64_t src_gen;
    std::optional<std::uint64_t> owner;
    Check check;
  };
  // Holds what the service is told of a failure: frame id, source generation and owner. The
  // defaulted equality lets a test compare the whole list in one expectation.
  struct Failed {
    std::uint32_t fid;
    std::uint64_t src_gen;
    std::optional<std::uint64_t> owner;
    bool operator==(const Failed&) const = default;
  };
  Poll poll(rt::Instant) override { return {}; }
  rt::Notify& notify() override { return news; }
  // The call is recorded before it is answered, so a declined frame id still shows up in `noted`.
  // The second test relies on this to tell a refused unit from one that was never offered.
  bool note(std::uint32_t fid, std::uint64_t src_gen, std::optional<std::uint64_t> owner, rt::Instant,
            Check check) override {
    noted.push_back({fid, src_gen, owner, std::move(check)});
    return !declined.contains(fid);
  }
  void fail(std::uint32_t fid, std::uint64_t src_gen, std::optional<std::uint64_t> owner) override {
    failed.push_back({fid, src_gen, owner});
  }

  // Matched on the frame id alone, whatever the generation or owner; an empty set accepts
  // everything.
  std::set<std::uint32_t> declined;
  std::vector<Noted> noted;
  std::vector<Failed> failed;
  rt::Notify news;
};

// Each case notes the work while the lane is still admissible, then changes one thing and runs the
// stored check. This shows that the check reads the lane's state when it is called, not when the
// unit was noted.
TEST(DcRecoveryPort, TheWorksCheckIsTheLanesAdmission) {
  struct Case {
    const char* name;
    // The stop and the gate come as references to the test's own pointers, so a case can release
    // the object as well as alter it; the port holds them weakly. The hooks come as a plain
    // reference and can only be altered, so their release is tested after the loop.
    void (*change)(std::shared_ptr<StopSignal>&, feedback::LaneHooks&, std::shared_ptr<lane_queue::testing::FakeGate>&);
    bool wanted;
  };
  const Case cases[] = {
      {"the lane runs", [](auto&, auto&, auto&) {}, true},
      {"the stop is set", [](auto& stop, auto&, auto&) { stop->trigger(); }, false},
      {"the stop is gone", [](auto& stop, auto&, auto&) { stop.reset(); }, false},
      {"the lane hooks refuse the lane",
       [](auto&, auto& hooks, auto&) { hooks.bind_lane_admission([](std::uint32_t, std::uint32_t) { return false; }); },
       false},
      {"the gate refuses the unit", [](auto&, auto&, auto& gate) { gate->admit = false; }, false},
      {"the gate is gone", [](auto&, auto&, auto& gate) { gate.reset(); }, false},
  };
  for (const Case& c : cases) {
    auto service = std::make_shared<RecordingService>();
    auto stop = StopSignal::create();
    auto hooks = std::make_shared<feedback::LaneHooks>();
    auto gate = std::make_shared<lane_queue::testing::FakeGate>();
    DcRecoveryPort port(service, stop, hooks, gate, 0, 1);
    // The unit's generation (4) and the lane's expected one (3) differ on purpose: the
    // expectations below would catch the two being swapped.
    EXPECT_TRUE(port.note(synthetic_unit(wire::KIND_KEY, 9, 100, 4), 3, rt::Instant{}));
    // An ASSERT, since the lines below index the first entry and must not run on an empty list.
    ASSERT_EQ(service->noted.size(), 1u);
    EXPECT_EQ(service->noted[0].fid, 9u) << c.name;
    EXPECT_EQ(service->noted[0].src_gen, 4u) << c.name;
    EXPECT_EQ(service->noted[0].owner, std::optional<std::uint64_t>(3)) << "the lane's expected generation";
    c.change(stop, *hooks, gate);
    EXPECT_EQ(service->noted[0].check(), c.wanted) << c.name;
  }
  // With the lane hooks gone (the book with them) the work is no longer
  // wanted either.
  auto service = std::make_shared<RecordingService>();
  auto stop = StopSignal::create();
  auto gate = std::make_shared<lane_queue::testing::FakeGate>();
  auto hooks = std::make_shared<feedback::LaneHooks>();
  DcRecoveryPort port(service, stop, hooks, gate, 0, 1);
  port.note(synthetic_unit(wire::KIND_DELTA, 2, 100), 1, rt::Instant{});
  // Drops the only strong reference, as the port keeps just a weak one; the stop and the gate stay
  // alive, so the hooks alone decide the answer.
  hooks.reset();
  EXPECT_FALSE(service->noted[0].check());
  // The work is failed by frame id 2, source generation 1 and owner 1; the `counted` flag has no
  // place in the service's call.
  port.fail(2, 1, true, 1);
  EXPECT_EQ(service->failed, (std::vector<RecordingService::Failed>{{2, 1, 1}}));
}

// On a lane: every unit it begins is noted; one the service declines is
// dropped and the lane, out of sync, starts nothing until a key.
TEST(DcRecoveryPort, ADeclinedUnitIsDroppedAndTheLaneResyncs) {
  auto runtime = rt::Runtime::virtual_time();
  auto service = std::make_shared<RecordingService>();
  service->declined = {2};
  const auto hooks = std::make_shared<feedback::LaneHooks>();
  LaneRig rig;
  auto in = rig.inputs();
  in.id = {0, 1};
  in.expected_source_gen = 1;
  // The port shares the lane's own stop and gate, and its sid 0 and epoch 1 repeat `in.id`.
  in.recovery_service = std::make_shared<DcRecoveryPort>(service, rig.stop, hooks, rig.gate, 0, 1);
  auto lane = runtime.spawn(run_lane(std::move(in)));
  auto reader = runtime.spawn(testing::throttled_reader(rig.stream, 1 << 20, std::chrono::milliseconds(1)));
  // The rig is passed as a parameter because a coroutine's captures live in the lambda object, not
  // in its frame.
  runtime.block_on([](LaneRig& r) -> rt::Task<void> {
    (void)r.tx->send(synthetic_unit(wire::KIND_KEY, 1, 4'000));
    // The pauses let the lane deal with one unit before the next arrives, so delta 3 meets a lane
    // that has already lost sync over delta 2.
    co_await rt::sleep(std::chrono::milliseconds(16));
    (void)r.tx->send(synthetic_unit(wire::KIND_DELTA, 2, 1'000));
    co_await rt::sleep(std::chrono::milliseconds(16));
    (void)r.tx->send(synthetic_unit(wire::KIND_DELTA, 3, 1'000));
    co_await rt::sleep(std::chrono::milliseconds(16));
    // The rig still holds the sender, so it is the stop that ends the lane.
    r.stop->trigger();
  }(rig));
  auto end = runtime.block_on(
      [](rt::JoinHandle<Result> h) -> rt::Task<rt::JoinResult<Result>> { co_return co_await h; }(std::move(lane)));
  runtime.block_on([](rt::JoinHandle<void> h) -> rt::Task<void> { (void)co_await h; }(std::move(reader)));
  // Two layers are checked: the outer result says the task was joined, the inner one is the lane's
  // own end.
  ASSERT_TRUE(end.has_value());
  ASSERT_TRUE(end->has_value()) << (*end).error().text;

  std::vector<std::uint32_t> noted;
  // Frame 2 is listed because it was offered and refused; frame 3 is missing because the lane
  // never got as far as noting it.
  for (const auto& n : service->noted) noted.push_back(n.fid);
  EXPECT_EQ(noted, (std::vector<std::uint32_t>{1, 2})) << "after the refusal the lane starts nothing but a key";
  std::vector<std::uint32_t> written;
  for (const auto& f : parse_lane_stream(rig.stream->received).frames) {
    // The stream also carries init frames, which are not among the units sent here.
    if (f.kind != wire::KIND_INIT) written.push_back(f.fid);
  }
  EXPECT_EQ(written, (std::vector<std::uint32_t>{1}));
}

}  // namespace
}  // namespace tavric_host::lane_loop
