/*
 * Drives publish_source_service_allocated against a real Work with a fixed clock and a consumer
 * that counts its wake-ups. The cases cover the capped rate, the revision and wake-up rules, and
 * the paths that must leave the state as it was. Checks read the state back through snapshots, so
 * they see what a consumer would see.
 */
#include "host/policy/native_googcc_root/source_service.h"

#include <gtest/gtest.h>

namespace tavric_host::native_googcc_root {
namespace {

using std::chrono::microseconds;
// Sits away from zero, so an instant built without the epoch would not match the expected ones.
constexpr Instant kServiceEpoch{std::chrono::hours(3)};

class Clock final : public PlanPorts {
 public:
  Instant now() override { return kServiceEpoch; }
  // Times above 10^12 microseconds fail, which gives the tests a way to reach the conversion
  // error.
  std::expected<Instant, std::string> instant_at(std::uint64_t us) override {
    if (us > 1'000'000'000'000U) return std::unexpected(std::string("timestamp exceeds native range"));
    return kServiceEpoch + microseconds(us);
  }
  std::uint64_t wallclock_us() override { return 0; }
  void publish_source_service(const SourceService&) override {}
};

// The next send time is negative on purpose, so each publish that gets that far also goes through
// the clamp to 0.
PlanReply reply(std::uint64_t target, double ratio = 0) {
  return PlanReply{.time_us = 1'000,
                   .encoder_target_bps = target,
                   .actual_pacer_bps = 2'500'000,
                   .next_send_time_us = -5,
                   .cwnd_reduce_ratio = ratio};
}

// The state takes the waiter through lock(), so the shared pointer kept here is what keeps the
// callback alive. The callback captures this, so a Consumer must stay in place once it has waited.
struct Consumer {
  native_source_work::Work work{7};
  std::shared_ptr<std::function<void()>> wake;
  int woken = 0;
  // The consumer registers its wake-up again before each wait.
  void wait() {
    wake = std::make_shared<std::function<void()>>([this] { ++woken; });
    work.with_state([&](native_source_work::State& s) {
      s.allocation_waiter = wake;
      s.allocation_waiter_set = true;
    });
  }
  native_source_work::Snapshot snapshot() const { return work.snapshot(); }
};

TEST(SourceServiceAllocation, TheServiceRunsAtTheTargetHeldToTheCap) {
  struct Case {
    std::optional<std::uint64_t> cap;
    std::uint64_t service;
  };
  // In order: a cap below the target wins, no cap leaves the target, and a cap above the target
  // has no effect.
  for (const Case& c : {Case{3'000'000, 3'000'000}, Case{std::nullopt, 5'000'000}, Case{9'000'000, 5'000'000}}) {
    Consumer consumer;
    Clock clock;
    ASSERT_EQ(publish_source_service_allocated(consumer.work, clock, reply(5'000'000), false, c.cap), true);
    const auto s = consumer.snapshot();
    ASSERT_TRUE(s.source_service.has_value());
    EXPECT_EQ(s.source_service->encoder_bps, c.service);
    EXPECT_EQ(s.source_service->pacer_bps, 2'500'000u);
    EXPECT_EQ(s.source_service->observed_at, kServiceEpoch + microseconds(1'000));
    EXPECT_EQ(s.source_service->next_send_at, kServiceEpoch) << "a negative next send reads as 0";
  }
}

TEST(SourceServiceAllocation, OnlyAChangeBumpsTheRevisionAndWakesTheConsumer) {
  Consumer consumer;
  Clock clock;
  consumer.wait();
  ASSERT_EQ(publish_source_service_allocated(consumer.work, clock, reply(2'000'000), true, std::nullopt), true);
  EXPECT_EQ(consumer.woken, 1);
  EXPECT_EQ(consumer.snapshot().control_revision, 1u);
  consumer.wait();
  EXPECT_EQ(publish_source_service_allocated(consumer.work, clock, reply(2'000'000), true, std::nullopt), false)
      << "the same reply again changes nothing";
  EXPECT_EQ(consumer.woken, 1);
  EXPECT_EQ(consumer.snapshot().control_revision, 1u);
  // A ratio of 0.5 sets a drop interval of 2, which alone counts as a change. The wait made before
  // the unchanged publish is still registered, so this one wakes it.
  EXPECT_EQ(publish_source_service_allocated(consumer.work, clock, reply(2'000'000, 0.5), true, std::nullopt), true);
  EXPECT_EQ(consumer.woken, 2);
  EXPECT_EQ(consumer.snapshot().pushback.drop_interval(), 2u);
  EXPECT_EQ(publish_source_service_allocated(consumer.work, clock, reply(2'000'000, 0.5), false, std::nullopt), true)
      << "without the switch pushback is off";
  EXPECT_FALSE(consumer.snapshot().pushback.active());
  // The third change moves the revision to 3 but finds no waiter, so the wake count stays at 2
  // while the publish still returns true.
  EXPECT_EQ(consumer.woken, 2) << "the consumer did not wait again";
  EXPECT_EQ(consumer.snapshot().control_revision, 3u);
}

TEST(SourceServiceAllocation, ErrorsAndAClosedWorkLeaveTheStateAlone) {
  Consumer consumer;
  Clock clock;
  // 5,000,000,000 is above the 32-bit maximum of 4,294,967,295, and the check applies because
  // pushback is on.
  EXPECT_EQ(publish_source_service_allocated(consumer.work, clock, reply(5'000'000'000ULL), true, std::nullopt).error(),
            "encoder target 5000000000 bit/s is out of the 32-bit rate range");
  PlanReply late = reply(2'000'000);
  late.time_us = 2'000'000'000'000U;
  EXPECT_EQ(publish_source_service_allocated(consumer.work, clock, late, false, std::nullopt).error(),
            "timestamp exceeds native range");
  EXPECT_FALSE(consumer.snapshot().source_service);
  EXPECT_EQ(consumer.snapshot().control_revision, 0u);
  consumer.work.close_because("superseded");
  // Closing is an ordinary false result, not an error, and the reply is not stored.
  EXPECT_EQ(publish_source_service_allocated(consumer.work, clock, reply(2'000'000), false, std::nullopt), false);
  EXPECT_FALSE(consumer.snapshot().source_service);
}

}  // namespace
}  // namespace tavric_host::native_googcc_root
