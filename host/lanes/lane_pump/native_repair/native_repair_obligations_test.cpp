#include "host/lanes/lane_pump/native_repair/native_repair_obligations.h"

#include <gtest/gtest.h>

#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::lane_pump::native_repair_obligation {
namespace {

using namespace std::chrono_literals;
using native_rtp_feedback::PhysicalClass;
using native_rtp_feedback::RepairFeedbackEvent;

constexpr std::uint64_t kRoute = 7;
constexpr std::uintptr_t kWriter = 0x10;
const int kRtxA = 0, kRtxB = 0;
const Binding kBindingA{.writer = &kRtxA, .rtx_ssrc = 2, .parent_ssrc = 1, .payload_type = 113};
const Binding kBindingB{.writer = &kRtxB, .rtx_ssrc = 3, .parent_ssrc = 1, .payload_type = 113};
constexpr Instant kT0 = Instant{} + 10s;

struct Fixture {
  RepairObligations o;
  Token open(std::uint16_t osn, Instant at = kT0) {
    const Token t = o.next_token(1);
    o.commit_original(t, osn, 90, at, kRoute, kWriter);
    return t;
  }
  RepairIdentity repair(std::uint16_t osn, Instant at, const Binding& b = kBindingA) {
    auto tag = o.attempt_tag(osn, 90, kRoute, kWriter, b);
    EXPECT_TRUE(tag);
    o.commit_attempt(*tag, at, b);
    return *tag;
  }
  RepairFeedbackEvent feedback(const RepairIdentity& tag, Instant at, bool received) {
    return {.observed_at = at,
            .obligation = tag.obligation,
            .source = tag.source,
            .attempt = tag.attempt,
            .osn = tag.osn,
            .klass = tag.klass,
            .received = received};
  }
};

TEST(RepairObligations, AFullTableRetiresOnlyItsOldestWithOneWarning) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("debug").value());
  Fixture f;
  for (std::uint16_t s = 0; s < kObligationLimit; ++s) f.open(s);
  f.open(5000);
  f.open(5001);
  EXPECT_EQ(f.o.size(), kObligationLimit);
  EXPECT_EQ(f.o.find(0), nullptr);
  EXPECT_EQ(f.o.find(1), nullptr);
  EXPECT_NE(f.o.find(2), nullptr);
  EXPECT_NE(f.o.find(5001), nullptr);
  EXPECT_EQ(f.o.capacity_retired(), 2u);
  platform::log::testing::reset_global();
  EXPECT_EQ(log->count("native repair obligations full"), 1u);
  EXPECT_EQ(log->count("native repair obligation retired token=1 osn=0 reason=\"obligation-capacity\""), 1u);
  EXPECT_EQ(log->count("native repair obligation retired token=2 osn=1 reason=\"obligation-capacity\""), 1u);
  // A newer original with the same number replaces its obligation; the
  // older token's feedback is ignored.
  const Token old = f.o.find(7)->token;
  f.open(7);
  EXPECT_EQ(f.o.size(), kObligationLimit);
  f.o.observe({.observed_at = kT0, .obligation = old.seq, .source = old.src_gen, .osn = 7, .received = true}, kRoute,
              kBindingA);
  EXPECT_FALSE(f.o.find(7)->received_at);
}

TEST(RepairObligations, AttemptNumbersAndTheirHistory) {
  Fixture f;
  f.open(1);
  EXPECT_EQ(f.o.attempt_tag(1, 90, kRoute, kWriter, kBindingA)->attempt, 1u);
  EXPECT_FALSE(f.o.attempt_tag(1, 91, kRoute, kWriter, kBindingA));  // another original
  f.repair(1, kT0 + 1ms);
  EXPECT_FALSE(f.o.attempt_tag(1, 90, kRoute, kWriter, kBindingB));  // another RTX writer
  for (int i = 0; i < 4; ++i) f.repair(1, kT0 + 2ms);
  EXPECT_EQ(f.o.find(1)->current->attempt, 5u);
  EXPECT_EQ(f.o.find(1)->history.size(), kAttemptHistory);
  EXPECT_EQ(f.o.find(1)->history.front().attempt, 1u);
}

