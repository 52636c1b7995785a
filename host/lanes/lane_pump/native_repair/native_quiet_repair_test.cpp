/*
 * Plays quiet repair against a real obligation table, with every instant passed in by hand so that
 * no clock runs. The fixture commits originals, arms them and carries a due ticket through
 * permission and commit, in the order the pump must use. The tests then pin down when an episode
 * may open, how the tail's budget and spacing are spent, what a loss report adds, and when arming
 * is refused. Times are offsets from one base instant, so each expected due time can be worked out
 * from the write times.
 */
#include "host/lanes/lane_pump/native_repair/native_quiet_repair.h"

#include <gtest/gtest.h>

namespace tavric_host::lane_pump::native_quiet_repair {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kGen = 4, kRoute = 9;
constexpr std::uintptr_t kWriterKey = 0x77;
constexpr std::uint32_t kTs = 3000;
constexpr Duration kSpan = 1s;

// Two objects exist so that the bindings carry different writer addresses; their values are never
// read.
int writer_a = 0, writer_b = 0;
const QuietBinding kRtx{.binding = {.writer = &writer_a, .rtx_ssrc = 2, .parent_ssrc = 1, .payload_type = 113}};
const QuietBinding kRebound{.binding = {.writer = &writer_b, .rtx_ssrc = 3, .parent_ssrc = 1, .payload_type = 113}};

struct Episode : ::testing::Test {
  Instant t{std::chrono::seconds(20)};
  RepairObligations o;
  QuietRepair q;

  // Takes a fresh token, commits the original under it, and returns the identity quiet repair
  // gives it. The lookup has to follow the commit, since it reads the obligation the commit made.
  RepairIdentity written(std::uint16_t seq, Instant at) {
    const Token token = o.next_token(kGen);
    o.commit_original(token, seq, kTs, at, kRoute, kWriterKey);
    return *q.quiet_original(o, seq);
  }
  bool arm(std::uint16_t seq, Instant now, const QuietBinding& b = kRtx) {
    return q.arm_quiet(o, seq, kTs, kGen, kRoute, kWriterKey, b, now, kSpan);
  }
  // Permission and commit both happen at the ticket's due instant. A refused permission skips the
  // commit, so nothing is counted for it.
  bool write(const DueTicket& d) {
    return q.quiet_permits(o, d.ticket, d.due, kSpan, kRoute, kWriterKey, kRtx.binding) &&
           q.commit_quiet(o, d.ticket, d.due, kRtx.binding);
  }
};

TEST_F(Episode, OpensOnTheAnchorsWriteAndOnlyOnceUntilClosedThenOnlyForANewerOriginal) {
  const auto first = written(10, t);
  const auto second = written(11, t + 10ms);
  ASSERT_TRUE(q.begin_quiet_episode(o, first, t + 100ms, kSpan));
  // The end is the anchor's write plus the span, t + 1 s, and not the first due plus the span,
  // which would be t + 1.1 s.
  EXPECT_EQ(q.episode_end(), t + 1s);
  EXPECT_EQ(q.next_quiet_at(), t + 100ms);
  EXPECT_EQ(q.first_due_offset(), 100ms);
  EXPECT_FALSE(q.begin_quiet_episode(o, second, t + 110ms, kSpan)) << "one episode at a time";
  q.close_episode(o);
  EXPECT_FALSE(q.begin_quiet_episode(o, first, t + 100ms, kSpan)) << "not the same anchor again";
  EXPECT_TRUE(q.begin_quiet_episode(o, second, t + 110ms, kSpan));
  // A first due at or past the end is refused.
  q.close_episode(o);
  // Written at t + 20 ms with a 1 s span, this episode would end at t + 1020 ms, exactly the first
  // due asked for below.
  const auto third = written(12, t + 20ms);
  EXPECT_FALSE(q.begin_quiet_episode(o, third, t + 1020ms, kSpan));
}

TEST_F(Episode, TheTailGetsAtMostTwoRepairs250msApartLossesStillGetTheirs) {
  const auto tag = written(10, t);
  ASSERT_TRUE(q.begin_quiet_episode(o, tag, t + 100ms, kSpan));
  ASSERT_TRUE(arm(10, t + 50ms));
  auto first = q.next_quiet_ticket(o, t + 50ms, kSpan);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->ticket.exempt);
  EXPECT_EQ(first->due, t + 100ms);
  EXPECT_EQ(first->ticket.deadline, t + 1s);
  ASSERT_TRUE(write(*first));
  EXPECT_EQ(q.episode_quiet_count(), 1);
  // Not before 250 ms after the commit (and after the attempt).
  auto second = q.next_quiet_ticket(o, t + 110ms, kSpan);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->due, t + 350ms);
  // One millisecond short of 100 + 250 ms: the permission checks the time itself and does not rely
  // on the caller having waited.
  EXPECT_FALSE(q.quiet_permits(o, second->ticket, t + 349ms, kSpan, kRoute, kWriterKey, kRtx.binding));
  ASSERT_TRUE(write(*second));
  EXPECT_EQ(q.episode_quiet_count(), 2);
  EXPECT_FALSE(q.next_quiet_ticket(o, t + 700ms, kSpan)) << "the tail budget is spent";
  // A loss report on the newest attempt earns a loss ticket.
  o.find_mut(10)->current->lost_at = t + 500ms;
  auto loss = q.next_quiet_ticket(o, t + 700ms, kSpan);
  ASSERT_TRUE(loss);
  EXPECT_TRUE(loss->ticket.exempt);
  EXPECT_EQ(loss->due, t + 700ms);
  EXPECT_TRUE(write(*loss));
  // The exempt ticket was written, yet the count stays at two.
  EXPECT_EQ(q.episode_quiet_count(), 2);
}

