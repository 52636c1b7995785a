// The host-control actor's hot paths: one turn of a command that issues no
// effects, and session commands from 64 sessions carried through the
// ingress handles, the turn engine and the receipt book on two workers.
// Then the workspace's turns through the real reducers: an AddStream from the
// controller (it asks the catalog), the CatalogReady that answers it (a new
// row and its chain start), and for scale a refused AddStream that issues
// nothing.
//
// Goals: a turn under 5 µs (median); over 200,000 commands a second; the
// AddStream turn and its CatalogReady turn each at most 1.5 times the
// no-effect turn.
//   build/release/bench/host_control_bench --benchmark_repetitions=15
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// (interleaved repetitions keep the turns' ratios steady on a busy machine)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"

#include "host-control/actor/reducers.h"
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
  // Serves one accepted item as one whole turn (a call of its own, so that a
  // profile can count a turn's instructions, as for the workspace's turns).
  [[gnu::noinline]] void serve(hc::runtime::TurnEngine& turns, hc::actor::Envelope item, hc::ids::SessionId session) {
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
  hc::model::host::HostState state{hc::model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt}};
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

// ---- the workspace's turns ----------------------------------------------------------

namespace ph = hc::model::stream::phase;
using hc::model::stream::SourceSel;

constexpr std::uint64_t kController = 1;

// Keeps what a committed turn issued, so that the bench can answer it and
// hand its registrations back.
struct RecordingDisposer final : hc::runtime::Disposer {
  std::vector<hc::ids::SessionId> dispose_committed(hc::runtime::ServicingTurn& turn,
                                                    std::optional<hc::ids::SessionId>) override {
    if (auto* committed = std::get_if<hc::runtime::phase::Committed>(&turn.phase)) {
      // Taken, not copied: the turn ends right after, and a copy would be the bench's cost, not the turn's.
      effects = std::move(committed->decision.effects);
      replies += committed->decision.replies.size();
      findings += committed->findings.size();
    }
    return {};
  }
  std::vector<hc::effect::Effect> effects;
  std::size_t replies = 0;
  std::size_t findings = 0;
};

// A host with workspaces on, a running primary and a stable controller whose
// multistream wire is latched: the state every measured turn starts from.
hc::model::host::HostState workspace_host() {
  hc::model::host::HostState state{hc::model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt}};
  state.secondary_capacity = 3;
  state.primary().phase =
      ph::Active{hc::model::stream::SourceClaim::of(SourceSel::display(0)), hc::ids::ChainLease{1}, false};
  auto& session = state.sessions[hc::ids::SessionId{kController}];
  session.phase = hc::model::session::SessionPhase::Live;
  session.task = hc::ids::SessionTaskLease{kController};
  session.incarnation = hc::ids::AuthorizationIncarnation{kController};
  session.permissions = {true, true, true, true};
  session.advertised_max_streams = 4;
  session.peak_max_streams = 4;
  session.wire_multistream_latched = true;
  state.control.kind = hc::model::host::ControlAuthority::Kind::Stable;
  state.control.controller = hc::ids::SessionId{kController};
  state.control.authority_epoch = *state.next_authority_epoch.mint();
  return state;
}

hc::effect::CatalogSnapshot catalog() {
  hc::effect::CatalogSnapshot snapshot;
  snapshot.displays.push_back({std::nullopt, SourceSel::display(0), "Main display", 1920, 1080});
  snapshot.displays.push_back({std::nullopt, SourceSel::display(1), "Display 2", 1280, 720});
  snapshot.windows.push_back({std::nullopt, SourceSel::window(7), "Editor", 800, 600});
  return snapshot;
}

struct WorkspaceActor {
  hc::runtime::TurnEngine engine() {
    return hc::runtime::TurnEngine(
        hc::runtime::TurnEngineParts{&state, &budget, &reducers, clock, facts, gates, {}, {}});
  }
  // Back to the starting state, with every registration free.
  void fresh() {
    state = workspace_host();
    budget = hc::model::resources::EffectBudget{};
  }
  hc::ids::Timestamp now() const { return clock->observe().value_or(hc::ids::Timestamp{1}); }
  // Serves one accepted item as one whole turn at `at`; false when it could not be reserved.
  [[gnu::noinline]] bool serve(hc::runtime::TurnEngine& turns, hc::actor::Envelope item,
                               hc::runtime::ServicingPosition position, std::optional<hc::ids::SessionId> session,
                               hc::ids::Timestamp at) {
    if (!turns.reserve(std::move(item), position, at)) return false;
    turns.commit_reserved(disposer, session);
    turns.turn().reset();
    return true;
  }
  hc::actor::Envelope add(std::string kind, std::uint64_t id) {
    return hc::command::SessionCommandEnvelope{
        hc::ids::SessionId{kController}, now(),
        hc::command::AddStream{hc::ids::ClientOperationId{"add"}, {std::move(kind), id}},
        hc::ids::ReplyTarget{++next_reply}};
  }
  // The enumeration the last AddStream turn asked for, answered by the catalog.
  std::optional<hc::actor::Envelope> catalog_ready() {
    for (const auto& issued : disposer.effects) {
      const auto* request = std::get_if<hc::effect::request::EnumerateCatalog>(&issued.request);
      if (request == nullptr) continue;
      budget.release(issued.registration);
      return hc::actor::Envelope{
          hc::effect::Completion{hc::effect::completion::CatalogReady{issued.id, request->operation, catalog()}}};
    }
    return std::nullopt;
  }

