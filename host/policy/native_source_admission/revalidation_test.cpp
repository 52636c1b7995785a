/*
 * Checks how revalidation grants are asked for, refused and logged: the limiter for repeated
 * denials, the recovery window opened from a claim, and native_revalidation as a whole. A
 * recording log receiver is installed before each test, and many expectations are read back from
 * its lines. The window tests place a receipt and a marker around a fixed instant. The grant tests
 * start from one work and a plan for which a grant succeeds, change a fact or two, and then look
 * for the denial code in the log.
 */
#include "host/policy/native_source_admission/revalidation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/media/native_recovery_timeline/testing/recording_timeline.h"
#include "host/media/native_source_work/discovery/reservation.h"
#include "host/media/native_source_work/testing/fakes.h"
#include "host/policy/native_source_admission/admission_switch.h"
#include "host/policy/native_source_admission/testing/fake_ports.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::native_source_admission {
namespace {

using std::chrono::milliseconds;
namespace nsw_fakes = native_source_work::testing;

class Logged : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each SetUp installs a new receiver, so lines from an earlier test or case cannot satisfy a
    // later search.
    log = std::make_shared<platform::log::testing::RecordingReceiver>();
    // The filter has to let debug lines through: the count of one line per denial and
    // last_denial() both read them.
    platform::log::testing::replace_global(log, platform::log::Filter::parse("debug").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }
  std::vector<platform::log::testing::RecordedEvent> events(std::string_view message) const {
    std::vector<platform::log::testing::RecordedEvent> out;
    for (auto& e : log->events()) {
      // The message must be followed by a space. A payload whose next word merely continues the
      // same letters does not match, and neither does one that ends right after the message.
      if (e.payload.starts_with(message) && e.payload.substr(message.size()).starts_with(" ")) out.push_back(e);
    }
    return out;
  }
  std::shared_ptr<platform::log::testing::RecordingReceiver> log;
};

using DenialLimiterLog = Logged;

TEST_F(DenialLimiterLog, RepeatsAreSummarisedOnceASecondAndAChangeIsLoggedInFull) {
  DenialLimiter limiter;
  // Times are in microseconds. The 21 calls below are 100'000 apart, so they span exactly 2 s and
  // calls 10 and 20 fall on the one-second marks.
  const std::uint64_t t0 = 10'000'000;
  // Denied with 7 every 100 ms for 2 s.
  for (std::uint64_t i = 0; i <= 20; ++i) limiter.deny(Denial::NoExpiredEnvelope, 42, 9, t0 + i * 100'000);
  const auto denied = events("native revalidation grant denied");
  std::size_t debug = 0;
  std::size_t info = 0;
  for (const auto& e : denied) (e.level == platform::log::Level::debug ? debug : info) += 1;
  EXPECT_EQ(debug, 21u) << "one DEBUG line per denial";
  EXPECT_EQ(info, 1u) << "only the first denial of the code in full";
  const auto summaries = events("native revalidation grant still denied");
  // The denial logged in full is not counted as a repeat: calls 1 to 10 make the first summary's
  // attempts=10, and counting then starts again for calls 11 to 20.
  ASSERT_EQ(summaries.size(), 2u) << "one a second";
  EXPECT_NE(summaries[0].payload.find("attempts=10 "), std::string::npos) << summaries[0].payload;
  EXPECT_NE(summaries[0].payload.find("held_ms=1000"), std::string::npos) << summaries[0].payload;
  // Three more repeats, then the code changes.
  for (std::uint64_t i = 1; i <= 3; ++i) limiter.deny(Denial::NoExpiredEnvelope, 42, 9, t0 + 2'000'000 + i);
  // The three repeats lie 1 to 3 microseconds after the second summary, too early for a third, so
  // the line for the new code has to report them itself as previous_attempts=3.
  limiter.deny(Denial::AlreadyGranted, 42, 10, t0 + 2'100'000);
  std::vector<std::string> full;
  for (const auto& e : events("native revalidation grant denied")) {
    if (e.level == platform::log::Level::info) full.push_back(e.payload);
  }
  ASSERT_EQ(full.size(), 2u);
  EXPECT_NE(full[1].find("code=4 "), std::string::npos) << full[1];
  EXPECT_NE(full[1].find("attempts=1 "), std::string::npos) << full[1];
  EXPECT_NE(full[1].find("previous_code=7 "), std::string::npos) << full[1];
  EXPECT_NE(full[1].find("previous_attempts=3"), std::string::npos) << full[1];
}

TEST_F(DenialLimiterLog, AClockThatWentBackGivesNoSummary) {
  DenialLimiter limiter;
  limiter.deny(Denial::NoClaim, 1, 1, 5'000'000);
  // The second time is 4 s before the first. A plain unsigned difference would wrap to a huge span
  // and look like more than a second.
  limiter.deny(Denial::NoClaim, 1, 1, 1'000'000);
  EXPECT_TRUE(events("native revalidation grant still denied").empty());
}

// A receipt whose claim runs from `claimed` to `deadline`.
std::shared_ptr<testing::FakeReceipt> receipt_of(std::shared_ptr<const void> owner, Instant deadline,
                                                 Duration lifetime) {
  // The wall clock figures hang on a fixed deadline of 50 s, apart from the Instant deadline. A
  // lifetime of 2 s gives a claim at 48'000'000; one above 50 s would wrap the unsigned
  // subtraction.
  auto r = std::make_shared<testing::FakeReceipt>();
  r->owner_ = std::move(owner);
  r->facts_.claim_deadline = deadline;
  r->facts_.deadline_wall_us = 50'000'000;
  r->facts_.claimed_wall_us =
      50'000'000 - static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(lifetime).count());
  return r;
}

