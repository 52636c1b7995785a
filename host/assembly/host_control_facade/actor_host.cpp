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
#include "host/chains/chain_finalizer/chain_finalizer.h"
#include "host/chains/chain_spawn/chain_spawn.h"
#include "host/desktop/window_watch/host_ports/host_ports.h"
#include "host/encode/chain_ladder/codec_inputs.h"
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

std::expected<HostContext, std::string> ActorHost::context() const {
  if (!coordinator_) return std::unexpected(std::string("production chain source is not composed"));
  if (!context_.roots) return std::unexpected(std::string("production root seat is not composed"));
  return context_;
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
// Each chain's submit cadence asks the host's native book whether the
// primary's native viewers hold evidence or are backlogged.
std::shared_ptr<chain_api::ChainTablesBook> chain_tables_book(const NativeBook& native, auto hints, auto game,
                                                              auto measure, auto decoded, auto hevc, auto allocations,
                                                              auto offers) {
  return std::make_shared<chain_api::ChainTablesBook>(
      [policy = native.policy(), native_book = native.book(), hints = std::move(hints), game = std::move(game),
       measure = std::move(measure), decoded = std::move(decoded), hevc = std::move(hevc),
       allocations = std::move(allocations), offers = std::move(offers)](std::uint32_t) {
        auto tables = capture_mac::make_chain_tables();
        tables->measure = measure;
        tables->native_book = native_book;
        tables->allocations = allocations;
        tables->chroma_offers = offers;
        tables->decoded = decoded;
        tables->hevc = hevc;
        tables->admission =
            std::make_shared<admission::AdmissionBook>(admission::AdmissionBook::default_hooks(policy, hints, game));
        return tables;
      });
}

// The host's books, boards and registries, one each for all its chains and
// sessions.
void start_host_books(HostContext& context) {
  context.tag = 1;
  context.last_link_report_us = std::make_shared<std::atomic<std::uint64_t>>(0);
  context.last_audio_write_us = std::make_shared<std::atomic<std::uint64_t>>(0);
  context.next_physical_lane = std::make_shared<std::atomic<std::uint64_t>>(1);
  context.game_mode = std::make_shared<game_mode::GameMode>();
  context.decoded = std::make_shared<adaptive::DecodedFrames>();
  context.chroma_offers = std::make_shared<adaptive::ChromaOfferRegistry>();
  context.fact_sinks = std::make_shared<chain_facts::SinkTable>();
  context.capture_chains = capture_mac::chain::ChainRegistry::make();
  context.key_saver_rates = std::make_shared<tier_select::KeySaverRates>();
  context.visible_viewers = std::make_shared<control::authority::VisibleViewers>();
}

// What reads the host's chain ladders, once their table exists: the native
// book's view of them, and the HEVC registry of the host's sessions (the
// switch of the environment), which weighs per chain the measurement pin, the
// primary's native policy and the chain's ladder beside the viewers.
void bind_ladder_readers(HostContext& context, const NativeBook& native,
                         const std::shared_ptr<measure_pin::MeasurePin>& pin,
                         const std::shared_ptr<chain_ladder::ChainLadderTable>& table) {
  native.bind_ladders(table);
  context.hevc = std::make_shared<adaptive::HevcRegistry>(
      adaptive::hevc_enabled(), chain_ladder::codec_inputs({.pin = pin, .native = native.book(), .ladders = table}));
}

// The deadline owner on the actor's clock origin. An owner dropped before
// the drain joined its thread hands it to the chain finalizer, which joins
// it off the runtime.
std::expected<std::unique_ptr<actor_deadline::OwnedDeadlines>, std::string> spawn_deadlines(rt::Instant origin) {
  return actor_deadline::OwnedDeadlines::spawn(
      std::make_unique<hc::synthetic_world::MonotonicClock>(origin),
      [](rt::Thread<void> thread) { chain_finalizer::transfer_thread("Actor deadline worker", std::move(thread)); });
}

}  // namespace

