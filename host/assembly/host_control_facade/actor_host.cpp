#include "host/assembly/host_control_facade/actor_host.h"

#include <chrono>
#include <iterator>
#include <utility>
#include <variant>

#include "host-control/synthetic_world/clock.h"
#include "host/assembly/host_control_facade/display_catalog.h"
#include "host/assembly/host_control_facade/mode.h"
#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/chain_tables.h"
#include "host/capture/capture_mac/ladder_ports.h"
#include "host/chains/chain_adapter/production_chains.h"
#include "host/chains/chain_adapter/production_recovery.h"
#include "host/chains/chain_spawn/chain_spawn.h"
#include "host/desktop/window_watch/host_ports/host_ports.h"
#include "host/encode/chain_ladder/soak.h"
#include "host/media/ladder_alloc/registry.h"
#include "host/media/workspace_gen/workspace_gen.h"
#include "host/platform/input_telemetry/tick_clock.h"
#include "host/policy/admission/admission.h"
#include "host/policy/measure_pin/measure_pin.h"
#include "host/policy/stream_mgr/stream_mgr.h"
#include "host/sessions/session_root_adapter/registration.h"
#include "host/sessions/session_root_adapter/root_task.h"
#include "host/viewer_control/catalog_adapter/catalog.h"
#include "host/viewer_control/control/input_classify.h"
#include "host/viewer_control/gamepad/manager/manager.h"
#include "host/viewer_control/role_adapter/handoff.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/runtime/panic.h"

namespace tavric_host::host_control_facade {

namespace rt = platform::runtime;

namespace {

constexpr std::chrono::milliseconds kObserverPeriod{1000};

// Where a stream's input lands: the stream's record in the chain side (a
// window's frame with its identifiers, a display's bounds without).
class ChainsTargets final : public actor_input::TargetResolver {
 public:
  explicit ChainsTargets(std::shared_ptr<chain_adapter::Coordinator> coordinator) : chains_(std::move(coordinator)) {}

  std::optional<control::AimResolution> resolve(std::uint32_t sid, std::uint32_t generation) override {
    const auto target = chains_.resolve(sid, hc::ids::Generation{generation});
    if (!target) return std::nullopt;
    const control::ResolvedAim rect{control::GlobalRect{target->x, target->y, target->width, target->height}};
    if (!target->window) return control::AimResolution{rect, false, 0, 0};
    // A window must be on screen before a click lands in it.
    return control::AimResolution{rect, true, target->owner_pid, target->window_id};
  }

