// The host-control actor's hot paths: one turn of a command that issues no
// effects, and session commands from 64 sessions carried through the
// ingress handles, the turn engine and the receipt book on two workers.
//
// Goals: a turn under 5 µs (median); over 200,000 commands a second.
//   build/release/bench/host_control_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

#include "host-control/actor/testing/fake_domains.h"
#include "host-control/handles/testing/ingress_fixture.h"
#include "host-control/runtime/turn.h"

namespace {

namespace hc = tavric_host_control;
namespace rt = platform::runtime;

// Microseconds of the steady clock, for both readings.
class SteadyClock final : public hc::handles::ClockSource {
 public:
  hc::ids::Timestamp sample() override { return now(); }
  hc::ids::Timestamp observe() override { return now(); }

 private:
  static hc::ids::Timestamp now() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return hc::ids::Timestamp{
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count())};
  }
};

// Ends the turn where disposal would take over.
struct DroppingDisposer final : hc::runtime::Disposer {
  std::vector<hc::ids::SessionId> dispose_committed(hc::runtime::ServicingTurn& turn,
                                                    std::optional<hc::ids::SessionId>) override {
    benchmark::DoNotOptimize(&turn);
    return {};
  }
};

// The fake domain reducers without their call log: the turn's own cost, not the fake's.
class QuietDomains final : public hc::actor::testing::FakeDomains {
 public:
  hc::actor::Prepared prepare_session(const hc::model::host::HostState&,
                                      const hc::command::SessionCommandEnvelope&) override {
    return answer;
  }
  hc::outcome::Decision commit(hc::model::host::HostState&, hc::actor::DomainPlan&&, hc::actor::ReservedRegistrations&,
                               hc::ids::Timestamp) override {
    return {};
  }
  void mint_input_recovery(hc::model::host::HostState&, hc::actor::ReservedRegistrations&,
                           hc::outcome::Decision&) override {}
  void finalize_sweep(hc::model::host::HostState&, hc::outcome::Decision&) override {}
  std::vector<hc::invariants::Violation> debug_check_decision_after_commit(const hc::model::host::HostState&,
                                                                           const hc::outcome::Decision&) override {
    return {};
  }
};

struct Actor {
  Actor() { domains.answer = hc::actor::Prepared{hc::actor::Arm::of(hc::actor::ArmKind::ControlClaim), {}, {0, 0}}; }
  hc::runtime::TurnEngine engine() {
    return hc::runtime::TurnEngine(
        hc::runtime::TurnEngineParts{&state, &budget, &domains, clock, facts, gates, {}, {}});
  }
  // Serves one accepted item as one whole turn.
  void serve(hc::runtime::TurnEngine& turns, hc::actor::Envelope item, hc::ids::SessionId session) {
    (void)turns.reserve(std::move(item), hc::runtime::ServicingPosition::SessionHead, hc::ids::Timestamp{1});
    turns.commit_reserved(disposer, session);
    turns.turn().reset();
  }

  std::shared_ptr<hc::handles::RuntimeWake> wake = std::make_shared<hc::handles::RuntimeWake>();
  std::shared_ptr<hc::handles::SharedClock> clock =
      std::make_shared<hc::handles::SharedClock>(std::make_shared<SteadyClock>(), wake);
  std::shared_ptr<hc::handles::InputAuthorityFactCell> facts =
      std::make_shared<hc::handles::InputAuthorityFactCell>(wake);
  std::shared_ptr<hc::handles::IngressGates> gates = hc::handles::IngressGates::open();
  hc::model::host::HostState state{hc::model::host::BootFacts{std::nullopt, "Main display", 4, true}};
  hc::model::resources::EffectBudget budget;
  QuietDomains domains;
  DroppingDisposer disposer;
};

void BM_TurnOneCommandNoEffects(benchmark::State& bench) {
  Actor actor;
  auto turns = actor.engine();
  const hc::actor::Envelope item = hc::command::SessionCommandEnvelope{
      hc::ids::SessionId{1}, hc::ids::Timestamp{1}, hc::command::ClaimControl{}, hc::ids::ReceiptTarget{1}};
  for (auto _ : bench) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    actor.serve(turns, item, hc::ids::SessionId{1});
  }
}
BENCHMARK(BM_TurnOneCommandNoEffects);

constexpr int kSessions = 64;
constexpr int kSubmittersPerSession = 8;
constexpr int kCommands = 100'000;

struct Pipeline {
  hc::handles::testing::IngressFixture ingress;
  std::vector<hc::handles::testing::TestSession> sessions;
  Actor actor;
};

rt::Task<void> submit(std::shared_ptr<hc::handles::SessionHandle> handle, int count) {
  for (int i = 0; i < count; ++i) {
    auto submitted = handle->submit_intent(hc::command::ClaimControl{});
    (void)co_await std::move(submitted);
  }
}

// The actor's side: a permit back per command taken, one turn, the commit acknowledged.
rt::Task<void> serve_all(std::shared_ptr<Pipeline> pipeline, int commands) {
  auto turns = pipeline->actor.engine();
  for (int served = 0; served < commands; ++served) {
    auto envelope = co_await pipeline->ingress.queue->recv();
    if (!envelope) co_return;
    const auto session = envelope->session;
    const auto target = std::get<hc::ids::ReceiptTarget>(envelope->outcome);
    pipeline->sessions[session.value()].quota->give_back();
    pipeline->ingress.receipts->note_accepted(target);
    pipeline->actor.serve(turns, std::move(*envelope), session);
    (void)pipeline->ingress.receipts->fire(target, hc::handles::DecidedIntent::committed());
    (void)pipeline->ingress.receipts->retire(target);
  }
}

rt::Task<void> run_pipeline(std::shared_ptr<Pipeline> pipeline) {
  auto actor = rt::spawn(serve_all(pipeline, kCommands));
  std::vector<rt::JoinHandle<void>> producers;
  const int per_submitter = kCommands / (kSessions * kSubmittersPerSession);
  const int remainder = kCommands - per_submitter * kSessions * kSubmittersPerSession;
  int index = 0;
  for (auto& session : pipeline->sessions) {
    for (int i = 0; i < kSubmittersPerSession; ++i, ++index) {
      producers.push_back(rt::spawn(submit(session.handle, per_submitter + (index < remainder ? 1 : 0))));
    }
  }
  for (auto& producer : producers) (void)co_await producer;
  (void)co_await actor;
}

void BM_CommandsFrom64SessionsOnTwoWorkers(benchmark::State& bench) {
  auto runtime = rt::Runtime::multi_thread(2);
  for (auto _ : bench) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    bench.PauseTiming();
    auto pipeline = std::make_shared<Pipeline>();
    for (int i = 0; i < kSessions; ++i) pipeline->sessions.push_back(pipeline->ingress.open_session(i));
    bench.ResumeTiming();
    runtime.block_on(run_pipeline(pipeline));
  }
  bench.SetItemsProcessed(bench.iterations() * kCommands);
}
BENCHMARK(BM_CommandsFrom64SessionsOnTwoWorkers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
