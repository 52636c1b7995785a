// Sessions' allocators, the registry and the chain ladder table together, on
// a paused runtime clock: the heartbeat runs a pass when a publication kicks
// it and every 5 virtual seconds otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "host/encode/chain_ladder/table.h"
#include "host/encode/chain_ladder/testing/fake_ports.h"
#include "host/media/ladder_alloc/registry.h"
#include "host/media/ladder_alloc/session_allocator.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::chain_ladder {
namespace {

using ladder_alloc::AllocRegistry;
using ladder_alloc::SessionAllocator;
using ladder_alloc::SubSlot;
using platform::runtime::Task;
using namespace std::chrono_literals;

// One fixed wall-clock value for the ports, the allocators and the lookups in the first test. Only
// the runtime's virtual clock moves there.
constexpr std::uint64_t kWall = 100'000'000;

// Waits until the primary chain has been published once more than `seen`.
Task<void> next_pass(std::shared_ptr<testing::FakePorts> ports, std::size_t seen) {
  while (ports->taken().size() <= seen) co_await ports->published.notified();
}

struct ChainExpect {
  std::uint32_t ceiling_bps;
  std::uint32_t fps_cap;
  std::size_t rung_floor;
  std::uint8_t hevc_ok;
  std::uint64_t step;
};

// One publication, or the removal of B, and the state expected after the pass that follows. For
// '-' the fields from budget to hevc are not read.
struct Step {
  const char* what;
  char session;  // 'A', 'B', 'C'; '-' drops B
  std::uint32_t budget;
  std::vector<SubSlot> lanes;
  std::uint32_t focus;
  bool hevc;
  ChainExpect chain0, chain1;
  std::chrono::seconds waited;  // virtual time the pass took to come
};

TEST(AllocationFlow, ThreeSessionsOnTwoChains) {
  // Steps build on each other, since earlier publications stay in force. A's 6 Mbit/s shows up as
  // 4.5 + 1.5. B's 2 Mbit/s then pulls chain 0 down to 0.5, and its lack of HEVC clears the flag
  // on both chains. Once B is gone, chain 0 is back at 4.5. Reordering or inserting a step changes
  // the expectations after it.
  const std::vector<Step> steps = {
      {"A watches both, focus 0",
       'A',
       6'000'000,
       {{0, 1}, {1, 1}},
       0,
       true,
       {4'500'000, 0, 0, 1, 3},
       {1'500'000, 0, 0, 1, 4},
       0s},
      {"B short of budget, focus 1, no HEVC",
       'B',
       2'000'000,
       {{0, 1}, {1, 1}},
       1,
       false,
       {500'000, 15, 2, 0, 6},
       {1'500'000, 0, 0, 0, 4},
       0s},
      {"C watches chain 1 alone",
       'C',
       1'000'000,
       {{1, 1}},
       1,
       true,
       {500'000, 15, 2, 0, 6},
       {1'000'000, 0, 0, 0, 5},
       0s},
      {"B's allocator dropped", '-', 0, {}, 0, false, {4'500'000, 0, 0, 1, 3}, {1'000'000, 0, 0, 1, 5}, 5s},
      {"A nearly starved",
       'A',
       1'000'000,
       {{0, 1}, {1, 1}},
       0,
       true,
       {750'000, 0, 1, 1, 5},
       {250'000, 15, 2, 1, 6},
       0s},
  };

  AllocRegistry registry;
  auto ports = std::make_shared<testing::FakePorts>();
  ports->wallclock = kWall;
  auto table = ChainLadderTable::make(registry, ports);
  auto rt = platform::runtime::Runtime::virtual_time();
  // The coroutine takes its inputs as parameters, which its frame keeps across suspensions;
  // captures would live in the lambda object instead. The two references point to locals of the
  // test, which outlive block_on.
  rt.block_on([](const std::vector<Step>& steps, AllocRegistry& registry, std::shared_ptr<testing::FakePorts> ports,
                 std::shared_ptr<ChainLadderTable> table) -> Task<void> {
    table->ensure(0, 20'000'000, 4'000'000);
    table->ensure(1, 20'000'000, 4'000'000);
    // Held by pointer so that a step can destroy B's allocator in the middle of the run.
    auto a = std::make_unique<SessionAllocator>(registry, kWall);
    auto b = std::make_unique<SessionAllocator>(registry, kWall);
    auto c = std::make_unique<SessionAllocator>(registry, kWall);
    for (const Step& s : steps) {
      // Counted before the change is made. Counted afterwards, a pass that had already run would
      // be included, and next_pass would wait for another one.
      const std::size_t seen = ports->taken().size();
      const auto started = platform::runtime::now();
      if (s.session == '-') {
        // Dropping an allocator is expected to kick nothing, so its effect arrives with the
        // periodic pass, hence the 5 s in the table.
        b.reset();
      } else {
        // b is null after the '-' step, so no later step may name B.
        SessionAllocator& who = s.session == 'A' ? *a : s.session == 'B' ? *b : *c;
        who.publish_inner_with_intent(s.budget, s.lanes, s.focus, 3'000'000, false, s.hevc, true, kWall, 0,
                                      std::nullopt);
      }
      co_await next_pass(ports, seen);
      // Exact equality works because virtual time advances only by timers, not by how long the
      // test takes.
      EXPECT_EQ(platform::runtime::now() - started, s.waited) << s.what;
      const ChainExpect* expected[] = {&s.chain0, &s.chain1};
      for (std::uint32_t sid = 0; sid < 2; ++sid) {
        const ChainExpect& e = *expected[sid];
        const auto ceiling = registry.ceiling_for(sid, kWall);
        // Reports and moves on, so the other chain is still checked. The fatal assertion macros
        // contain a plain return, which a coroutine does not allow.
        if (!ceiling) {
          ADD_FAILURE() << s.what << " chain " << sid << " has no ceiling";
          continue;
        }
        EXPECT_EQ(ceiling->bps, e.ceiling_bps) << s.what << " chain " << sid;
        EXPECT_EQ(ceiling->fps_cap, e.fps_cap) << s.what << " chain " << sid;
        EXPECT_EQ(ceiling->rung_floor, e.rung_floor) << s.what << " chain " << sid;
        // The same cap is read from the registry and from the table, so the two must agree after
        // the pass.
        EXPECT_EQ(table->fps_cap(sid), e.fps_cap) << s.what << " chain " << sid;
        EXPECT_EQ(table->hevc_ok(sid), e.hevc_ok) << s.what << " chain " << sid;
        EXPECT_EQ(table->published_targets(sid)->step, e.step) << s.what << " chain " << sid;
      }
    }
  }(steps, registry, ports, table));
}

TEST(AllocationFlow, StartupBootstrapPublishesAtOnce) {
  // Both variables are declared ahead of the registry and table, so they are in place before those
  // are built and are destroyed after them.
  platform::env::ScopedVar on("TAVRIC_WT_STARTUP_BOOTSTRAP", "1");
  platform::env::ScopedVar mbps("TAVRIC_WT_STARTUP_BOOTSTRAP_MBPS", "3");
  AllocRegistry registry;
  auto ports = std::make_shared<testing::FakePorts>();
  auto table = ChainLadderTable::make(registry, ports);
  auto rt = platform::runtime::Runtime::virtual_time();
  rt.block_on([](AllocRegistry& registry, std::shared_ptr<testing::FakePorts> ports,
                 std::shared_ptr<ChainLadderTable> table) -> Task<void> {
    const auto started = platform::runtime::now();
    table->ensure(0, 20'000'000, 4'000'000);
    // Arming publishes the bootstrap rung before any pass.
    EXPECT_EQ(ports->taken().size(), 1u);
    EXPECT_EQ(ports->taken().at(0).bps, 3'000'000u);
    // A session's first publication kicks a pass at once; the bootstrap holds
    // the chain at 3 Mbit/s until feedback has flowed for 5 s.
    SessionAllocator a(registry, ports->wallclock);
    // The budget of 10 Mbit/s is far above the bootstrap rate, so a result of 3 Mbit/s below shows
    // the hold at work rather than a lack of budget.
    a.publish_inner_with_intent(10'000'000, {{0, 1}}, 0, 20'000'000, false, true, true, ports->wallclock, 0,
                                std::nullopt);
    // The bootstrap publication already counts as one; waiting with 0 would return before the pass
    // had run.
    co_await next_pass(ports, 1);
    // No virtual time may pass: the publication itself has to trigger the pass, not the 5 s
    // heartbeat.
    EXPECT_EQ(platform::runtime::now(), started);
    EXPECT_EQ(ports->taken().back().bps, 3'000'000u);
    EXPECT_EQ(table->published_targets(0)->bitrate_bps, 3'000'000u);
  }(registry, ports, table));
}

}  // namespace
}  // namespace tavric_host::chain_ladder
