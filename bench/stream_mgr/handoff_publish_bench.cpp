// A change of controller seen by both sessions: a claim sent to the
// reference session registry until the claimant's role channel shows it
// (the intents task applies it, runs the pad hand-over and the release of
// held input on the blocking pool, then publishes both roles), beside the
// floor: the hand-off executor the actor-mode role adapter drives publishing
// the same two roles for the same hand-off. The floor is the publication
// alone: the gap between the lines is the registry's hop to its intents task
// and its release of held input on the blocking pool. Figures come from a
// release build.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include "host/viewer_control/input_authority/input_authority.h"
#include "host/viewer_control/role_adapter/handoff.h"
#include "host/viewer_control/session_registry/session_registry.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

namespace {

namespace rt = platform::runtime;
namespace ra = tavric_host::role_adapter;
namespace sr = tavric_host::session_registry;

rt::Task<void> registry_claims(benchmark::State& state) {
  auto registry = sr::SessionRegistry::start(std::make_shared<ra::PadlessHandoff>(),
                                             std::make_shared<tavric_host::input_authority::Authority>());
  std::optional<sr::Registration> a = co_await registry->register_session(1);
  std::optional<sr::Registration> b = co_await registry->register_session(2);
  bool to_b = true;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    sr::Registration& next = to_b ? *b : *a;
    (void)next.rx().borrow_and_update();
    registry->claim(next.id(), 0);
    (void)co_await next.rx().changed();
    to_b = !to_b;
  }
}

void BM_RegistryClaimToBothRolesPublished(benchmark::State& state) {
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on(registry_claims(state));
}
BENCHMARK(BM_RegistryClaimToBothRolesPublished);

rt::Task<void> executor_publishes(benchmark::State& state) {
  ra::PadlessHandoff executor;
  auto [tx_a, rx_a] = rt::watch::channel(ra::RoleState{ra::Role::controller, 1});
  auto [tx_b, rx_b] = rt::watch::channel(ra::RoleState{ra::Role::rider, 1});
  auto a = std::make_shared<ra::RolePublisher>(std::move(tx_a));
  auto b = std::make_shared<ra::RolePublisher>(std::move(tx_b));
  std::uint64_t generation = 1;
  bool to_b = true;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    std::vector<ra::RolePublication> roles;
    roles.push_back({to_b ? a : b, ra::Role::rider});
    roles.push_back({to_b ? b : a, ra::Role::controller});
    ra::RoleReceiver& claimant = to_b ? rx_b : rx_a;
    (void)claimant.borrow_and_update();
    generation += 1;
    co_await executor.execute(ra::HandoffPlan::neutralize_pads(to_b ? 1 : 2), std::move(roles), generation);
    (void)co_await claimant.changed();
    to_b = !to_b;
    // Each await above completes at once; a turn through the scheduler now
    // and then keeps the resumptions from piling up on the stack.
    if (generation % 64 == 0) co_await rt::yield_now();
  }
}

void BM_ExecutorPublishesTheSameHandoff(benchmark::State& state) {
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on(executor_publishes(state));
}
BENCHMARK(BM_ExecutorPublishesTheSameHandoff);

}  // namespace

BENCHMARK_MAIN();
