/*
 * Drives single probe transactions through reserve, announce, close and complete with hand-picked
 * times, and checks the resulting state at the edges of each limit. Times are plain arguments, so
 * no clock is involved and each case is exact. At the default rate one byte takes one microsecond,
 * which lets byte counts be read directly as expected gaps.
 */
#include "googcc/native/session/probe_transaction.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tavric_googcc {
namespace {

using State = ProbeTransaction::State;

// Cluster 7, deadline 1 s, 100,000-byte budget, 1,000 bytes and one probe
// needed, at 8 Mbit/s (1 byte per µs).
ProbeTransaction MakeProbe(int64_t min_bytes = 1'000, int64_t min_probes = 1, int64_t budget = 100'000) {
  return ProbeTransaction(7, 1'000'000, budget, min_bytes, 8'000'000, min_probes);
}

TEST(ProbeTransactionTest, CompletionMayLagItsSendTimeBy10msAndNoMore) {
  struct Case {
    int64_t lag_us;
    State state;
  };
  // Sent at 100, the packet completes at 10,100 or 10,101. Its 1,000 bytes just meet the minimum,
  // so only the lag separates the two outcomes.
  for (const Case c : {Case{10'000, State::kComplete}, Case{10'001, State::kAborted}}) {
    ProbeTransaction probe = MakeProbe();
    ASSERT_TRUE(probe.Reserve(1, 1'000, 100, 100));
    ASSERT_TRUE(probe.Announce(1, 100));
    // Closing first makes the last Complete give the verdict; without it the state would stay
    // kOpen.
    probe.CloseEmissions();
    probe.Complete(1, true, 100 + c.lag_us);
    EXPECT_EQ(probe.state(), c.state) << c.lag_us;
  }
}

TEST(ProbeTransactionTest, ReservationsSharingASendTimeCountAsOneProbe) {
  // Two packets released together are one probe: two probes are needed.
  ProbeTransaction together = MakeProbe(/*min_bytes=*/1'000, /*min_probes=*/2);
  ASSERT_TRUE(together.Reserve(1, 600, 100, 100));
  ASSERT_TRUE(together.Reserve(2, 600, 100, 100));
  ASSERT_TRUE(together.Announce(1, 100));
  ASSERT_TRUE(together.Announce(2, 100));
  together.CloseEmissions();
  together.Complete(1, true, 200);
  together.Complete(2, true, 200);
  EXPECT_EQ(together.completed_probes(), 1);
  EXPECT_EQ(together.completed_bytes(), 1'200);
  // 1,200 bytes clear the 1,000-byte minimum, so the abort comes from the probe count alone.
  EXPECT_EQ(together.state(), State::kAborted);

  // Released 600 µs apart at 1 byte/µs they are two probes on the rate.
  ProbeTransaction apart = MakeProbe(/*min_bytes=*/1'000, /*min_probes=*/2);
  ASSERT_TRUE(apart.Reserve(1, 600, 100, 100));
  ASSERT_TRUE(apart.Reserve(2, 600, 700, 700));
  ASSERT_TRUE(apart.Announce(1, 100));
  ASSERT_TRUE(apart.Announce(2, 700));
  apart.CloseEmissions();
  apart.Complete(1, true, 200);
  // The first probe's 600 bytes predict a 600 µs gap, and 800 - 200 is exactly that.
  apart.Complete(2, true, 800);
  EXPECT_EQ(apart.completed_probes(), 2);
  EXPECT_EQ(apart.state(), State::kComplete);
}

TEST(ProbeTransactionTest, ProbesOffTheClusterRateAbort) {
  // After a first probe of 3,000 bytes at 1 byte/µs the next should complete
  // 3,000 µs later: more than 1 ms early or 10 ms late measures something else.
  struct Case {
    int64_t after_first_us;
    State state;
  };
  // The expected gap is 3,000 µs, so the accepted range is 2,000 to 13,000 µs inclusive; each
  // bound is tried on both sides.
  for (const Case c : {Case{1'999, State::kAborted}, Case{2'000, State::kOpen}, Case{13'000, State::kOpen},
                       Case{13'001, State::kAborted}}) {
    // Emissions are never closed here, so a probe that passes the rate check stays kOpen instead
    // of reaching a verdict.
    ProbeTransaction probe = MakeProbe(1'000, 2);
    ASSERT_TRUE(probe.Reserve(1, 3'000, 100, 100));
    // Puts the second send 100 µs before its completion, well inside the 10 ms lag limit, so only
    // the rate check can abort. For 1,999 it is sent at 2,899 and completes at 2,999.
    const int64_t second_send = 1'000 + c.after_first_us - 100;
    ASSERT_TRUE(probe.Reserve(2, 600, second_send, 100));
    ASSERT_TRUE(probe.Announce(1, 100));
    // Announce does not compare its time with the send time, so announcing the second packet early
    // is accepted.
    ASSERT_TRUE(probe.Announce(2, 100));
    probe.Complete(1, true, 1'000);
    probe.Complete(2, true, 1'000 + c.after_first_us);
    EXPECT_EQ(probe.state(), c.state) << c.after_first_us;
  }
}

TEST(ProbeTransactionTest, BudgetAndOpenReservationBounds) {
  ProbeTransaction probe = MakeProbe(1'000, 1, /*budget=*/10'000);
  ASSERT_TRUE(probe.Reserve(1, 9'000, 0, 0));
  // A refused reservation charges nothing, which is why the next 1,000 bytes still fit exactly.
  EXPECT_FALSE(probe.Reserve(2, 1'001, 0, 0));
  EXPECT_TRUE(probe.Reserve(3, 1'000, 0, 0));
  EXPECT_EQ(probe.reserved_bytes(), 10'000);

  ProbeTransaction many = MakeProbe();
  for (int64_t id = 1; id <= 64; ++id) ASSERT_TRUE(many.Reserve(id, 10, 0, 0)) << id;
  // The 64 open reservations hold only 640 of 100,000 bytes, so it is the count limit that refuses
  // this one.
  EXPECT_FALSE(many.Reserve(65, 10, 0, 0));
  EXPECT_FALSE(many.Reserve(66, 10, 1'000'000, 1'000'000)) << "at the deadline";
}

TEST(ProbeTransactionTest, DeadlineWithEmissionsOpenAbortsEvenWhenAllAnnounced) {
  ProbeTransaction probe = MakeProbe();
  ASSERT_TRUE(probe.Reserve(1, 1'000, 0, 0));
  ASSERT_TRUE(probe.Announce(1, 0));
  // With emissions still open the probe cannot be drained, so the deadline aborts it although its
  // one packet is announced.
  EXPECT_TRUE(probe.ServiceDeadline(1'000'000));
  EXPECT_EQ(probe.state(), State::kAborted);

  // Closed and announced: the transaction waits for the physical completion.
  ProbeTransaction closed = MakeProbe();
  ASSERT_TRUE(closed.Reserve(1, 1'000, 0, 0));
  ASSERT_TRUE(closed.Announce(1, 0));
  closed.CloseEmissions();
  EXPECT_TRUE(closed.ServiceDeadline(1'000'000));
  EXPECT_EQ(closed.state(), State::kAwaitingPhysical);
  // The state is still kAwaitingPhysical, but a second call reports no action, so a caller sees
  // the deadline acted on once.
  EXPECT_FALSE(closed.ServiceDeadline(1'000'001)) << "serviced once";
}

TEST(ProbeTransactionTest, ContractBreachesThrowTheirTexts) {
  // Returns an empty text when nothing is thrown, so a missing exception fails the comparison;
  // other exception types pass through.
  auto message = [](auto&& action) -> std::string {
    try {
      action();
    } catch (const std::invalid_argument& error) {
      return error.what();
    }
    return "";
  };
  // Each constructor call breaks one bound only: a negative cluster id, a minimum of 11 over a
  // budget of 10, and a budget one past the 32-bit maximum. A deadline of 0 is itself valid.
  EXPECT_EQ(message([] { ProbeTransaction(-1, 0, 10, 1, 1, 1); }), "invalid finite probe reservation");
  EXPECT_EQ(message([] { ProbeTransaction(1, 0, 10, 11, 1, 1); }), "invalid finite probe reservation");
  EXPECT_EQ(message([] { ProbeTransaction(1, 0, 2'147'483'648, 1, 1, 1); }), "invalid finite probe reservation");
  ProbeTransaction probe = MakeProbe();
  ASSERT_TRUE(probe.Reserve(1, 10, 0, 0));
  EXPECT_EQ(message([&] { probe.Reserve(1, 10, 0, 0); }), "duplicate probe emission");
  // Id 2 was never reserved, and the lookup throws before any state changes.
  EXPECT_EQ(message([&] { probe.Complete(2, true, 0); }), "unknown probe completion");
}

TEST(ProbeTransactionTest, ReturningAnUnannouncedReservationAborts) {
  ProbeTransaction probe = MakeProbe();
  ASSERT_TRUE(probe.Reserve(1, 10, 0, 0));
  ASSERT_TRUE(probe.Reserve(2, 10, 0, 0));
  ASSERT_TRUE(probe.Announce(2, 0));
  // The announced packet is refused and keeps its reservation; handing back the unannounced one is
  // what aborts the probe.
  EXPECT_FALSE(probe.ReturnUnannounced(2));
  EXPECT_TRUE(probe.ReturnUnannounced(1));
  EXPECT_EQ(probe.state(), State::kAborted);
}

}  // namespace
}  // namespace tavric_googcc