using RecoveryWindows = Logged;

TEST_F(RecoveryWindows, WithoutAMarkerTheWindowClosesWithin250Ms) {
  const Instant now = Instant(std::chrono::seconds(100));
  struct Case {
    Duration deadline_in;
    Duration closes_in;
  };
  // A claim with 1 s left is cut to 250 ms, while one with 80 ms left ends the window at its own
  // deadline.
  for (const auto& c : {Case{std::chrono::seconds(1), milliseconds(250)}, Case{milliseconds(80), milliseconds(80)}}) {
    const auto receipt = receipt_of(nullptr, now + c.deadline_in, std::chrono::seconds(2));
    const auto w = RecoveryWindow::open(std::nullopt, *receipt, 42, 1, now);
    ASSERT_TRUE(w.closes_at);
    EXPECT_EQ(*w.closes_at, now + c.closes_in);
    // The lease end does not follow the claim: it stays at 250 ms even where the window closes
    // after 80 ms.
    EXPECT_EQ(w.lease_end, now + milliseconds(250));
    EXPECT_FALSE(w.pinned);
  }
}

TEST_F(RecoveryWindows, AReceiverRequestAfterTheMarkerPinsItsWindow) {
  const Instant now = Instant(std::chrono::seconds(100));
  const source_plan::Marker marker{now - milliseconds(500), now - milliseconds(100)};
  const auto receipt = receipt_of(nullptr, now + std::chrono::seconds(1), std::chrono::seconds(2));
  // The request comes 50 ms after the marker's end, which is at 100 ms before now.
  receipt->facts_.receiver_request_at = now - milliseconds(50);
  const auto w = RecoveryWindow::open(marker, *receipt, 42, 1, now);
  EXPECT_EQ(w.pinned, now - milliseconds(50));
  // The 250 ms run from the pinned request and not from now: -50 + 250 = 200. The claim's deadline
  // at 1 s is later and does not shorten this.
  EXPECT_EQ(w.closes_at, now + milliseconds(200));
  EXPECT_EQ(w.lease_end, marker.end);
  EXPECT_EQ(events("native receiver window pinned").size(), 1u);
}

