#include "host/lanes/lane_pump/native_repair/native_repair_obligations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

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

// What comes due is read from the table's indexes, not a walk of it: copies
// armed at one instant come in the order they were armed, whatever their
// numbers (across the wrap too), and a copy cancelled or replaced before
// its instant is never handed out.
TEST(RepairObligations, WaitingCopiesComeDueInTheirOrder) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> armed;  // all at one instant, in this order
    std::function<void(Fixture&)> before_due;
    std::vector<std::uint16_t> taken;
  };
  const std::vector<Case> cases{
      {"across the wrap", {65535, 0, 7, 65534}, nullptr, {65535, 0, 7, 65534}},
      {"a receipt cancels one",
       {3, 2, 1},
       [](Fixture& f) {
         f.o.observe({.observed_at = kT0 + 5ms,
                      .obligation = f.o.find(2)->token.seq,
                      .source = 1,
                      .osn = 2,
                      .klass = PhysicalClass::Original,
                      .received = true},
                     kRoute, kBindingA);
       },
       {3, 1}},
      {"a second repair cancels one", {3, 2, 1}, [](Fixture& f) { f.repair(3, kT0 + 5ms); }, {2, 1}},
      {"a newer original replaces one", {3, 2, 1}, [](Fixture& f) { f.open(1, kT0 + 5ms); }, {3, 2}},
      {"an evicted original takes its copy", {3, 2, 1}, [](Fixture& f) { f.o.evicted(2); }, {3, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const std::uint16_t s : c.armed) {
      f.open(s);
      f.o.demand(s, kT0);
    }
    for (const std::uint16_t s : c.armed) f.o.schedule_copy(f.repair(s, kT0 + 1ms), kT0 + 1ms, 1, 1, 2);
    if (c.before_due) c.before_due(f);
    EXPECT_FALSE(f.o.take_due_copy(kT0 + 27ms));
    std::vector<std::uint16_t> taken;
    while (auto t = f.o.take_due_copy(kT0 + 28ms)) taken.push_back(t->osn);
    EXPECT_EQ(taken, c.taken);
    EXPECT_FALSE(f.o.next_copy_due());
  }
}

// Renewals at one instant come in the order their repairs were lost, and a
// renewed repair lost again is filed anew behind the others.
TEST(RepairObligations, EqualRenewalsComeInTheOrderTheirRepairsWereLost) {
  Fixture f;
  std::unordered_map<std::uint16_t, Instant> resends;
  std::map<std::uint16_t, RepairIdentity> tags;
  for (const std::uint16_t s : {std::uint16_t{1}, std::uint16_t{65535}, std::uint16_t{0}}) {
    f.open(s);
    f.o.demand(s, kT0 - 1ms);
    tags[s] = f.repair(s, kT0);
    f.o.demand(s, kT0 + 5ms);
    resends[s] = kT0;
  }
  const auto lose = [&](std::uint16_t s, Instant at) {
    f.o.observe(f.feedback(tags[s], at, false), kRoute, kBindingA);
  };
  lose(65535, kT0 + 10ms);
  lose(1, kT0 + 11ms);
  lose(0, kT0 + 12ms);
  std::set<std::uint16_t> queued;
  const auto next = [&]() -> std::optional<std::uint16_t> {
    auto due = f.o.next_due(queued, kRoute, kBindingA, 1s, kT0 + 20ms, resends);
    if (!due) return std::nullopt;
    EXPECT_EQ(due->due, kT0 + 250ms);
    queued.insert(due->osn);
    return due->osn;
  };
  EXPECT_EQ(next(), 65535);
  EXPECT_EQ(next(), 1);
  // Repaired again and that repair lost too: it now comes after 0.
  queued.erase(65535);
  f.o.demand(65535, kT0 + 15ms);
  tags[65535] = f.repair(65535, kT0);
  EXPECT_EQ(next(), 0);
  queued.erase(0);
  lose(65535, kT0 + 16ms);
  EXPECT_EQ(next(), 0);
  EXPECT_EQ(next(), 65535);
  EXPECT_FALSE(next());
  // A renewal marked queued is not due again until a new NACK.
  queued.clear();
  ASSERT_NE(f.o.renew(0), nullptr);
  EXPECT_EQ(f.o.renew(9), nullptr);
  EXPECT_EQ(next(), 1);
}

// Expiry walks the originals by write instant, whatever order they were
// opened in; what is changed through `find_mut` is seen by the next call.
TEST(RepairObligations, ExpiryFollowsTheWriteInstantsAndChangesMadeInPlace) {
  Fixture f;
  f.open(65535, kT0 - 500ms);
  f.open(0, kT0 - 900ms);
  f.open(1, kT0 - 700ms);
  EXPECT_EQ(f.o.next_expiry(1s), kT0 + 100ms);
  f.o.retire_expired(kT0 + 200ms, 1s);
  EXPECT_EQ(f.o.find(0), nullptr);
  EXPECT_NE(f.o.find(1), nullptr);
  EXPECT_EQ(f.o.next_expiry(1s), kT0 + 300ms);
  f.o.find_mut(65535)->original_written_at = kT0 - 2s;
  EXPECT_EQ(f.o.next_expiry(1s), kT0 - 1s);
  f.o.retire_expired(kT0 + 200ms, 1s);
  EXPECT_EQ(f.o.find(65535), nullptr);
  EXPECT_NE(f.o.find(1), nullptr);
  // A lost attempt set in place is renewed like one the feedback reported.
  f.o.demand(1, kT0 - 1ms);
  f.repair(1, kT0);
  f.o.demand(1, kT0 + 5ms);
  f.o.find_mut(1)->current->lost_at = kT0 + 10ms;
  EXPECT_TRUE(f.o.next_due({}, kRoute, kBindingA, 1s, kT0 + 20ms, {{1, kT0}}));
  f.o.retire_expired(kT0 + 200ms, 1s);
  EXPECT_TRUE(f.o.next_due({}, kRoute, kBindingA, 1s, kT0 + 20ms, {{1, kT0}}));
}

