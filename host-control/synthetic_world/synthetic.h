// The synthetic port world: a stand-in for everything physical behind the
// host-control actor's ports. It records every port call, answers at once
// what needs nothing physical (input route tables, neutralisations,
// recoveries), and holds everything else with the task's port half
// unanswered. `settle` answers what can be answered later (cancelled timers,
// stopped session roots, windows that changed); at exit it counts and lists
// what is still held.
//
// Every actor host carries one: it is the input apply half when there is no
// physical input owner, and the deadline port when there is no deadline
// owner. `SyntheticWorld::host_ports` builds a whole port set over it, so the
// actor runs with no display and no network.
//
//   auto world = std::make_shared<SyntheticWorld>();
//   auto actor = spawn_host_actor(SyntheticWorld::host_ports(world), clock, boot);
//   ...
//   world->settle();
//   for (const auto& line : world->exit_report()) log(line);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/runtime/poison_mutex.h"

#include "host-control/handles/sinks.h"
#include "host-control/ports/dispatch/input_apply.h"
#include "host-control/ports/dispatch/ports.h"

namespace tavric_host_control::synthetic_world {

namespace hc = tavric_host_control;
namespace pd = hc::ports::dispatch;

// One entry per port call, in the ports' order.
enum class SyntheticCall : std::uint8_t {
  Catalog,
  ChainStart,
  ChainRetarget,
  ChainStop,
  Egress,
  InputRoutes,
  RetireRoute,
  Neutralize,
  Recover,
  Quality,
  Keyframe,
  Deadline,
  SessionRoot,
};
std::string_view name_of(SyntheticCall call) noexcept;
std::ostream& operator<<(std::ostream& out, SyntheticCall call);

// The port's half of one task the world will not answer. Dropped with the
// world, the actor sees the task lost.
using HeldCompleter =
    std::variant<pd::TaskCompleter<pd::InputRoutesOutcome>, pd::TaskCompleter<pd::InputRouteRetirementOutcome>,
                 pd::TaskCompleter<pd::CatalogOutcome>, pd::TaskCompleter<pd::EgressReconcileOutcome>,
                 pd::TaskCompleter<pd::QualityReconcileOutcome>, pd::TaskCompleter<pd::KeyframeOutcome>,
                 pd::TaskCompleter<pd::SecureEpochOutcome>>;

struct SyntheticSummary {
  std::uint64_t calls = 0;
  std::uint64_t chain_starts = 0;
  std::uint64_t unservable = 0;
  std::uint64_t held_timers = 0;
  std::uint64_t held_roots = 0;
  std::uint64_t held_chains = 0;  // chains, retargets and stops held
  friend bool operator==(const SyntheticSummary&, const SyntheticSummary&) = default;
};
std::ostream& operator<<(std::ostream& out, const SyntheticSummary& summary);

// What a look at a window says.
struct WindowSight {
  enum class Kind : std::uint8_t { NotObservable, Gone, OffScreen, OnScreen };
  Kind kind = Kind::NotObservable;
  friend bool operator==(const WindowSight&, const WindowSight&) = default;
};
// Looks at one window directly (the platform's window query in production).
using WindowObserver = std::function<WindowSight(std::uint64_t window)>;

class SyntheticWorld final : public pd::InputApplyHalf {
 public:
  // Without an observer no window is observable, and held chains never change.
  explicit SyntheticWorld(WindowObserver observer = {}) : observer_(std::move(observer)) {}

  // A port set whose every port records into the world.
  static pd::HostPorts host_ports(const std::shared_ptr<SyntheticWorld>& world);

  // ---- input apply half ----
  platform::runtime::Task<bool> release_for_handoff(hc::ids::AuthorityEpoch epoch) override;
  void apply_routes(pd::ReconcileInputRoutesRequest request,
                    pd::TaskCompleter<pd::InputRoutesOutcome> completer) override;
  void neutralized(pd::NeutralizeRequest request, hc::effect::InputNeutralizationDisposition disposition,
                   pd::TaskCompleter<pd::InputNeutralizationOutcome> completer) override;
  void recovered(hc::ids::AuthorityEpoch epoch, std::shared_ptr<hc::handles::InputRecoveryCommitCheck> commit,
                 pd::TaskCompleter<pd::InputRecoveryOutcome> completer) override;
  void retire_route(pd::RetireRouteRequest route,
                    pd::TaskCompleter<pd::InputRouteRetirementOutcome> completer) override;

