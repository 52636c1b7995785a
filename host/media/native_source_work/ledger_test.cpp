/*
 * Checks the rules of a Work's ledger one at a time: closing, charging, the close handler, the
 * loss tail, packetization and identity. Each test builds its own Work, so none depends on
 * another. States that are hard to reach are written straight into State through with_state, and
 * such a test restores the fields before its holders and Work are destroyed.
 */
#include "host/media/native_source_work/ledger.h"

#include <gtest/gtest.h>

#include <memory>

#include "host/media/native_source_work/testing/fakes.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/testing/panic_capture.h"

namespace tavric_host::native_source_work {
namespace {

using testing::FakeSendBook;

TEST(Work, ClosingKeepsTheFirstReasonAndGrantsTheDrainOnlyWhenSuperseded) {
  struct Case {
    const char* reason;
    std::uint64_t drain;
  };
  for (const Case c : {Case{"superseded", kSupersededDrainBytes}, Case{"explicit-or-lifecycle", 0}}) {
    SCOPED_TRACE(c.reason);
    Work work;
    EXPECT_EQ(work.close_reason(), std::nullopt);
    work.close_because(c.reason);
    work.close_because("superseded");
    EXPECT_EQ(work.close_reason(), c.reason) << "the first reason stays";
    // Keeps the packets alive so their charges stay on the ledger during the loop; clear() below
    // returns them before the total is read.
    std::vector<Packet> drained;
    std::uint64_t sum = 0;
    while (auto p = work.independent_packet(1'000)) {
      sum += p->cost();
      drained.push_back(std::move(*p));
    }
    // The loop takes whole packets of 1'000, so the sum is the drain rounded down: a drain of
    // 2'500 would give 2'000. With no drain the loop never runs.
    EXPECT_EQ(sum, c.drain / 1'000 * 1'000) << "the second close granted nothing more";
    if (c.drain != 0) {
      // This packet dies at the end of the statement, yet the next line expects even one byte to
      // be refused: returning a packet doesn't refill the drain. The drain must not be a multiple
      // of 1'000, or this would ask for zero bytes.
      EXPECT_TRUE(work.independent_packet(c.drain - sum)) << "the rest of the allowance still fits";
      EXPECT_FALSE(work.independent_packet(1));
    }
    drained.clear();
    const Snapshot s = work.snapshot();
    EXPECT_TRUE(s.closed);
    EXPECT_EQ(s.total, 0u);
  }
}

TEST(Work, IndependentPacketsChargeAndReturnTheirCost) {
  Work work;
  EXPECT_FALSE(work.independent_packet(0)) << "a packet of no bytes";
  auto a = work.independent_packet(1'200);
  ASSERT_TRUE(a);
  {
    auto b = work.independent_packet(300);
    EXPECT_EQ(work.snapshot().total, 1'500u);
    EXPECT_EQ(work.snapshot().uncommitted, 1'500u);
  }
  EXPECT_EQ(work.snapshot().total, 1'200u);
  Packet moved = std::move(*a);
  a.reset();
  EXPECT_EQ(work.snapshot().total, 1'200u) << "a moved-from packet returns nothing";
  // Leaves room for exactly 1'200 more bytes, so 1'201 is the smallest request that overflows.
  work.with_state([](State& s) { s.total = UINT64_MAX - 1'200; });
  EXPECT_FALSE(work.independent_packet(1'201)) << "overflow refuses";
  // Restores the real charge, because moved still has its 1'200 bytes to give back when the test
  // ends.
  work.with_state([](State& s) { s.total = 1'200; });
}

TEST(Work, CloseHandlerRunsOnceOutsideTheLock) {
  Work work;
  int runs = 0;
  ASSERT_TRUE(work.on_close([&] {
    ++runs;
    EXPECT_TRUE(work.snapshot().closed) << "the handler may read the Work";
  }));
  int second = 0;
  const auto refused = work.on_close([&] { ++second; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "source close handler already installed");
  work.close_because("explicit-or-lifecycle");
  work.close_because("explicit-or-lifecycle");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(second, 0);
  int late = 0;
  // Accepted although a handler was installed earlier, because the Work is closed by now; the
  // handler runs before on_close returns.
  EXPECT_TRUE(work.on_close([&] { ++late; }));
  EXPECT_EQ(late, 1) << "a closed Work runs the handler at once";
}

TEST(Work, LossTailAndDependencyLimit) {
  Work work;
  EXPECT_FALSE(work.enable_dependency_limit()) << "tail identity unknown";
  work.publish_loss_tail(0, 0);
  EXPECT_FALSE(work.snapshot().closed) << "before the limit it only records";
  work.publish_loss_tail(2, 5);
  EXPECT_EQ(work.snapshot().loss_tail_count, 5u);
  ASSERT_TRUE(work.enable_dependency_limit());
  // The same call as the first one, but with the dependency limit on an unknown tail now closes
  // the Work.
  work.publish_loss_tail(0, 0);
  EXPECT_EQ(work.close_reason(), "loss-tail-identity-unknown");
  EXPECT_FALSE(work.enable_dependency_limit()) << "closed";
}

TEST(Work, PacketizationBindsOnce) {
  Work work;
  auto book = std::make_shared<const FakeSendBook>();
  // A second book of the same type, to show that the binding goes by which object it is.
  auto other = std::make_shared<const FakeSendBook>();
  EXPECT_TRUE(work.native_packetization_matches(1'200, 0, other)) << "nothing bound";
  EXPECT_TRUE(work.bind_native_packetization(1'200, 0, book));
  EXPECT_TRUE(work.bind_native_packetization(1'200, 0, book)) << "the same binding again";
  EXPECT_FALSE(work.bind_native_packetization(1'200, 0, other));
  EXPECT_FALSE(work.bind_native_packetization(1'200, 1, book));
  EXPECT_FALSE(work.native_packetization_matches(1'000, 0, book));
  EXPECT_TRUE(work.native_packetization_matches(1'200, 0, book));
  work.close_because("explicit-or-lifecycle");
  EXPECT_FALSE(work.bind_native_packetization(1'200, 0, book));
  EXPECT_TRUE(work.native_packetization_matches(1'200, 0, book)) << "matching ignores the close";
}

TEST(Work, ClonesShareOneLedgerAndLabelsDoNotMakeIdentity) {
  Work a(42);
  Work b = a;  // NOLINT(performance-unnecessary-copy-initialization): a clone is what is tested
  Work c(42);
  EXPECT_TRUE(a.same(b));
  EXPECT_FALSE(a.same(c));
  auto p = b.independent_packet(10);
  EXPECT_EQ(a.snapshot().total, 10u);
  EXPECT_NE(Work().id, Work().id);
}

TEST(Work, BrokenInvariantStopsTheSnapshot) {
  platform::runtime::testing::PanicCapture capture;
  Work work;
  // One pending byte against a total of zero breaks the rule that commitments fit within the
  // total.
  work.with_state([](State& s) { s.pending = 1; });
  try {
    (void)work.snapshot();
    ADD_FAILURE() << "the snapshot passed";
  } catch (const platform::runtime::Panic& p) {
    EXPECT_EQ(p.text(), "pending/future commitments exceed total work");
  }
  work.with_state([](State& s) { s.pending = 0; });
}

}  // namespace
}  // namespace tavric_host::native_source_work
