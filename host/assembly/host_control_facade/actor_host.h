// The actor-mode host: the host-control actor composed with the host
// engine's side of its ports and the owners behind them, from composition
// until the ordered drain takes it apart.
//
//   auto host = compose_actor_host_with_physical_input(base_bps, chroma_bps, enable_input);
//   if (!host) co_return fail(host.error());
//   auto served = co_await serve_actor(**host, options);          // serve.h
//   auto report = co_await ActorHost::drain(std::move(*host), reason);
//
// Composition starts the "tavric-chain-observer", "actor-input" and
// "actor-deadlines" threads and the actor task; the drain stops the actor
// first, then the session roots, then the quality, input and deadline
// owners, and joins every thread it started. Viewer handlers reach the actor world only through the
// cloneable host context (`HostContext`, host_context.h), built once by the composition.
//
// What this build composes: the production chain, catalog, egress, quality,
// recovery, deadline and session-root ports, and the role adapter behind
// both input ports, whose input half is the input owner's handle (the macOS
// backend with `enable_input`, otherwise input disabled).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "host-control/actor_loop/actor.h"
#include "host-control/synthetic_world/synthetic.h"
#include "host/assembly/host_control_facade/host_context.h"
#include "host/assembly/host_control_facade/native_book.h"
#include "host/capture/audio_source/audio_source.h"
#include "host/capture/capture_mac/chain.h"
#include "host/chains/chain_adapter/chains_handle.h"
#include "host/chains/chain_adapter/coordinator.h"
#include "host/desktop/actor_input/owner.h"
#include "host/desktop/window_watch/window_watch.h"
#include "host/encode/chain_ladder/table.h"
#include "host/lanes/egress_adapter/egress_port.h"
#include "host/media/chain_api/chain_hints.h"
#include "host/media/chain_api/chain_tables.h"
#include "host/media/game_mode/game_mode.h"
#include "host/policy/adaptive/chroma_offer.h"
#include "host/policy/adaptive/decoded.h"
#include "host/policy/adaptive/hevc.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "host/policy/stream_mgr/stream_mgr.h"
#include "host/policy/tier_select/av1_ring.h"
#include "host/policy/tier_select/key_saver_fps.h"
#include "host/sessions/session_root_adapter/registration.h"
#include "host/sessions/session_root_adapter/roots_book.h"
#include "host/viewer_control/actor_deadline/deadline.h"
#include "host/viewer_control/control_authority/session_guards.h"
#include "host/viewer_control/role_adapter/role_adapter.h"
#include "host/viewer_feedback/actor_quality/quality.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/thread.h"

namespace tavric_host::host_control_facade {

namespace hc = tavric_host_control;
namespace pd = hc::ports::dispatch;

inline constexpr std::string_view kTarget = "tavric_host::host_control_facade";

// Lets the desktop shell's stop commands reach the actor without the host.
struct HostStopCapability {
  platform::runtime::Handle runtime;
  hc::handles::LocalLifecycleHandle lifecycle;
  hc::runtime::HostWatches watches;
  // What a host stop is sent through (host_stop.h).
  hc::actor_loop::StopDoor door;
};
// The installed capability, or null before `local_host_controls().install`.
const HostStopCapability* actor_stop() noexcept;

// Lets the desktop shell's stop commands reach the reference host's extra
// streams while it serves. Both block (a stream's teardown does).
struct ReferenceStopCapability {
  // Closes every extra stream, whoever owns it: what it closed, what is left.
  std::function<stream_mgr::StopOutcome()> stop;
  // The labels of the extra streams open now, with their state.
  std::function<std::vector<std::string>()> labels;
};
// The reference host's capability while one serves, else null.
std::shared_ptr<const ReferenceStopCapability> reference_stop();

// Why the host drains (who asked for it).
enum class DrainReason : std::uint8_t { Console, TrayExited, ServingEnded };

struct DesktopExitReport {
  hc::actor_loop::ActorStatus status;
  std::string_view exit_kind;  // "console", "unexpected" or "halted"
};

class ActorHost {
 public:
  ActorHost(ActorHost&&) = delete;
  ~ActorHost();

  hc::actor_loop::ActorHandle& actor() noexcept { return *actor_; }
  const hc::actor_loop::ActorHandle& actor() const noexcept { return *actor_; }
  const std::optional<session_root_adapter::RootsHandle>& roots() const noexcept { return context_.roots; }
  const std::shared_ptr<hc::synthetic_world::SyntheticWorld>& world() const noexcept { return world_; }
  // The input owner ("actor-input"), until the drain joins it.
  actor_input::OwnedInput* input() noexcept { return input_ ? &*input_ : nullptr; }
  // The chains' bitrate ladders: the sessions' allocations move their
  // encoders through it.
  const std::shared_ptr<chain_ladder::ChainLadderTable>& ladder_table() const noexcept { return ladder_table_; }
  // The host's book of native viewers; none before composition.
  std::shared_ptr<native_policy::Book> native_book() const { return native_ ? native_->book() : nullptr; }

  // The host context the composition built: "production chain source is not
  // composed" without the chain coordinator, "production root seat is not
  // composed" without the roots book.
  std::expected<HostContext, std::string> context() const;