 private:
  chain_adapter::ChainsHandle chains_;
};

}  // namespace

LocalHostControls& local_host_controls() noexcept {
  static constinit LocalHostControls controls;
  return controls;
}

const HostStopCapability* actor_stop() noexcept { return local_host_controls().stop(); }

std::shared_ptr<const ReferenceStopCapability> reference_stop() { return local_host_controls().reference(); }

std::string_view name_of(DrainReason reason) noexcept {
  switch (reason) {
    case DrainReason::Console: return "console";
    case DrainReason::TrayExited: return "tray exited";
    case DrainReason::ServingEnded: return "serving ended";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& out, const hc::actor_loop::ActorStatus& status) {
  out << hc::actor_loop::name_of(status.kind);
  if (status.halt) out << "(" << *status.halt << ")";
  return out;
}

std::expected<ActorIngress, std::string> ActorIngress::accepted() const {
  auto custody = roots.accept();
  if (!custody) return std::unexpected(std::move(custody.error()));
  ActorIngress clone = *this;
  clone.roots = std::move(*custody);
  return clone;
}

ActorHost::~ActorHost() {
  // A host dropped without its drain still stops its threads; the actor's
  // handle aborts its task.
  if (deadlines_) deadlines_->seal();
  if (observer_stop_) {
    {
      std::lock_guard lock(observer_stop_->mu);
      observer_stop_->stop = true;
    }
    observer_stop_->wake.notify_all();
  }
}

std::expected<ActorIngress, std::string> ActorHost::ingress() const {
  if (!coordinator_) return std::unexpected(std::string("production chain source is not composed"));
  auto chains = std::make_shared<chain_adapter::ChainsHandle>(coordinator_);
  if (!roots_) return std::unexpected(std::string("production root seat is not composed"));
  ActorIngress ingress{.role_adapter = *role_adapter_,
                       .roots = *roots_,
                       .chains = std::move(chains),
                       .watches = *actor_->watches,
                       .admissions = actor_->admissions(),
                       .tag = 1,
                       .quality = quality_handle_,
                       .input = std::nullopt,
                       .last_link_report_us = last_link_report_us_,
                       .next_physical_lane = next_physical_lane_,
                       .hints = coordinator_->chains().primary()->shared_hints(),
                       .game_mode = game_mode_,
                       .chain_tables = chain_tables_,
                       .decoded = decoded_,
                       .hevc = hevc_,
                       .chroma_offers = chroma_offers_,
                       .fact_sinks = fact_sinks_,
                       .capture_chains = capture_chains_};
  if (native_) {
    ingress.native_policy = native_->policy();
    ingress.native_book = native_->stats_book();
  }
  ingress.key_saver_rates = key_saver_rates_;
  ingress.visible_viewers = visible_viewers_;
  if (chain_tables_) ingress.av1_ring = chain_tables_->tables(0)->av1_ring;
  if (input_) ingress.input = input_->handle();
  return ingress;
}

std::expected<void, std::string> LocalHostControls::install(const ActorHost& host) {
  if (selected_mode() != HostControlMode::Actor) {
    return std::unexpected(std::string("local Actor controls require the selected Actor composition"));
  }
  bool expected = false;
  if (!claimed_.compare_exchange_strong(expected, true)) {
    return std::unexpected(std::string("Actor local controls are already installed"));
  }
  // Lives for the process: the shell's stop commands may come at any time.
  stop_.store(new HostStopCapability{rt::Handle::current(), host.actor().lifecycle, *host.actor().watches,
                                     host.actor().stop_door()},
              std::memory_order_release);
  return {};
}

std::expected<void, std::string> LocalHostControls::install_reference(
    std::shared_ptr<const ReferenceStopCapability> capability) {
  if (selected_mode() == HostControlMode::Actor) {
    return std::unexpected(std::string("reference local controls refuse the selected Actor composition"));
  }
  const std::lock_guard lock(reference_mutex_);
  if (reference_) return std::unexpected(std::string("reference local controls are already installed"));
  reference_ = std::move(capability);
  return {};
}

void LocalHostControls::remove_reference(const ReferenceStopCapability* capability) noexcept {
  const std::lock_guard lock(reference_mutex_);
  if (reference_.get() == capability) reference_.reset();
}

std::shared_ptr<const ReferenceStopCapability> LocalHostControls::reference() const {
  const std::lock_guard lock(reference_mutex_);
  return reference_;
}

namespace {

// What the actor is told of the host at its start.
hc::model::host::BootFacts boot_facts() {
  hc::model::host::BootFacts boot;
  boot.primary_label = "Display 0";
  boot.advertised_max_streams = static_cast<std::uint32_t>(stream_mgr::host_max_streams());
  boot.workspace_enabled = multistream_from(platform::env::read("TAVRIC_MULTISTREAM"));
  boot.command_rate = command_rate_from(platform::env::read("TAVRIC_TEST_COMMAND_RATE"));
  return boot;
}

// The ladders' heartbeat, and the soak reporter when its switch asks for one.
void start_ladders(const std::shared_ptr<chain_ladder::ChainLadderTable>& table,
                   ladder_alloc::AllocRegistry& allocations) {
  (void)table->start_heartbeat();
  if (const auto soak = chain_ladder::soak_switch().get()) {
    TAVRIC_INFO(kTarget, "TAVRIC_G22_SOAK — sampling the allocation levels", {"secs", *soak});
    chain_ladder::spawn_soak_reporter(table, allocations, *soak);
  }
}

// The chains' tables: the spawner builds each stream's on its first start
// and the sessions' tier selection reads the primary's encode admission.
// Each chain's encode admission counts the primary's native source works
// in the host's book (none while no native viewer sends). Each chain's
// chroma worker reads its viewers' HEVC vote in the host's allocations.
std::shared_ptr<chain_api::ChainTablesBook> chain_tables_book(auto policy, auto hints, auto game, auto measure,
                                                              auto decoded, auto hevc, auto allocations, auto offers) {
  return std::make_shared<chain_api::ChainTablesBook>(
      [policy = std::move(policy), hints = std::move(hints), game = std::move(game), measure = std::move(measure),
       decoded = std::move(decoded), hevc = std::move(hevc), allocations = std::move(allocations),
       offers = std::move(offers)](std::uint32_t) {
        auto tables = capture_mac::make_chain_tables();
        tables->measure = measure;
        tables->allocations = allocations;
        tables->chroma_offers = offers;
        tables->decoded = decoded;
        tables->hevc = hevc;
        tables->admission =
            std::make_shared<admission::AdmissionBook>(admission::AdmissionBook::default_hooks(policy, hints, game));
        return tables;
      });
}

}  // namespace

std::expected<std::unique_ptr<ActorHost>, std::string> compose_actor_host_with_physical_input(
    std::uint32_t base_bps, std::uint32_t chroma_bps, bool enable_input, actor_input::PasteboardNote pasteboard_note) {
  const rt::Handle runtime = rt::Handle::current();
  std::unique_ptr<ActorHost> host(new ActorHost());

  // The capture chains, as the chain side, the window watch and the input
  // owner (a resized window noted on its chain) reach them.
  const auto& capture_chains = host->capture_chains_;
  // The chain side and its window observer.
  host->coordinator_ =
      std::make_shared<chain_adapter::Coordinator>(chain_adapter::runtime_blocking(runtime), capture_chains);
  host->observer_stop_ = std::make_shared<chain_adapter::ObserverStop>();
  host->observer_ = chain_adapter::spawn_observer(host->coordinator_, host->observer_stop_, kObserverPeriod);
  // Window streams of the registry: paused while hidden, failed once closed.
  // The watch keeps the aim cache of window-targeted input in step with the
  // windows it sees (no input dispatcher fills the cache yet) and advances
  // the host's workspace generation when a watched window changes.
  host->window_watch_.emplace(window_watch::WindowWatch::start(std::make_shared<window_watch::HostPorts>(
      std::make_shared<control::AimCache>(), capture_chains, std::make_shared<workspace_gen::WorkspaceGeneration>())));

  // The input latency timers measure their clock's rate once (about 2 ms):
  // here, rather than on the first viewer's first input event.
  (void)input_telemetry::TickClock::uses_counter();
  // The input owner's thread: the macOS backend when input is enabled,
  // otherwise nothing is applied (captured windows can still be raised).
  auto input = actor_input::OwnedInput::platform(std::make_shared<ChainsTargets>(host->coordinator_), enable_input,
                                                 capture_chains, std::move(pasteboard_note));
  if (!input) return std::unexpected(std::move(input.error()));
  host->input_.emplace(std::move(*input));
  if (!enable_input) TAVRIC_INFO(kTarget, "Actor host composed with input disabled; remote input is not applied");

  const rt::Instant origin = rt::now();
  auto deadlines = actor_deadline::OwnedDeadlines::spawn(std::make_unique<hc::synthetic_world::MonotonicClock>(origin));
  if (!deadlines) return std::unexpected(std::move(deadlines.error()));
  host->deadlines_ = std::move(*deadlines);

  const hc::model::host::BootFacts boot = boot_facts();
  auto [quality, quality_handle] = actor_quality::OwnedQuality::make(base_bps, chroma_bps);
  host->quality_.emplace(std::move(quality));
  host->quality_handle_.emplace(quality_handle);
  host->world_ = std::make_shared<hc::synthetic_world::SyntheticWorld>();
  // The process's gamepad manager: none, as this host has no virtual-gamepad
  // backend, so hand-offs have no pad steps and sessions take no rumble and
  // drop the viewer's pad messages.
  [[maybe_unused]] const auto no_pads = gamepad::manager::open(platform::env::read("TAVRIC_GAMEPAD"));
  // The role adapter carries route tables, neutralisations, recoveries and
  // retirements to the input owner, and waits for a hand-off's release.
  host->role_adapter_.emplace(
      role_adapter::RoleAdapter::compose(std::make_shared<role_adapter::PadlessHandoff>(),
                                         std::make_shared<actor_input::InputHandle>(host->input_->handle()), true));
  auto [egress, egress_handle] = egress_adapter::ProductionEgress::make();
  host->egress_.emplace(egress_handle);
  host->roots_.emplace(session_root_adapter::RootsHandle::create());

  pd::HostPorts ports;
  ports.catalog = std::make_shared<catalog_adapter::ProductionCatalog>(std::make_shared<DisplayCatalog>());
  chain_adapter::ChainsOptions chains;
  chains.base_bitrate = base_bps;
  chains.chroma_bitrate = chroma_bps;
  // The chains' ladders turn the sessions' published allocations (in the
  // host's allocation registry, which the ladders hand on to every session
  // they serve) into each encoder's targets; every chain
  // is handed them with the native policy when its run starts. No session
  // registry is built to read a controller generation from, so the table and
  // the sessions' hubs are given none: plain eco caps and focus requests are
  // owned by no controller (the actor's claims own them instead).
  // The host's one book of native viewers is the chains' native policy: with
  // no native session in it, every question has the absent answer.
  host->native_.emplace(NativeBook::make(host->game_mode_, host->capture_chains_->primary_chain()->shared_hints()));
  // The host's measurement pin (from the environment): its chains sample and
  // dump through it, and it holds the primary's targets while it pins.
  const auto measure = std::make_shared<measure_pin::MeasurePin>(measure_pin::config_from_environment());
  chains.native_policy = host->native_->policy();
  const auto allocations = std::make_shared<ladder_alloc::AllocRegistry>();
  host->ladder_table_ = chain_ladder::ChainLadderTable::make(
      allocations, std::make_shared<capture_mac::chain::LadderPorts>(
                       host->capture_chains_, host->chroma_offers_, chains.native_policy,
                       host->capture_chains_->primary_chain()->shared_hints(), host->game_mode_, nullptr,
                       host->key_saver_rates_, measure));
  host->native_->bind_ladders(host->ladder_table_);
  start_ladders(host->ladder_table_, *allocations);
  chains.ladders = chain_ladder::ChainLadders(host->ladder_table_);
  chains.game_mode = host->game_mode_;
  chains.hevc = host->hevc_;
  chains.fact_sinks = host->fact_sinks_;
  host->chain_tables_ =
      chain_tables_book(chains.native_policy, host->capture_chains_->primary_chain()->shared_hints(), host->game_mode_,
                        measure, host->decoded_, host->hevc_, allocations, host->chroma_offers_);
  chains.spawner = std::make_shared<chain_spawn::MacSpawner>(host->capture_chains_, host->chain_tables_);
  ports.chains =
      std::make_shared<chain_adapter::ProductionChains>(host->coordinator_, std::move(chains), host->observer_stop_);
  ports.egress = egress;
  ports.input_routes = std::make_shared<role_adapter::RoleAdapter>(*host->role_adapter_);
  ports.input_lifecycle = std::make_shared<role_adapter::RoleAdapter>(*host->role_adapter_);
  ports.quality = std::make_shared<actor_quality::QualityHandle>(quality_handle);
  ports.recovery = std::make_shared<chain_adapter::ProductionRecovery>(host->coordinator_);
  ports.deadlines = host->deadlines_->handle();
  // The actor registers each admitted session's root here.
  ports.session_roots = std::make_shared<session_root_adapter::ProductionRoots>(
      egress_handle, *host->roots_, quality_handle,
      [](session_root_adapter::RootInputs in) { return session_root_adapter::run_root(std::move(in)); });

  host->actor_.emplace(
      hc::actor_loop::spawn_host_actor(boot, std::make_shared<hc::synthetic_world::MonotonicClock>(origin), ports));
  // Bound before any route reaches the owner, so before any physical work.
  host->input_->bind_quarantine_reporter(hc::handles::InputAuthorityReporter(host->actor_->input_facts));
  return host;
}

}  // namespace tavric_host::host_control_facade
