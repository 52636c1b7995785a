/*
 * Exercises the timeout block on a virtual clock, where `rt.advance` alone decides when a block
 * ends, and once on four worker threads. The usual path is that `Read` builds a small plan,
 * `guard` hands out a guard for it, `note` reports a timeout through that guard, and the next
 * `guard` for the same key is refused. Test bodies run as coroutines, so a failed precondition
 * leaves with `co_return` after an EXPECT, since the ASSERT macros expand to a plain `return`.
 */
#include "velid-webdata/odata/timeout_block.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "velid-webdata/text/testing/parse_into.h"

namespace velid_webdata_odata::timeout_block {
namespace {

namespace node = ir::plan::node;
using ir::fragment::BackendError;
using platform::runtime::Runtime;
using platform::runtime::Task;

ir::exec::Principal who(const char* subject) {
  ir::exec::Principal p;
  p.subject = subject;
  return p;
}

// A read of one table, filtered by a regex match on `pattern`.
struct Read {
  ir::plan::Plan plan;
  ir::id::PlanId root;
  velid_webdata_planner::Planned planned;
  // The pattern goes between the quotes unescaped, so it must not hold a single quote itself. If
  // the predicate does not parse, the root is the bare scan and the plan has no regex scope.
  explicit Read(const char* pattern) {
    const auto scan = *plan.add(node::Scan{{"t", ir::source::BackendId{"mem"}}});
    const auto pred =
        velid_webdata_text::testing::parse_into(plan, std::string("(regex ecmascript cs $Name '") + pattern + "')");
    root = pred ? *plan.add(node::Filter{scan, *pred}) : scan;
  }
};

// Whether the read is let through now.
bool passes(TimeoutBlock& block, const std::optional<ir::exec::Principal>& p, const Read& r, std::uint64_t shape) {
  // Only asks and never notes a timeout, so a probe cannot block the key it tests. A read let
  // through without a guard would count as passing too.
  return block.guard(p, r.plan, r.root, shape, r.planned, std::nullopt).has_value();
}

TEST(TimeoutBlockTest, ATimeoutBlocksThatShapeAndCallerUntilTheBlockEnds) {
  Runtime rt = Runtime::virtual_time();
  rt.block_on([&]() -> Task<void> {
    auto block = std::make_shared<TimeoutBlock>(std::chrono::seconds(30));
    const Read a("^a"), b("^b");
    EXPECT_EQ(scope_names(a.plan, a.root), (std::vector<std::string>{"^a"}));
    // No shape id: no guard, never blocked.
    auto none = block->guard(who("ann"), a.plan, a.root, std::nullopt, a.planned, std::nullopt);
    // Two layers are tested: the outer value says the read was not refused, the inner one whether
    // it got a guard.
    EXPECT_TRUE(none);
    if (!none) co_return;
    EXPECT_FALSE(*none);

    auto g = block->guard(who("ann"), a.plan, a.root, 7, a.planned, std::nullopt);
    EXPECT_TRUE(g && *g);
    if (!g || !*g) co_return;
    (**g)->note(BackendError::internal("not a timeout"));
    EXPECT_TRUE(passes(*block, who("ann"), a, 7));
    // The counter is shared by the whole process, so the test compares against a starting value
    // and not against zero.
    const std::uint64_t refused = TimeoutBlock::refused_total();
    (**g)->note(BackendError::timeout());
    auto again = block->guard(who("ann"), a.plan, a.root, 7, a.planned, std::nullopt);
    EXPECT_FALSE(again);
    if (again) co_return;
    EXPECT_EQ(again.error().status(), 429);
    EXPECT_EQ(again.error().code(), "QueryBlocked");
    EXPECT_EQ(again.error().headers().size(), 1U);
    if (again.error().headers().empty()) co_return;
    EXPECT_EQ(again.error().headers()[0].first, "Retry-After");
    EXPECT_EQ(again.error().headers()[0].second, "30");
    EXPECT_EQ(TimeoutBlock::refused_total(), refused + 1);
    // Another caller, another pattern, another shape, the anonymous caller.
    EXPECT_TRUE(passes(*block, who("bob"), a, 7));
    EXPECT_TRUE(passes(*block, who("ann"), b, 7));
    EXPECT_TRUE(passes(*block, who("ann"), a, 8));
    EXPECT_TRUE(passes(*block, std::nullopt, a, 7));

    // 29.5 s of the 30 s block have passed, so 0.5 s is left; cutting it to whole seconds would
    // tell the caller to retry after 0.
    rt.advance(std::chrono::milliseconds(29'500));
    auto late = block->guard(who("ann"), a.plan, a.root, 7, a.planned, std::nullopt);
    EXPECT_FALSE(late);
    if (late) co_return;
    EXPECT_EQ(late.error().headers()[0].second, "1");  // rounded up
    // Exactly 30 s have now passed, and the key is already free at that instant.
    rt.advance(std::chrono::milliseconds(500));
    EXPECT_TRUE(passes(*block, who("ann"), a, 7));
    EXPECT_EQ(block->blocked(), 0U);  // the expired key was removed
    co_return;
  }());
}

TEST(TimeoutBlockTest, ATimeoutPastTheDeadlineBlocksNothing) {
  Runtime rt = Runtime::virtual_time();
  rt.block_on([&]() -> Task<void> {
    auto block = std::make_shared<TimeoutBlock>(std::chrono::seconds(30));
    const Read a("^a");
    const auto deadline = platform::runtime::now() + std::chrono::seconds(1);
    auto g = block->guard(std::nullopt, a.plan, a.root, 7, a.planned, deadline);
    EXPECT_TRUE(g && *g);
    if (!g || !*g) co_return;
    // The clock now stands exactly at the deadline, which already counts as the request's own time
    // running out.
    rt.advance(std::chrono::seconds(1));
    (**g)->note(BackendError::timeout());
    EXPECT_EQ(block->blocked(), 0U);
    EXPECT_TRUE(passes(*block, std::nullopt, a, 7));
    co_return;
  }());
}

TEST(TimeoutBlockTest, TheOldestKeyLeavesAFullTable) {
  Runtime rt = Runtime::virtual_time();
  rt.block_on([&]() -> Task<void> {
    auto block = std::make_shared<TimeoutBlock>(std::chrono::seconds(30));
    const Read a("^a");
    // The bound is inclusive, so 10001 distinct keys go into a table of 10000 and shape 0,
    // recorded first, has to leave. The clock does not move meanwhile, so age rests on the order
    // of recording.
    for (std::uint64_t shape = 0; shape <= TimeoutBlock::kMaxEntries; ++shape) {
      block->record(BlockKey{{"^a"}, shape, std::nullopt}, platform::runtime::now());
    }
    EXPECT_EQ(block->blocked(), TimeoutBlock::kMaxEntries);
    EXPECT_TRUE(passes(*block, std::nullopt, a, 0));
    EXPECT_FALSE(passes(*block, std::nullopt, a, 1));
    EXPECT_FALSE(passes(*block, std::nullopt, a, TimeoutBlock::kMaxEntries));
    co_return;
  }());
}

// One caller's requests, each of shape k % 10, timing out whenever let through.
Task<void> hammer(std::shared_ptr<TimeoutBlock> block, const char* subject, std::atomic<int>* refused) {
  const Read a("^a");
  // After the first ten rounds all ten shapes are blocked for this subject, so at least the other
  // 40 rounds are refused.
  for (std::uint64_t k = 0; k < 50; ++k) {
    auto g = block->guard(who(subject), a.plan, a.root, k % 10, a.planned, std::nullopt);
    if (!g) {
      refused->fetch_add(1);
    } else if (*g) {
      (**g)->note(BackendError::timeout());
    }
  }
  co_return;
}

Task<void> join_all(std::vector<platform::runtime::JoinHandle<void>> handles) {
  for (auto& h : handles) (void)co_await h;
}

// Guards and timeouts from several worker threads at once (run under TSan).
TEST(TimeoutBlockTest, ConcurrentGuardsAndTimeouts) {
  Runtime rt = Runtime::multi_thread(4);
  // An hour keeps blocks from expiring during the run, which the exact count at the end relies on.
  auto block = std::make_shared<TimeoutBlock>(std::chrono::hours(1));
  std::atomic<int> refused{0};
  std::vector<platform::runtime::JoinHandle<void>> handles;
  handles.reserve(8);
  for (int t = 0; t < 8; ++t) handles.push_back(rt.spawn(hammer(block, t % 2 == 0 ? "ann" : "bob", &refused)));
  // The workers write to `refused` through a pointer to this frame, so they must be joined before
  // it is read or goes away.
  rt.block_on(join_all(std::move(handles)));
  EXPECT_EQ(block->blocked(), 20U);  // ten shapes for each of two callers
  EXPECT_GT(refused.load(), 0);
}

}  // namespace
}  // namespace velid_webdata_odata::timeout_block