TEST_F(RecoveryWindows, AnOldReceiverRequestFallsBackToTheClaimWindow) {
  const Instant now = Instant(std::chrono::seconds(100));
  const source_plan::Marker marker{now - milliseconds(500), now - milliseconds(100)};
  // Claimed 300 ms ago, inside the marker; deadline 700 ms ahead.
  const auto receipt = receipt_of(nullptr, now + milliseconds(700), std::chrono::seconds(1));
  // This request precedes even the marker's start, by 100 ms, so it cannot pin the window and the
  // claim does so instead.
  receipt->facts_.receiver_request_at = now - milliseconds(600);
  const auto w = RecoveryWindow::open(marker, *receipt, 42, 1, now);
  // Although the claim was made 300 ms ago, the pin is now, so the full 250 ms are left. They end
  // well before the claim's deadline at 700 ms.
  EXPECT_EQ(w.pinned, now);
  EXPECT_EQ(w.closes_at, now + milliseconds(250));
  EXPECT_EQ(events("native claim window pinned").size(), 1u);
  EXPECT_TRUE(events("native receiver window pinned").empty());
}

// One work under an allowance whose envelope has expired: the plan needs a
// grant, and the work can take one.
class Revalidation : public Logged {
 public:
  // The fixture's members are public because the case lambdas below reach them through a
  // Revalidation reference, which protected access from a derived test class would not allow.
  void SetUp() override {
    Logged::SetUp();
    // SetUp also runs again on the same object, between the cases of PlanDenialsInTheirOrder, so
    // what an earlier case changed has to be put back here.
    plan = SourcePlan{};
    work = Work{};
    selection.claim.reset();
    ports = std::make_shared<testing::FakePorts>();
    now = ports->clock;
    // The allowance ended 10 ms ago. The service's envelope below takes its bounds, revision and
    // epoch from it, so plan and work describe the same expired envelope.
    allowance = nsw_fakes::allowance(now - std::chrono::seconds(1), now - milliseconds(10), 3'000'000, 2'500'000);
    allowance.sid = 0;
    source_plan::ServiceIdentity service;
    service.envelope = source_plan::ServiceEnvelope{allowance.grant.valid_from,
                                                    allowance.grant.valid_until,
                                                    allowance.revision,
                                                    allowance.grant.epoch,
                                                    2'000'000,
                                                    0};
    // The root ties the plan's service to the work's allowance; with different values the two
    // could not be matched.
    service.timeline = allowance.root;
    plan.source = 42;
    plan.revision = 8;
    plan.targets.base_bitrate_bps = 2'000'000;
    plan.budget = source_plan::Budget::aggregate(2'000'000, 0);
    plan.services = std::make_shared<const std::vector<source_plan::ServiceIdentity>>(
        std::vector<source_plan::ServiceIdentity>{service});
    ports->plans[0] = plan;
    nsw_fakes::publish_service(work, now, 2'000'000, 5'000'000);
    work.with_state([&](native_source_work::State& s) {
      s.video_allowance = native_source_work::VideoAllowance{allowance, 10'000'000};
    });
    // Receipt and token both name the owner held by the ports. Replacing ports->owner alone is
    // therefore enough to make the claim belong to somebody else.
    receipt = receipt_of(ports->owner, now + std::chrono::seconds(1), std::chrono::seconds(2));
    selection.claim = SourceClaim{source_plan::Token{ports->owner, nullptr, {1, 2}}, receipt};
    selection.claim_source = 42;
  }
  void TearDown() override { Logged::TearDown(); }
  // Gives the work a discovery epoch under the same allowance and scope as its video allowance,
  // with the given bytes already used, so that they count against the limit a grant may adopt.
  void seal(std::uint64_t bytes) {
    work.with_state([&](native_source_work::State& s) {
      auto epoch = std::make_shared<native_source_work::discovery::Epoch>();
      epoch->allowance = allowance;
      epoch->authority = allowance.discovery_scope;
      epoch->total_bytes = bytes;
      s.discovery_epoch = epoch;
    });
  }
  bool ask(DenialLimiter& limiter) {
    return native_revalidation(Budget::source(milliseconds(20)), *ports, {work}, 0, 42, plan, selection, now, limiter);
  }
  std::optional<std::string> last_denial() const {
    std::optional<std::string> out;
    for (const auto& e : events("native revalidation grant denied")) {
      // Debug lines are written for repeats too, unlike the full info line, so the last one
      // belongs to the latest denial.
      if (e.level == platform::log::Level::debug) out = e.payload;
    }
    return out;
  }