  std::shared_ptr<hc::handles::RuntimeWake> wake = std::make_shared<hc::handles::RuntimeWake>();
  std::shared_ptr<hc::handles::SharedClock> clock =
      std::make_shared<hc::handles::SharedClock>(std::make_shared<SteadyClock>(), wake);
  std::shared_ptr<hc::handles::InputAuthorityFactCell> facts =
      std::make_shared<hc::handles::InputAuthorityFactCell>(wake);
  std::shared_ptr<hc::handles::IngressGates> gates = hc::handles::IngressGates::open();
  hc::model::host::HostState state = workspace_host();
  hc::model::resources::EffectBudget budget;
  hc::actor::HostReducers reducers;
  RecordingDisposer disposer;
  std::uint64_t next_reply = 0;
};

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

template <typename R>
std::size_t count_of(const std::vector<hc::effect::Effect>& effects) {
  return static_cast<std::size_t>(std::count_if(
      effects.begin(), effects.end(), [](const auto& issued) { return std::holds_alternative<R>(issued.request); }));
}

// Times one turn per iteration; `setup` (untimed) returns the item to serve,
// `did` tells from the effects issued whether the turn did what it measures.
template <typename Setup, typename Did>
void time_turns(benchmark::State& bench, WorkspaceActor& actor, hc::runtime::TurnEngine& turns,
                hc::runtime::ServicingPosition position, std::optional<hc::ids::SessionId> session, Setup setup,
                Did did) {
  for (auto _ : bench) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    actor.fresh();
    auto item = setup();
    if (!item) {
      bench.SkipWithError("the turn before the measured one did not ask the catalog");
      return;
    }
    // Emptied to no buffer here, so that taking the turn's effects frees nothing while timed.
    actor.disposer.effects = {};
    // The item's time is read before the clock starts, as the no-effect turn is handed its own.
    const hc::ids::Timestamp at = actor.now();
    const auto from = std::chrono::steady_clock::now();
    const bool served = actor.serve(turns, std::move(*item), position, session, at);
    const auto to = std::chrono::steady_clock::now();
    bench.SetIterationTime(seconds_between(from, to));
    if (!served || !did(actor.disposer.effects) || actor.disposer.findings != 0) {
      bench.SkipWithError("the measured turn did not do what it measures");
      return;
    }
  }
}

// An AddStream of a free display: answered later, the turn asks the catalog.
void BM_TurnAddStream(benchmark::State& bench) {
  WorkspaceActor actor;
  auto turns = actor.engine();
  time_turns(
      bench, actor, turns, hc::runtime::ServicingPosition::SessionHead, hc::ids::SessionId{kController},
      [&]() -> std::optional<hc::actor::Envelope> { return actor.add("display", 1); },
      [](const auto& effects) {
        return effects.size() == 1 && count_of<hc::effect::request::EnumerateCatalog>(effects) == 1;
      });
}
BENCHMARK(BM_TurnAddStream)->UseManualTime();

// The snapshot for that AddStream: a new row, its chain start and the workspace's publication.
void BM_TurnCatalogReadyStartsTheAdd(benchmark::State& bench) {
  WorkspaceActor actor;
  auto turns = actor.engine();
  time_turns(
      bench, actor, turns, hc::runtime::ServicingPosition::CompletionCell, std::nullopt,
      [&]() -> std::optional<hc::actor::Envelope> {
        actor.disposer.effects = {};
        if (!actor.serve(turns, actor.add("display", 1), hc::runtime::ServicingPosition::SessionHead,
                         hc::ids::SessionId{kController}, actor.now())) {
          return std::nullopt;
        }
        return actor.catalog_ready();
      },
      [](const auto& effects) { return count_of<hc::effect::request::StartChain>(effects) == 1; });
}
BENCHMARK(BM_TurnCatalogReadyStartsTheAdd)->UseManualTime();

// For scale: the same command refused at once ("Display" is no kind), through the same reducers.
void BM_TurnAddStreamRefusedNoEffects(benchmark::State& bench) {
  WorkspaceActor actor;
  auto turns = actor.engine();
  time_turns(
      bench, actor, turns, hc::runtime::ServicingPosition::SessionHead, hc::ids::SessionId{kController},
      [&]() -> std::optional<hc::actor::Envelope> { return actor.add("Display", 1); },
      [](const auto& effects) { return effects.empty(); });
}
BENCHMARK(BM_TurnAddStreamRefusedNoEffects)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
