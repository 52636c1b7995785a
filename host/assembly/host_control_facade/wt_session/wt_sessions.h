// The actor host's "wt" viewer sessions. The "wt" handler hands each
// accepted WebTransport session to `actor_wt_sessions`: the session is
// admitted through the actor (the owner signed in on the local network is
// admitted directly), its transport is attached to the session root the
// actor registered, and the root plays it — the control task answering the
// viewer through the actor, the egress coordinator starting a lane forwarder
// for each stream the actor delivers, the forwarders carrying the capture
// chains' units on the WebTransport carrier.
//
//   auto sessions = actor_wt_sessions(*host->context(), {.base_bps = 8'000'000, .fps = 30});
//   auto wt = std::make_shared<web_app::ActorWtHandler>(deps, sessions);
//
// Each accepted session holds an acceptance custody of the roots book until
// its root has finished, so the drain waits for it; the roots' stop ends it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "host/assembly/host_control_facade/actor_host.h"
#include "host/assembly/host_control_facade/desktop_watches.h"
#include "host/assembly/host_control_facade/display_catalog.h"
#include "host/assembly/host_control_facade/wt_session/virtual_devices.h"
#include "host/capture/audio_source/audio_source.h"
#include "host/desktop/file_transfer/share_out.h"
#include "host/encode/chain_ladder/chain_ladder.h"
#include "host/media/game_mode/game_mode.h"
#include "host/platform/lifecycle/lifecycle.h"
#include "host/sessions/actor_session/activation.h"
#include "host/sessions/actor_session/display_wake.h"
#include "host/sessions/media_exclusivity/media_exclusivity.h"
#include "host/viewer_control/control/keyframe.h"
#include "host/viewer_control/webdata/reader.h"
#include "host/web/local_control/routes.h"
#include "host/web/web_app/wt_endpoint.h"

namespace tavric_host::host_control_facade::wt_session {

// A display-wake hold as viewer sessions acquire it: the sessions given the
// same one share one hold (the host makes one for all its sessions). A
// session's activation takes its handle at once; the power tool starts on
// the blocking pool.
std::shared_ptr<actor_session::DisplayWake> viewer_display_wake();

// What this host declares for a session's cut before a recovery key.
// Its capture producers encode in software (the compression sessions of this
// build run libx264), so every stream's producer counts as a software one.
std::function<bool(std::uint32_t sid)> host_software_producer();
// A chain's recovery budget is open while the sessions' allocation binds it:
// outside the host's game mode (`game_mode`; none: off), the chain's ceiling
// in the host's allocation registry (`allocations`; none: never open)
// carries a tier and its rung, on the ladder topped at `top_bps`, is not
// above the ceiling's floor rung.
std::function<bool(std::uint32_t sid, std::uint64_t now_us)> host_recovery_budget(
    std::uint32_t top_bps, std::shared_ptr<const game_mode::GameMode> game_mode,
    std::shared_ptr<const ladder_alloc::AllocRegistry> allocations);

struct WtSessionOptions {
  // What the opening ladder frame announces.
  std::uint32_t base_bps = 8'000'000;
  std::uint32_t fps = 30;
  // The display held awake while a session is active (shared by all the
  // sessions given the same one: the host passes its one); none: no hold.
  std::shared_ptr<actor_session::DisplayWake> display = viewer_display_wake();
  // The host's count of active sessions (the program's one, read by its quit
  // prompt and tray); none: the sessions are not counted.
  std::shared_ptr<actor_session::ActiveSessions> active;
  // The host's access routes: a WebTransport session that came over one is
  // registered there, so turning that route off counts and ends it; none:
  // the sessions are not registered.
  std::shared_ptr<local_control::LocalControl> routes;
  // The host-running flag (the program's one): while access is paused a
  // session is refused, and pausing ends every session it admitted; none:
  // the sessions do not follow it.
  std::shared_ptr<lifecycle::RunningFlag> running;
  // The host's system-audio bus the sessions' sound is read from (shared by
  // all of them: the host passes its one); by default a bus of these
  // options' own, which nothing feeds.
  std::shared_ptr<audio_source::AudioBus> audio_bus =
      std::make_shared<audio_source::AudioBus>(audio_source::AUDIO_BUS_CAPACITY);
  // The pointer shape, clipboard and text focus every session's push writer
  // serves (the composition makes one set for the host); none: the viewers
  // get none of them.
  std::shared_ptr<const DesktopWatches> desktop;
  // The host's game mode (the composed host's, `HostContext::game_mode`):
  // the recovery budget is shut while it is on, and each session's hub
  // reads it; none: off.
  std::shared_ptr<const tavric_host::game_mode::GameMode> game_mode;
  // The host's allocation registry (its ladders' `allocations`), which the
  // recovery budget reads the chains' ceilings in; none: the budget stays shut.
  std::shared_ptr<const ladder_alloc::AllocRegistry> allocations;
  // What the host's chains declare for the sessions' cut before a recovery
  // key: a stream's producer is a software encoder; its chain's recovery
  // budget lets a cut run now. The host's own by default (the budget's
  // ladder topped at `base_bps` as given); none: keys are armed without a cut.
  std::function<bool(std::uint32_t sid)> software_producer = host_software_producer();
  std::function<bool(std::uint32_t sid, std::uint64_t now_us)> recovery_budget =
      host_recovery_budget(base_bps, game_mode, allocations);
  // The chains' bitrate ladders (the composed host's `ladder_table`): each
  // session's hub reads its chains' published targets there. None: a probe
  // never sees its step reach the chains, so the ladder does not climb.
  chain_ladder::ChainLadders ladders;
  // The key-frame gate every session these options serve shares, so two
  // viewers asking within 250 ms get one key frame.
  std::shared_ptr<control::KeyframeRequestGate> keyframes = std::make_shared<control::KeyframeRequestGate>();
  // The host's web-data reads ("wd"): the capture sources over the
  // platform's list, one source cache and one query engine for all the
  // sessions these options serve.
  std::shared_ptr<webdata::WebData> webdata = std::make_shared<webdata::WebData>(std::make_shared<DisplayCatalog>());
  // The host's virtual microphone and camera (one set for every session);
  // none: microphone datagrams and camera messages are dropped.
  std::shared_ptr<VirtualDevices> devices;
  // The files the Mac shares with every session (the tray's share item);
  // none: nothing is shared.
  std::shared_ptr<file_transfer::ShareOut> shares;
  // The host's one media-path table: every session claims its path there
  // before its media starts (a WebTransport session and a data-channel one
  // the data-channel path, a WebRTC session with a native bundle the native
  // path) and is refused while the other path runs; none: not claimed.
  std::shared_ptr<media_exclusivity::MediaExclusivity> media_paths;
};

std::shared_ptr<web_app::WtActorIngress> actor_wt_sessions(HostContext ingress, WtSessionOptions options = {});

}  // namespace tavric_host::host_control_facade::wt_session
