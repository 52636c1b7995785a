// A change of controller seen by both sessions: a claim sent to the
// reference session registry until the claimant's role channel shows it
// (the intents task applies it, runs the pad hand-over and queues the release
// of held input to the injector, then publishes both roles), beside the
// actor-mode role adapter carrying out the same hand-off (the promotion and
// the demotion as lane snapshots, then the outgoing controller's
// neutralisation, which releases its input and shows its demotion before it
// answers) on a host without an input owner, and beside the floor: the
// hand-off executor both drive publishing the same two roles. The goal is the
// registry's line at or under the role adapter's. Figures come from a
// release build.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include "host/viewer_control/input_authority/input_authority.h"
#include "host/viewer_control/role_adapter/absent_input.h"
#include "host/viewer_control/role_adapter/handoff.h"
#include "host/viewer_control/role_adapter/role_adapter.h"
#include "host/viewer_control/session_registry/session_registry.h"
#include "platform/runtime/awaitable.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"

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

// A port task's answer, awaited.
template <typename T>
class Answer : public rt::Awaitable<Answer<T>> {
 public:
  explicit Answer(ra::pd::TaskHandle<T>& task) : task_(task) {}
  bool poll(const rt::Waker& waker) override { return task_.poll_ready(waker); }
  std::optional<T> await_resume() { return task_.join().outcome; }

 private:
  ra::pd::TaskHandle<T>& task_;
};

ra::RoleSnapshot snapshot(std::uint64_t session, bool controller, std::uint64_t epoch) {
  return ra::RoleSnapshot{ra::ids::SessionId{session}, controller, ra::ids::AuthorityEpoch{epoch}};
}

rt::Task<void> role_adapter_hands_off(benchmark::State& state) {
  ra::RoleAdapter adapter = ra::compose_without_input_owner();
  auto [lane_a, projection_a] = rt::watch::channel<std::optional<ra::RoleSnapshot>>(snapshot(1, true, 1));
  auto [lane_b, projection_b] = rt::watch::channel<std::optional<ra::RoleSnapshot>>(snapshot(2, false, 1));
  ra::RoleReceiver a =
      adapter.register_session(ra::ids::SessionId{1}, 1, snapshot(1, true, 1), std::move(projection_a));
  ra::RoleReceiver b =
      adapter.register_session(ra::ids::SessionId{2}, 2, snapshot(2, false, 1), std::move(projection_b));
  std::uint64_t epoch = 1;
  bool to_b = true;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    const std::uint64_t outgoing = to_b ? 1 : 2, incoming = to_b ? 2 : 1;
    ra::RoleReceiver& claimant = to_b ? b : a;
    (void)claimant.borrow_and_update();
    epoch += 1;
    adapter.lane(snapshot(outgoing, false, epoch));
    adapter.lane(snapshot(incoming, true, epoch));
    auto released = adapter.neutralize(ra::pd::NeutralizeRequest{
        ra::ids::SessionId{outgoing}, ra::ids::OperationToken{epoch}, ra::ids::AuthorityEpoch{epoch}});
    // The demotion is shown before the answer; the promotion before both.
    (void)co_await Answer<ra::pd::InputNeutralizationOutcome>(released);
    (void)co_await claimant.changed();
    to_b = !to_b;
  }
}

void BM_RoleAdapterHandsTheSameControlOver(benchmark::State& state) {
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on(role_adapter_hands_off(state));
}
BENCHMARK(BM_RoleAdapterHandsTheSameControlOver);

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
