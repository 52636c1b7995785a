// The scaled install's records: request revisions and their retry gate,
// ticket validity, the pending slot, the retirement hand-back and the turn.
#include "host/capture/capture_mac/install.h"

#include <gtest/gtest.h>

namespace tavric_host::capture_mac::install {
namespace {

using Clock = ScaledRequest::Clock;
using namespace std::chrono_literals;

const ScaledConfig kHalf{{960, 540}, false, true, 0};
const ScaledConfig kQuarter{{480, 270}, false, true, 0};

TEST(ScaledRequestTest, RevisionsAndTheRetryGate) {
  ScaledRequest request;
  const auto t0 = Clock::time_point{} + 100s;
  const auto r = request.request(kHalf, t0);
  ASSERT_TRUE(r);
  EXPECT_EQ(request.request(kHalf, t0 + 5s), r);  // the same config keeps its revision

  request.failed(*r, t0);
  EXPECT_EQ(request.request(kHalf, t0 + 999ms), std::nullopt);  // gated for a second
  EXPECT_EQ(request.request(kHalf, t0 + 1s), r);
  request.failed(*r, t0 + 1s);
  // A new config is asked for at once, and an old revision's failure is ignored.
  EXPECT_EQ(request.request(kQuarter, t0 + 1100ms), *r + 1);
  request.failed(*r, t0 + 1100ms);
  EXPECT_EQ(request.request(kQuarter, t0 + 1100ms), *r + 1);
  // Going back to full resolution is a change too.
  EXPECT_EQ(request.request(std::nullopt, t0 + 2s), *r + 2);
  EXPECT_EQ(request.identity(), (std::pair<std::uint64_t, std::optional<ScaledConfig>>{*r + 2, std::nullopt}));
}

TEST(ScaledRequestTest, TicketStaysCurrentOnlyWhileNothingMoved) {
  const std::pair<std::uint64_t, std::optional<ScaledConfig>> requested{4, kHalf};
  struct Case {
    const char* name;
    std::uint64_t epoch;
    std::pair<std::uint64_t, std::optional<ScaledConfig>> requested;
    std::optional<ScaledConfig> wanted;
    bool source;
    bool current;
  };
  const Case cases[] = {
      {"unchanged", 7, requested, kHalf, true, true},
      {"source retired", 7, requested, kHalf, false, false},
      {"revision moved", 7, {5, kHalf}, kHalf, true, false},
      {"config now wanted differs", 7, requested, kQuarter, true, false},
      {"no longer scaled", 7, requested, std::nullopt, true, false},
      {"another install happened", 8, requested, kHalf, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(scaled_replacement_current(c.source, c.requested, c.wanted, c.epoch, 4, kHalf, 7), c.current) << c.name;
}

TEST(InstallServiceTurnTest, AlternatesScaledFirst) {
  InstallServiceTurn turn;
  EXPECT_EQ(turn.choose(false, false), std::nullopt);
  EXPECT_EQ(turn.choose(true, true), InstallKind::Scaled);
  EXPECT_EQ(turn.choose(true, true), InstallKind::Ll);
  EXPECT_EQ(turn.choose(true, true), InstallKind::Scaled);
  EXPECT_EQ(turn.choose(true, false), InstallKind::Ll);
  EXPECT_EQ(turn.choose(false, true), InstallKind::Scaled);
}

// Every ticket returns what it carries exactly once: installed, refused or
// dropped unseen.
TEST(ScaledTicketTest, HandsItsSessionBackExactlyOnce) {
  auto channel = std::make_shared<RetirementChannel>();
  {
    PendingScaledInstall slot;
    EXPECT_EQ(slot.take(), nullptr);
    slot.put(std::make_unique<ScaledInstallCtx>(kHalf, 1, 0, nullptr, WorkerRetirement(channel)));
    EXPECT_TRUE(slot.ready());
    auto ticket = slot.take();
    ASSERT_NE(ticket, nullptr);
    EXPECT_FALSE(slot.ready());
    slot.put(std::move(ticket));  // put back (a busy publication)
    EXPECT_TRUE(slot.claim_wake());
    EXPECT_FALSE(slot.claim_wake());  // one wake queued at a time
    slot.wake_ran();
    EXPECT_TRUE(slot.claim_wake());
  }  // dropped with the ticket inside: it hands back by itself
  EXPECT_EQ(channel->receive(), nullptr);
  std::shared_ptr<ScaledBase> none;
  EXPECT_FALSE(channel->send(none));  // one value per channel

  // A closed channel: the object is kept, never destroyed on the caller.
  auto closed = std::make_shared<RetirementChannel>();
  closed->close();
  WorkerRetirement retirement(closed);
  retirement.finish(nullptr);
  EXPECT_FALSE(retirement.pending());
}

// A handed-back session keeps no reference on the sending side: the
// worker's is the last one, so it is destroyed there however soon the worker
// drops it. A refused send leaves the session with the caller.
TEST(RetirementChannelTest, SendLeavesNoReferenceWithTheSender) {
  RetirementChannelOf<int> channel;
  auto session = std::make_shared<int>(7);
  const std::weak_ptr<int> watch = session;
  ASSERT_TRUE(channel.send(session));
  EXPECT_EQ(session, nullptr);
  auto received = channel.receive();
  received.reset();
  EXPECT_TRUE(watch.expired());

  auto kept = std::make_shared<int>(8);
  EXPECT_FALSE(channel.send(kept));
  EXPECT_NE(kept, nullptr);
}

TEST(HostLanczosTest, OnUnlessExactlyZero) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"0", false}, {" 0", true}, {"1", true}, {"", true}};
  for (const auto& [text, on] : cases)
    EXPECT_EQ(testing::host_lanczos_rule(platform::env::Value::of(text)), on) << text.value_or("(unset)");
}

}  // namespace
}  // namespace tavric_host::capture_mac::install
