// The primary data-channel lane under its real recovery service, on virtual
// time: a key unit whose delivery the viewer never reports is announced at
// its deadline and ends the lane 2 s later, and the lane's clean end becomes
// the exhaustion error; a delivered unit leaves the lane alone.
#include "host/lanes/stream_supervisor/dc_recovery_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/viewer_feedback/feedback/carrier_bindings.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::stream_supervisor {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

class Outbox final : public feedback::ControlOutbox {
 public:
  bool try_send(std::vector<std::uint8_t> frame) override {
    texts.emplace_back(frame.begin() + 4, frame.end());
    return true;
  }
  std::vector<std::string> texts;
};

struct Ran {
  Result result;
  rt::Duration took{};
  std::size_t exhausted_notices = 0;
  std::uint64_t second_incarnation = 0;
};

// The lane: notes one key unit and runs until its stop, or 30 s (after the
// report, when there is one).
rt::Task<Result> lane(LaneStartupLinks links, std::shared_ptr<StopSignal> stop, feedback::SharedLedger ledger,
                      bool delivered) {
  EXPECT_TRUE(links.recovery_service);
  if (!links.recovery_service) co_return Result{};
  EXPECT_TRUE(links.recovery_service->note(50, 1, 1, rt::now(), [] { return true; }));
  if (delivered) {
    co_await rt::sleep(1s);
    ledger->lock().ledger.credit_link_report(feedback::LinkReport{.rfid = 50}, 1);
  }
  (void)co_await rt::select_random(stop->wait(), rt::sleep(30s));
  co_return Result{};
}

// Runs stream 0's lane for 30 s at most; `delivered` reports the key
// received a second after it was handed.
Ran run_lane(bool delivered) {
  auto runtime = rt::Runtime::virtual_time();
  return runtime.block_on([](bool delivered) -> rt::Task<Ran> {
    auto book = feedback::SessionFeedback::create();
    auto outbox = std::make_shared<Outbox>();
    (void)book->carriers().set_dc_repair_outbox(outbox);
    const feedback::SharedLedger ledger = book->publish_lane(0, 1);
    auto stop = StopSignal::create();
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(1);
    StartupLinksInput in{.sid = 0, .epoch = 1, .feedback = book};
    in.owner_of = [](std::uint32_t) { return std::shared_ptr<chain_facts::RecoveryOwner>(); };
    in.data_channel = DataChannelStartup{"video-0", 3, ledger, stop, dc_recovery_factory(counter)};
    const rt::Instant start = rt::now();
    // Named, not a temporary of the awaited call.
    LaneLoop loop = [stop, ledger, delivered](LaneStartupLinks links) {
      return lane(std::move(links), stop, ledger, delivered);
    };
    Result r = co_await run_with_startup(std::move(in), std::move(loop));
    Ran ran{std::move(r), rt::now() - start, 0, counter->load()};
    for (const auto& t : outbox->texts) ran.exhausted_notices += t.find("dc_recovery_exhausted") != std::string::npos;
    co_return ran;
  }(delivered));
}

TEST(DcRecoveryFactory, AnUndeliveredKeyClosesTheLaneSeventeenSecondsAfterItWasHanded) {
  const Ran ran = run_lane(false);
  EXPECT_EQ(ran.result, fail(std::string(kDcRecoveryExhausted)));
  EXPECT_GE(ran.took, 17s);
  EXPECT_LE(ran.took, 17s + 50ms);
  EXPECT_EQ(ran.exhausted_notices, 1u);
  EXPECT_EQ(ran.second_incarnation, 2u);  // the lane's service took incarnation 1
}

TEST(DcRecoveryFactory, ADeliveredKeyLeavesTheLaneRunning) {
  const Ran ran = run_lane(true);
  EXPECT_TRUE(ran.result.has_value());
  EXPECT_EQ(ran.took, 31s);  // the report a second in, then the 30 s
  EXPECT_EQ(ran.exhausted_notices, 0u);
}

TEST(DcRecoveryFactory, MakesNothingWithoutABookOrALedger) {
  const DcRecoveryFactory make = dc_recovery_factory(nullptr);
  EXPECT_EQ(make(DcRecoverySetup{}), nullptr);
  EXPECT_EQ(make(DcRecoverySetup{.feedback = feedback::SessionFeedback::create()}), nullptr);
}

}  // namespace
}  // namespace tavric_host::stream_supervisor