  std::shared_ptr<testing::FakePorts> ports;
  Instant now{};
  ladder_alloc::network::NativeVideoAllowance allowance;
  SourcePlan plan;
  Work work;
  std::shared_ptr<testing::FakeReceipt> receipt;
  testing::FakeSelection selection;
};

TEST_F(Revalidation, AdoptsTheSmallerOfOneFramesRoomAndTheWindowsAccrual) {
  DenialLimiter limiter;
  EXPECT_TRUE(ask(limiter));
  ASSERT_EQ(ports->requests.size(), 1u);
  const auto& request = ports->requests[0];
  EXPECT_EQ(request.closes_at, now + milliseconds(250));
  ASSERT_EQ(request.limits->size(), 1u);
  // 3 Mbit/s: a 7,500-byte quantum and a 60,000-byte ceiling; 93,750 bytes accrue in 250 ms.
  EXPECT_EQ(request.limits->front().original_maximum, 67'500u);
  // The quantum is one 20 ms frame: 3'000'000 * 0.02 / 8 = 7'500 bytes. With the ceiling that
  // makes 67'500, which is below the accrual and so wins.
  EXPECT_EQ(request.limits->front().original_rate_bps, 3'000'000u);
  EXPECT_EQ(events("native revalidation grant adopted").size(), 1u);
}

TEST_F(Revalidation, SealedDiscoveryBytesAgainstTheLimit) {
  struct Case {
    std::uint64_t sealed;
    std::optional<std::uint64_t> denial;
  };
  // The unsealed limit is 67'500 and one frame needs 7'500. Sealing 60'000 leaves exactly one
  // frame and is granted; 60'001 leaves 7'499 and 67'500 leaves nothing, both code 15; 67'501 is
  // past the limit itself, code 17.
  for (const auto& c : {Case{67'500, 15}, Case{60'001, 15}, Case{67'501, 17}, Case{60'000, std::nullopt}}) {
    DenialLimiter limiter;
    seal(c.sealed);
    ports->requests.clear();
    const bool granted = ask(limiter);
    if (c.denial) {
      EXPECT_FALSE(granted) << c.sealed;
      EXPECT_TRUE(ports->requests.empty()) << c.sealed;
      ASSERT_TRUE(last_denial()) << c.sealed;
      EXPECT_NE(last_denial()->find("code=" + std::to_string(*c.denial) + " "), std::string::npos) << *last_denial();
    } else {
      EXPECT_TRUE(granted) << c.sealed;
      ASSERT_EQ(ports->requests.size(), 1u);
      EXPECT_EQ(ports->requests[0].limits->front().original_maximum, 7'500u);
    }
  }
}

TEST_F(Revalidation, ASecondWorkWithoutAllowanceDeniesTheWholeGrant) {
  native_recovery_timeline::testing::RecordingScope timeline;
  Work second;
  nsw_fakes::publish_service(second, now, 2'000'000, 5'000'000);
  DenialLimiter limiter;
  // The second work has a published service but no video allowance. The first would be granted
  // alone, so the refusal shows that a grant covers the whole list or nothing.
  EXPECT_FALSE(native_revalidation(Budget::source(milliseconds(20)), *ports, {work, second}, 0, 42, plan, selection,
                                   now, limiter));
  EXPECT_TRUE(ports->requests.empty()) << "the first work's limit is discarded";
  ASSERT_TRUE(last_denial());
  EXPECT_NE(last_denial()->find("code=13 "), std::string::npos) << *last_denial();
  using Row = native_recovery_timeline::testing::RecordingTimeline::Row;
  bool adopted = false;
  bool denied = false;
  for (const Row& row : timeline.rows()) {
    // The channel and code are tested first, so at(3) is reached just for rows of the kind that
    // carries a limit.
    adopted |= row.root == allowance.root && row.channel == 6 && row.code == 29 && row.values.at(3) == 67'500u;
    // The values are the denial code 13, the source 42 and the plan revision 8 set up by the
    // fixture.
    denied |= row == Row{allowance.root, 6, 26, {13, 42, 8}};
  }
  EXPECT_TRUE(adopted) << "the first work's limit was adopted before the second refused";
  EXPECT_TRUE(denied) << "the denial is on the service's timeline";
}

TEST_F(Revalidation, PlanDenialsInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(Revalidation&)> change;
    std::uint64_t code;
  };
  const std::vector<Case> cases = {
      {"another source", [](Revalidation& f) { f.plan.source = 41; }, 2},
      {"a data-channel trial",
       [](Revalidation& f) {
         // The plan holds its services as a shared const vector, so a case copies the vector,
         // edits the copy and puts it in place of the old one.
         auto services = *f.plan.services;
         services[0].trial_key = source_plan::TrialKey{1, 2, 3};
         f.plan.services = std::make_shared<const std::vector<source_plan::ServiceIdentity>>(services);
       },
       3},
      {"a marker without key-only",
       [](Revalidation& f) {
         f.plan.marker = source_plan::Marker{f.now, f.now + milliseconds(5)};
       },
       5},
      {"a fresh envelope offers the base",
       [](Revalidation& f) {
         auto services = *f.plan.services;
         // Moves the end from 10 ms ago to 1 ms ahead, so the envelope still holds and the base of
         // 2'000'000 can be offered without a grant.
         services[0].envelope->valid_until = f.now + milliseconds(1);
         f.plan.services = std::make_shared<const std::vector<source_plan::ServiceIdentity>>(services);
       },
       6},
      {"no envelope expired and no base",
       [](Revalidation& f) {
         auto services = *f.plan.services;
         services[0].envelope->valid_until = f.now + milliseconds(1);
         f.plan.services = std::make_shared<const std::vector<source_plan::ServiceIdentity>>(services);
         // The envelope is as fresh as in the case before; taking the base away as well is what
         // turns code 6 into 7.
         f.plan.targets.base_bitrate_bps = 0;
       },
       7},
      {"no claim", [](Revalidation& f) { f.selection.claim.reset(); }, 9},
      {"another recovery owner", [](Revalidation& f) { f.ports->owner = std::make_shared<int>(1); }, 11},
      {"no video allowance",
       [](Revalidation& f) { f.work.with_state([](native_source_work::State& s) { s.video_allowance.reset(); }); }, 13},
      {"no service",
       [](Revalidation& f) { f.work.with_state([](native_source_work::State& s) { s.source_service.reset(); }); }, 16},
  };
  for (const auto& c : cases) {
    // The framework has already run SetUp once, so the pair is called in this order. The
    // framework's own TearDown then matches the last SetUp, and last_denial() sees the current
    // case alone.
    TearDown();
    SetUp();
    c.change(*this);
    DenialLimiter limiter;
    EXPECT_FALSE(ask(limiter)) << c.name;
    ASSERT_TRUE(last_denial()) << c.name;
    EXPECT_NE(last_denial()->find("code=" + std::to_string(c.code) + " "), std::string::npos)
        << c.name << ": " << *last_denial();
  }
}

}  // namespace
}  // namespace tavric_host::native_source_admission