  // The port the host serves on: the first port its listener bound, 0 before.
  std::uint16_t wt_listen_port() const noexcept { return wt_listen_port_.load(std::memory_order_acquire); }
  // Serving records the bound port; a later one leaves the first.
  void note_wt_listen_port(std::uint16_t port) noexcept {
    std::uint16_t unset = 0;
    wt_listen_port_.compare_exchange_strong(unset, port);
  }

  // Takes the host apart in order: the actor, the session roots, quality,
  // the synthetic world, the actor task, the deadline owner, then the chain
  // observer. Every step runs; the first error (in that order) is returned.
  static platform::runtime::Task<std::expected<DesktopExitReport, std::string>> drain(std::unique_ptr<ActorHost> host,
                                                                                      DrainReason reason);

 private:
  friend std::expected<std::unique_ptr<ActorHost>, std::string> compose_actor_host_with_physical_input(
      std::uint32_t base_bps, std::uint32_t chroma_bps, bool enable_input, actor_input::PasteboardNote pasteboard_note,
      std::shared_ptr<audio_source::AudioBus> audio_bus);
  ActorHost() = default;

  std::optional<hc::actor_loop::ActorHandle> actor_;
  // The host-wide objects, built by the composition and handed to the chains,
  // their ladders, egress and every session.
  HostContext context_;
  std::optional<actor_quality::OwnedQuality> quality_;
  std::unique_ptr<actor_deadline::OwnedDeadlines> deadlines_;
  std::shared_ptr<chain_adapter::Coordinator> coordinator_;
  std::shared_ptr<chain_ladder::ChainLadderTable> ladder_table_;
  // The book of native viewers the chains, ladders and sessions share.
  std::optional<NativeBook> native_;
  std::optional<egress_adapter::EgressHandle> egress_;
  std::shared_ptr<hc::synthetic_world::SyntheticWorld> world_;
  // The "actor-input" thread: sealed and joined by the drain.
  std::optional<actor_input::OwnedInput> input_;
  // The window observer: stopped with the chain port, joined at the drain's end.
  std::shared_ptr<chain_adapter::ObserverStop> observer_stop_;
  std::optional<platform::runtime::Thread<void>> observer_;
  // The captured-window watch over the stream registry; stopped first by the
  // drain, so no sweep moves a stream while the host comes apart.
  std::optional<window_watch::WindowWatch> window_watch_;
  std::atomic<std::uint16_t> wt_listen_port_{0};
};

// The local controls of the process: the actor's stop capability cell,
// claimed and set once, never cleared (a signal handler and the shell reach
// it without the host), and the reference host's, held while it serves.
class LocalHostControls {
 public:
  // "local Actor controls require the selected Actor composition" unless the
  // actor mode is selected; "Actor local controls are already installed" the
  // second time (the first capability stays).
  std::expected<void, std::string> install(const ActorHost& host);
  // The installed capability, or null before `install`.
  const HostStopCapability* stop() const noexcept { return stop_.load(std::memory_order_acquire); }

  // Holds the serving reference host's capability until `remove_reference`.
  // "reference local controls refuse the selected Actor composition" in the
  // actor mode; "reference local controls are already installed" while
  // another serving holds them (that one stays).
  std::expected<void, std::string> install_reference(std::shared_ptr<const ReferenceStopCapability> capability);
  // Lets go of `capability` when it is the one held (a caller that took it
  // keeps it alive until it is done with it).
  void remove_reference(const ReferenceStopCapability* capability) noexcept;
  std::shared_ptr<const ReferenceStopCapability> reference() const;

 private:
  std::atomic<bool> claimed_{false};
  std::atomic<const HostStopCapability*> stop_{nullptr};
  mutable std::mutex reference_mutex_;
  std::shared_ptr<const ReferenceStopCapability> reference_;
};

LocalHostControls& local_host_controls() noexcept;

// Composes the actor host on the current runtime (a fatal assertion outside
// one). The budgets start the quality owner, in bits per second.
// `pasteboard_note` hears each viewer text the input owner wrote to the
// pasteboard (the clipboard watch's echo guard); none: nobody hears it.
// The primary capture puts the Mac's system audio onto `audio_bus` (the bus
// the host's viewer sessions hear); none: a bus of the capture's own.
std::expected<std::unique_ptr<ActorHost>, std::string> compose_actor_host_with_physical_input(
    std::uint32_t base_bps, std::uint32_t chroma_bps, bool enable_input,
    actor_input::PasteboardNote pasteboard_note = {}, std::shared_ptr<audio_source::AudioBus> audio_bus = nullptr);

std::string_view name_of(DrainReason reason) noexcept;
// The level of the exit event of a drain that ended serving: a host that
// halted through the shutdown it was asked for stopped normally (info);
// any other end is a fault (error).
platform::log::Level exit_event_level(const hc::actor_loop::ActorStatus& status, std::string_view exit_kind) noexcept;
std::ostream& operator<<(std::ostream& out, const hc::actor_loop::ActorStatus& status);

}  // namespace tavric_host::host_control_facade