// A sweep that found nothing is not walked again for the same route and
// writer, but what opens after it on another route or writer is retired.
TEST(RepairObligations, MigrationSweepsSeeWhatOpenedAfterThem) {
  Fixture f;
  f.open(1);
  f.repair(1, kT0);
  f.o.retire_migrated(kRoute, kWriter, kBindingA);
  f.o.retire_migrated(kRoute, kWriter, kBindingA);
  EXPECT_EQ(f.o.size(), 1u);
  f.o.commit_original(f.o.next_token(1), 2, 90, kT0, kRoute + 1, kWriter);
  f.o.commit_original(f.o.next_token(1), 3, 90, kT0, kRoute + 1, kWriter + 1);  // another pump's writer
  f.o.retire_migrated(kRoute, kWriter, kBindingA);
  EXPECT_EQ(f.o.find(2), nullptr);
  EXPECT_NE(f.o.find(3), nullptr);
  f.open(4);
  f.repair(4, kT0, kBindingB);
  f.o.retire_migrated(kRoute, kWriter, kBindingA);
  EXPECT_EQ(f.o.find(4), nullptr);
  EXPECT_NE(f.o.find(1), nullptr);
  // Unbound, every obligation with an attempt is retired.
  f.open(5);
  f.o.retire_migrated(kRoute, kWriter, std::nullopt);
  f.o.retire_migrated(kRoute, kWriter, std::nullopt);
  EXPECT_EQ(f.o.find(1), nullptr);
  EXPECT_NE(f.o.find(5), nullptr);
  f.repair(5, kT0);
  f.o.retire_migrated(kRoute, kWriter, std::nullopt);
  EXPECT_EQ(f.o.find(5), nullptr);
}

// The table against a plain map of what it should hold, through a long
// run of openings (numbers reused across the wrap, a newer original on a
// held number, numbers far from the rest that share their low bits),
// evictions, expiry, a full table and a clear: every held
// obligation is found by its number where it was opened (an obligation
// keeps its address while held), the walk meets exactly the held ones, and
// the next expiry is the oldest held write instant's.
TEST(RepairObligations, TheTableHoldsWhatWasOpenedAndNotEnded) {
  Fixture f;
  struct Held {
    std::uint64_t token = 0;
    Instant at{};
    const Obligation* where = nullptr;
  };
  std::map<std::uint16_t, Held> model;
  std::uint32_t rng = 12345;
  const auto next = [&] {
    rng = rng * 1103515245U + 12345U;
    return rng >> 8U;
  };
  const auto check = [&](int step) {
    ASSERT_EQ(f.o.size(), model.size()) << step;
    std::optional<Instant> oldest;
    for (const auto& [osn, h] : model) {
      const Obligation* o = f.o.find(osn);
      ASSERT_NE(o, nullptr) << step << " " << osn;
      EXPECT_EQ(o, h.where) << step << " " << osn;
      EXPECT_EQ(o->token.seq, h.token) << step << " " << osn;
      EXPECT_EQ(o->osn, osn);
      if (!oldest || h.at < *oldest) oldest = h.at;
    }
    std::set<std::uint16_t> walked;
    for (const Obligation& o : f.o.table()) EXPECT_TRUE(walked.insert(o.osn).second) << step;
    EXPECT_EQ(walked.size(), model.size()) << step;
    for (const std::uint16_t osn : walked) EXPECT_TRUE(model.contains(osn)) << step << " " << osn;
    EXPECT_EQ(f.o.next_expiry(1s), oldest ? std::optional(*oldest + 1s) : std::nullopt) << step;
  };
  Instant now = kT0;
  std::uint16_t seq = 65000;  // wraps past 65535 within the run
  for (int step = 0; step < 6000; ++step) {
    const std::uint32_t op = next() % 16;
    if (op < 9) {
      // A new original; now and then one written a little before the newest,
      // one on a held number or one a multiple of 2,048 away.
      std::uint16_t osn = seq;
      if (op == 0) {
        osn = static_cast<std::uint16_t>(seq - next() % 8);
      } else if (op == 2) {
        osn = static_cast<std::uint16_t>(seq - next() % 64 + 2048 * (1 + next() % 31));
      } else {
        ++seq;
      }
      const Instant at = op == 1 ? now - std::chrono::milliseconds(next() % 20) : now;
      if (!model.contains(osn) && model.size() >= kObligationLimit) {
        const auto oldest = std::ranges::min_element(model, {}, [](const auto& kv) { return kv.second.token; });
        model.erase(oldest);
      }
      const Token t = f.open(osn, at);
      model[osn] = Held{.token = t.seq, .at = at, .where = f.o.find(osn)};
    } else if (op < 12) {
      auto osn = static_cast<std::uint16_t>(seq - 1 - next() % 1500);
      if (op == 11 && !model.empty()) {
        osn = std::next(model.begin(), static_cast<std::ptrdiff_t>(next() % model.size()))->first;
      }
      f.o.evicted(osn);
      model.erase(osn);
    } else if (op < 15) {
      now += std::chrono::milliseconds(next() % 4);
      f.o.retire_expired(now, 1s);
      std::erase_if(model, [&](const auto& kv) { return now - kv.second.at >= 1s; });
    } else if (next() % 400 == 0) {
      f.o.clear();
      model.clear();
    }
    check(step);
    if (::testing::Test::HasFailure()) return;
  }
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