TEST_F(Episode, ALossTicketNeedsALossReport) {
  written(9, t - 20ms);
  const auto tag = written(10, t);
  ASSERT_TRUE(q.begin_quiet_episode(o, tag, t + 100ms, kSpan));
  ASSERT_TRUE(arm(9, t + 10ms));
  ASSERT_TRUE(arm(10, t + 10ms));
  // The newest original is the tail; the older one has no loss: no ticket for it.
  auto next = q.next_quiet_ticket(o, t + 10ms, kSpan);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ticket.tag.osn, 10);
  EXPECT_FALSE(q.quiet_ticket(o, 9, t + 10ms, kSpan, true));
  o.find_mut(9)->original_lost_at = t + 5ms;
  next = q.next_quiet_ticket(o, t + 10ms, kSpan);
  ASSERT_TRUE(next);
  // The loss on 9 wins over the tail 10, whose first due is still t + 100 ms.
  EXPECT_EQ(next->ticket.tag.osn, 9);
  EXPECT_TRUE(next->ticket.exempt);
}

TEST_F(Episode, ArmingIsRefusedPastTheSpanAndUnderAnotherWriter) {
  // Written 1.1 s before the arming, so the 1 s span has already run out.
  written(10, t - 1100ms);
  EXPECT_FALSE(arm(10, t));
  const auto tag = written(11, t);
  ASSERT_TRUE(q.begin_quiet_episode(o, tag, t + 100ms, kSpan));
  ASSERT_TRUE(arm(11, t + 10ms));
  EXPECT_TRUE(arm(11, t + 20ms)) << "armed again under the same writer";
  EXPECT_FALSE(arm(11, t + 20ms, kRebound));
  // The refused rebinding left the first arming in place, so a ticket still comes out; it is then
  // good for the first writer alone.
  auto next = q.next_quiet_ticket(o, t + 20ms, kSpan);
  ASSERT_TRUE(next);
  EXPECT_FALSE(q.quiet_permits(o, next->ticket, next->due, kSpan, kRoute, kWriterKey, kRebound.binding));
  EXPECT_FALSE(q.commit_quiet(o, next->ticket, next->due, kRebound.binding));
  // A retired arming never comes back.
  q.retire_quiet(o, 11);
  EXPECT_FALSE(arm(11, t + 30ms));
  EXPECT_FALSE(q.next_quiet_ticket(o, t + 30ms, kSpan));
}

}  // namespace
}  // namespace tavric_host::lane_pump::native_quiet_repair