TEST(RepairObligations, OneCopyOfTheFirstRepairAt27msExpiringAt100ms) {
  Fixture f;
  for (std::uint16_t s = 0; s < 10; ++s) {
    f.open(s);
    f.o.demand(s, kT0);
  }
  for (std::uint16_t s = 0; s < 9; ++s) {
    const auto tag = f.repair(s, kT0 + 1ms);
    f.o.schedule_copy(tag, kT0 + 1ms, 1, 1, 2);
  }
  // Eight wait; the ninth is not scheduled.
  EXPECT_TRUE(f.o.find(7)->copy_due);
  EXPECT_FALSE(f.o.find(8)->copy_due);
  EXPECT_EQ(f.o.next_copy_due(), kT0 + 28ms);
  EXPECT_FALSE(f.o.take_due_copy(kT0 + 27ms));
  auto ticket = f.o.take_due_copy(kT0 + 28ms);
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->attempt, 2u);
  EXPECT_EQ(ticket->expires_at, kT0 + 101ms);
  EXPECT_TRUE(f.o.copy_current(*ticket, kT0 + 28ms, kRoute, kWriter, kBindingA));
  EXPECT_FALSE(f.o.copy_current(*ticket, kT0 + 101ms, kRoute, kWriter, kBindingA));
  f.o.commit_copy(*ticket, kT0 + 28ms, kBindingA);
  EXPECT_FALSE(f.o.copy_current(*ticket, kT0 + 29ms, kRoute, kWriter, kBindingA));  // sent once
  // The next attempt after a copy is numbered past it.
  EXPECT_EQ(f.o.attempt_tag(ticket->osn, 90, kRoute, kWriter, kBindingA)->attempt, 3u);
  // A copy taken after its expiry is retired, not handed out.
  EXPECT_FALSE(f.o.take_due_copy(kT0 + 200ms));
  // Only the first repair earns a copy, once per obligation.
  const auto second = f.repair(9, kT0 + 300ms);
  const auto third = f.repair(9, kT0 + 301ms);
  f.o.schedule_copy(third, kT0 + 301ms, 1, 1, 2);
  EXPECT_FALSE(f.o.find(9)->copy_due);
  (void)second;
}

TEST(RepairObligations, AReceiptCancelsAWaitingCopy) {
  for (const PhysicalClass klass : {PhysicalClass::Original, PhysicalClass::Rtx}) {
    Fixture f;
    f.open(4);
    f.o.demand(4, kT0);
    const auto tag = f.repair(4, kT0 + 1ms);
    f.o.schedule_copy(tag, kT0 + 1ms, 1, 1, 2);
    ASSERT_TRUE(f.o.find(4)->copy_due);
    auto event = f.feedback(tag, kT0 + 10ms, true);
    if (klass == PhysicalClass::Original) {
      event.klass = PhysicalClass::Original;
      event.attempt = 0;
    }
    f.o.observe(event, kRoute, kBindingA);
    EXPECT_FALSE(f.o.find(4)->copy_due);
    EXPECT_FALSE(f.o.take_due_copy(kT0 + 50ms));
  }
}

TEST(RepairObligations, CopyCreditIsFivePercentKeptInHundredths) {
  RepairObligations o;
  o.accrue_copy_credit(100);
  EXPECT_EQ(o.copy_credit(), 5u);
  RepairObligations small;
  small.accrue_copy_credit(10);
  EXPECT_EQ(small.copy_credit(), 0u);
  EXPECT_EQ(small.copy_credit_rest(), 50u);
  small.accrue_copy_credit(10);
  EXPECT_EQ(small.copy_credit(), 1u);
  EXPECT_EQ(small.copy_credit_rest(), 0u);
  for (int i = 0; i < 1000; ++i) o.accrue_copy_credit(1200);
  EXPECT_EQ(o.copy_credit(), kCopyCreditCap);
  EXPECT_FALSE(o.spend_copy(2401));
  EXPECT_TRUE(o.spend_copy(1236));
  EXPECT_EQ(o.copy_credit(), 2400u - 1236u);
}