std::expected<std::unique_ptr<ActorHost>, std::string> compose_actor_host_with_physical_input(
    std::uint32_t base_bps, std::uint32_t chroma_bps, bool enable_input, actor_input::PasteboardNote pasteboard_note,
    std::shared_ptr<audio_source::AudioBus> audio_bus) {
  const rt::Handle runtime = rt::Handle::current();
  std::unique_ptr<ActorHost> host(new ActorHost());
  // The host-wide objects, each built once here and handed down from the
  // host's context (its chains, their ladders and tables, every session).
  HostContext& context = host->context_;
  start_host_books(context);
  const auto& game = context.game_mode;

  // The capture chains, as the chain side, the window watch and the input
  // owner (a resized window noted on its chain) reach them.
  const auto& capture_chains = context.capture_chains;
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
  context.input = host->input_->handle();
  if (!enable_input) TAVRIC_INFO(kTarget, "Actor host composed with input disabled; remote input is not applied");

  const rt::Instant origin = rt::now();
  auto deadlines = spawn_deadlines(origin);
  if (!deadlines) return std::unexpected(std::move(deadlines.error()));
  host->deadlines_ = std::move(*deadlines);

  const hc::model::host::BootFacts boot = boot_facts();
  auto [quality, quality_handle] = actor_quality::OwnedQuality::make(base_bps, chroma_bps);
  host->quality_.emplace(std::move(quality));
  context.quality.emplace(quality_handle);
  host->world_ = std::make_shared<hc::synthetic_world::SyntheticWorld>();
  // The process's gamepad manager: none, as this host has no virtual-gamepad
  // backend, so hand-offs have no pad steps and sessions take no rumble and
  // drop the viewer's pad messages.
  [[maybe_unused]] const auto no_pads = gamepad::manager::open(platform::env::read("TAVRIC_GAMEPAD"));
  // The role adapter carries route tables, neutralisations, recoveries and
  // retirements to the input owner, and waits for a hand-off's release.
  context.role_adapter.emplace(
      role_adapter::RoleAdapter::compose(std::make_shared<role_adapter::PadlessHandoff>(),
                                         std::make_shared<actor_input::InputHandle>(host->input_->handle()), true));
  auto [egress, egress_handle] = egress_adapter::ProductionEgress::make();
  host->egress_.emplace(egress_handle);
  context.roots.emplace(session_root_adapter::RootsHandle::create());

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
  host->native_.emplace(NativeBook::make(game, capture_chains->primary_chain()->shared_hints()));
  // The host's measurement pin (from the environment): its chains sample and
  // dump through it, and it holds the primary's targets while it pins.
  const auto measure = std::make_shared<measure_pin::MeasurePin>(measure_pin::config_from_environment());
  chains.native_policy = host->native_->policy();
  context.native_policy = chains.native_policy;
  context.native_book = host->native_->stats_book();
  const auto allocations = std::make_shared<ladder_alloc::AllocRegistry>();
  context.encoder_plan = std::make_shared<encoder_plan::EncoderPlan>();
  host->ladder_table_ = chain_ladder::ChainLadderTable::make(
      allocations,
      std::make_shared<capture_mac::chain::LadderPorts>(capture_chains, context.chroma_offers, chains.native_policy,
                                                        capture_chains->primary_chain()->shared_hints(), game,
                                                        context.encoder_plan, context.key_saver_rates, measure));
  bind_ladder_readers(context, *host->native_, measure, host->ladder_table_);
  start_ladders(host->ladder_table_, *allocations);
  chains.ladders = chain_ladder::ChainLadders(host->ladder_table_);
  chains.game_mode = game;
  chains.hevc = context.hevc;
  chains.fact_sinks = context.fact_sinks;
  context.chain_tables = chain_tables_book(*host->native_, capture_chains->primary_chain()->shared_hints(), game,
                                           measure, context.decoded, context.hevc, allocations, context.chroma_offers);
  chains.spawner =
      std::make_shared<chain_spawn::MacSpawner>(capture_chains, context.chain_tables, std::move(audio_bus));
  ports.chains =
      std::make_shared<chain_adapter::ProductionChains>(host->coordinator_, std::move(chains), host->observer_stop_);
  ports.egress = egress;
  ports.input_routes = std::make_shared<role_adapter::RoleAdapter>(*context.role_adapter);
  ports.input_lifecycle = std::make_shared<role_adapter::RoleAdapter>(*context.role_adapter);
  ports.quality = std::make_shared<actor_quality::QualityHandle>(quality_handle);
  ports.recovery = std::make_shared<chain_adapter::ProductionRecovery>(host->coordinator_);
  ports.deadlines = host->deadlines_->handle();
  // The actor registers each admitted session's root here.
  ports.session_roots = std::make_shared<session_root_adapter::ProductionRoots>(
      egress_handle, *context.roots, quality_handle,
      [](session_root_adapter::RootInputs in) { return session_root_adapter::run_root(std::move(in)); });

  host->actor_.emplace(
      hc::actor_loop::spawn_host_actor(boot, std::make_shared<hc::synthetic_world::MonotonicClock>(origin), ports));
  // Bound before any route reaches the owner, so before any physical work.
  host->input_->bind_quarantine_reporter(hc::handles::InputAuthorityReporter(host->actor_->input_facts));
  context.chains = std::make_shared<chain_adapter::ChainsHandle>(host->coordinator_);
  context.hints = host->coordinator_->chains().primary()->shared_hints();
  context.av1_ring = context.chain_tables->tables(0)->av1_ring;
  context.watches = *host->actor_->watches;
  context.admissions = host->actor_->admissions();
  return host;
}

}  // namespace tavric_host::host_control_facade