  // ---- recording ports ----
  pd::DeadlineTaskRuntime schedule(hc::ids::DeadlineId deadline, hc::ids::Timestamp due);
  pd::ChainTaskRuntime start_chain(pd::ChainStartRequest request,
                                   std::shared_ptr<hc::handles::ChainNotificationSink> sink);
  pd::TaskHandle<pd::RetargetOutcome> retarget_chain(const pd::ChainRetargetRequest& request);
  pd::TaskHandle<pd::ChainStopOutcome> stop_chain(hc::ids::ChainLease lease, hc::ids::StreamId sid);
  pd::SessionTaskRuntime register_root(pd::SessionRootRegistration registration);
  void unservable(SyntheticCall call, std::string reason, HeldCompleter completer);

  // Answers what can be answered now: cancelled timers, stopped roots, and
  // the windows of held chains that changed.
  void settle();
  SyntheticSummary summary();
  std::vector<std::string> exit_report();
  std::vector<SyntheticCall> calls();
  // The (chain, note) lines `settle` wrote, in order.
  std::vector<std::pair<hc::ids::ChainLease, std::string_view>> transitions();

  // Mode switches, all off when composed.
  void set_hold_input_routes(bool on);
  void set_injector_present(bool on);
  void set_keep_roots(bool on);

 private:
  struct Unservable {
    SyntheticCall call;
    std::string reason;
    HeldCompleter completer;
  };
  struct HeldTimer {
    bool held = true;
    std::optional<pd::TaskCompleter<pd::DeadlineOutcome>> completer;
    pd::DeadlineCancelSignal cancel;
    hc::ids::DeadlineId deadline;
    hc::ids::Timestamp due;
  };
  struct HeldRoot {
    bool held = true;
    hc::ids::SessionTaskLease lease;
    std::optional<pd::WorkerCompleter> root;
    std::optional<pd::WorkerCompleter> monitor;
    pd::FlagReceiver cancel;
    pd::FlagReceiver activation;
    // The session's lifecycle handle and transport sink, kept for the
    // world's life: a dropped sink would tell the actor its transport ended.
    pd::SessionRootRegistration registration;
  };
  struct HeldInputRoutes {
    pd::ReconcileInputRoutesRequest request;
    pd::TaskCompleter<pd::InputRoutesOutcome> completer;
  };
  struct HeldChain {
    bool held = true;
    std::optional<hc::model::stream::SourceSel> source;
    hc::ids::ChainLease lease;
    hc::ids::StreamId sid;
    std::shared_ptr<hc::handles::ChainNotificationSink> sink;
    pd::ChainTaskPort port;
    WindowSight last;
    bool terminated = false;
  };
  template <typename T>
  struct HeldChainTask {
    hc::ids::ChainLease lease;
    hc::ids::StreamId sid;
    pd::TaskCompleter<T> completer;
  };
  struct State {
    std::vector<SyntheticCall> calls;
    std::vector<pd::ChainStartRequest> chain_starts;
    std::vector<hc::ids::InputRouteRevision> applied_revisions;
    std::vector<Unservable> unservable;
    std::vector<HeldTimer> timers;
    std::vector<HeldRoot> roots;
    std::vector<HeldInputRoutes> held_routes;
    std::vector<HeldChain> chains;
    std::vector<HeldChainTask<pd::RetargetOutcome>> retargets;
    std::vector<HeldChainTask<pd::ChainStopOutcome>> stops;
    std::vector<std::pair<hc::ids::ChainLease, std::string_view>> transitions;
    bool hold_input_routes = false;
    bool injector_present = false;
    bool keep_roots = false;
  };

  // Poisoned or not, the record is used (the poison mark stays).
  platform::runtime::PoisonMutex<State>::Recovered lock() { return state_.lock_recovered(); }

  WindowObserver observer_;
  platform::runtime::PoisonMutex<State> state_;
};

// The deadline port over a shared world: timers never elapse on their own.
class SyntheticPorts final : public pd::DeadlinePort {
 public:
  explicit SyntheticPorts(std::shared_ptr<SyntheticWorld> world) : world_(std::move(world)) {}
  pd::DeadlineTaskRuntime schedule(hc::ids::DeadlineId deadline, hc::ids::Timestamp due) override {
    return world_->schedule(deadline, due);
  }

 private:
  std::shared_ptr<SyntheticWorld> world_;
};

}  // namespace tavric_host_control::synthetic_world