TEST(RepairObligations, PermitsAfterTheLatestDemandOnly) {
  Fixture f;
  EXPECT_TRUE(f.o.permits(3, 90, kRoute, kWriter, kBindingA));  // unknown number
  f.open(3);
  EXPECT_FALSE(f.o.permits(3, 91, kRoute, kWriter, kBindingA));  // another original
  f.o.demand(3, kT0 + 1ms);
  EXPECT_TRUE(f.o.permits(3, 90, kRoute, kWriter, kBindingA));
  const auto tag = f.repair(3, kT0 + 2ms);
  EXPECT_TRUE(f.o.permits(3, 90, kRoute, kWriter, kBindingA));   // in flight, not reported
  EXPECT_FALSE(f.o.permits(3, 90, kRoute, kWriter, kBindingB));  // the RTX writer was replaced
  // Lost after a later NACK: may be repeated.
  f.o.demand(3, kT0 + 5ms);
  f.o.observe(f.feedback(tag, kT0 + 10ms, false), kRoute, kBindingA);
  EXPECT_TRUE(f.o.permits(3, 90, kRoute, kWriter, kBindingA));
  // Received at or after the latest NACK: the viewer has it.
  f.o.observe(f.feedback(tag, kT0 + 12ms, true), kRoute, kBindingA);
  EXPECT_FALSE(f.o.permits(3, 90, kRoute, kWriter, kBindingA));
}

TEST(RepairObligations, ALostRepairIsRenewed250msAfterItsWrite) {
  Fixture f;
  f.open(8);
  f.o.demand(8, kT0 - 1ms);
  const auto tag = f.repair(8, kT0);
  f.o.demand(8, kT0 + 5ms);
  f.o.observe(f.feedback(tag, kT0 + 10ms, false), kRoute, kBindingA);
  const std::unordered_map<std::uint16_t, Instant> resends{{8, kT0}};
  auto due = f.o.next_due({}, kRoute, kBindingA, 1s, kT0 + 20ms, resends);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->osn, 8);
  EXPECT_EQ(due->due, kT0 + 250ms);
  EXPECT_FALSE(f.o.next_due({8}, kRoute, kBindingA, 1s, kT0 + 20ms, resends));  // already queued
  // Queued, then a receipt covers the loss: the renewal is withdrawn.
  f.o.find_mut(8)->current->renewed = true;
  EXPECT_FALSE(f.o.retract_covered_autoqueue(8));
  f.o.observe(f.feedback(tag, kT0 + 20ms, true), kRoute, kBindingA);
  EXPECT_TRUE(f.o.retract_covered_autoqueue(8));
  // A repair whose only NACK came before it was sent is never renewed.
  Fixture g;
  g.open(9);
  g.o.demand(9, kT0 - 1ms);
  const auto only = g.repair(9, kT0);
  g.o.observe(g.feedback(only, kT0 + 10ms, false), kRoute, kBindingA);
  EXPECT_FALSE(g.o.next_due({}, kRoute, kBindingA, 1s, kT0 + 20ms, {{9, kT0}}));
}

TEST(RepairObligations, ExpiryAndMigration) {
  Fixture f;
  f.open(1, kT0 - 999ms);
  f.open(2, kT0 - 1s);
  EXPECT_EQ(f.o.next_expiry(1s), kT0);
  f.o.retire_expired(kT0, 1s);
  EXPECT_NE(f.o.find(1), nullptr);
  EXPECT_EQ(f.o.find(2), nullptr);  // "original-age-bound"
  // Rebinding the RTX writer retires those with attempts; a new route all.
  f.open(3);
  f.repair(3, kT0);
  f.o.retire_migrated(kRoute, kWriter, kBindingB);
  EXPECT_NE(f.o.find(1), nullptr);
  EXPECT_EQ(f.o.find(3), nullptr);  // "rtx-writer-migrated"
  f.o.retire_migrated(kRoute + 1, kWriter, kBindingB);
  EXPECT_EQ(f.o.size(), 0u);  // "route-migrated"
}

TEST(RepairObligations, SwitchesDefaultOn) {
  {
    const platform::env::Switch<bool>::ScopedOverride off(kObligationsOn, false);
    EXPECT_FALSE(RepairObligations::enabled());
    EXPECT_FALSE(RepairObligations::copy_enabled());
  }
  EXPECT_TRUE(RepairObligations::enabled());
  EXPECT_TRUE(RepairObligations::copy_enabled());
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_repair_obligation
