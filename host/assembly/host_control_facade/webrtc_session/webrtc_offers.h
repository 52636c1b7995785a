// The actor host's direct WebRTC offers: a signed-in owner's offer from
// "webrtc/offer" is negotiated as an ingress task of the session roots (the
// roots are the negotiation's track owner, so a negotiation that fails or is
// abandoned has its connection closed as one of their cleanup tasks), and
// the negotiated data-channel carrier is handed to the session start, which
// admits the owner and attaches the carrier to its session root. The answer
// leaves once the session is attached.
//
//   auto offers = actor_webrtc_offers(ingress, start, {.loop = ice_loop});
//   auto handler = std::make_shared<web_app::ActorWebRtcOfferHandler>(auth, offers);
//
// Failures: the roots' refusal ("Actor listener acceptance is sealed"), the
// negotiation's error (marked `refused_offer` when the offer is at fault, as
// the negotiation marks it), the start's error (the carrier closed and joined
// first), "Actor ingress task died before handoff".
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/assembly/host_control_facade/actor_host.h"
#include "host/carriers/carrier_web_dc/pacer.h"
#include "host/media/chain_api/chain_hints.h"
#include "host/media/game_mode/game_mode.h"
#include "host/platform/lifecycle/lifecycle.h"
#include "host/policy/adaptive/hevc.h"
#include "host/sessions/session_root_adapter/roots_book.h"
#include "host/sessions/signaling/negotiation.h"
#include "host/web/auth/auth.h"
#include "host/web/local_control/routes.h"
#include "host/web/web_app/webrtc_offer.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/datachannel/data_channel.h"
#include "platform/webrtc/ice_agent.h"

namespace tavric_host::host_control_facade::webrtc_session {

namespace rt = platform::runtime;
namespace sra = session_root_adapter;

// An accepted roots handle (one acceptance custody), or the book's refusal.
using AcceptRoots = std::function<std::expected<sra::RootsHandle, std::string>()>;

// Starts the session of a negotiated connection under `accepted`: admits
// `owner` and attaches the carrier to the session's root, whose session
// tasks run the connection's audio writer on `starter`; the root's driver.
using DcSessionStart = std::function<rt::Task<std::expected<sra::RootDriver, std::string>>(
    sra::RootsHandle accepted, std::shared_ptr<carrier_web_dc::WebRtcCarrier> carrier, auth::LanOwner owner,
    signaling::SessionStarter starter)>;

struct WebRtcOfferOptions {
  // The ICE loop of the connections (the composition's one).
  std::shared_ptr<platform::webrtc::IceLoop> loop;
  // Interfaces host candidates are gathered on; every interface when empty.
  std::vector<std::string> local_addresses;
  // The hints of the chains the sessions are served from (the AV1 encoder's
  // health); none: the actor ingress's.
  std::shared_ptr<const chain_api::ChainHints> hints;
  // The host's game mode; none: the actor ingress's.
  std::shared_ptr<const tavric_host::game_mode::GameMode> game_mode;
  // The host's book of native viewers; none: the actor ingress's.
  std::shared_ptr<adaptive::NativePolicyBook> native_book;
  // The host's HEVC registry; none: the actor ingress's.
  std::shared_ptr<adaptive::HevcRegistry> hevc;
  // Where a native viewer's pump takes its start-up key; empty: the actor
  // ingress's chains' (`native_startup_keys`).
  native_rtp::NativeStartupKeys native_startup;
  // The gauges every connection's send pacer publishes into; none: one set
  // the ingress makes for all its connections.
  std::shared_ptr<carrier_web_dc::PacerGauges> pacer_gauges;
  // The host's bound on what every connection's data channels keep unread;
  // none: one the ingress makes for all its connections.
  std::shared_ptr<platform::webrtc::datachannel::UnreadLedger> unread_ledger;
  // The host's access routes: a session that came over one is registered
  // there until its carrier closes, so turning that route off counts and
  // ends it; none: the sessions are not registered.
  std::shared_ptr<local_control::LocalControl> routes;
  // The host-running flag: while access is paused an offer is refused, and
  // pausing closes the carrier of every session it admitted; none: the
  // sessions do not follow it.
  std::shared_ptr<lifecycle::RunningFlag> running;
};

std::shared_ptr<web_app::WebRtcOfferIngress> webrtc_offer_ingress(AcceptRoots accept, DcSessionStart start,
                                                                  WebRtcOfferOptions options = {});

// A native viewer's start-up keys on `chains`: the stream gate's claim on
// the primary capture chain's side; empty when the primary is not a
// capture chain (its pumps then ask their forced key).
native_rtp::NativeStartupKeys native_startup_keys(const chain_adapter::ChainsHandle& chains);

// Over the actor's ingress.
std::shared_ptr<web_app::WebRtcOfferIngress> actor_webrtc_offers(HostContext ingress, DcSessionStart start,
                                                                 WebRtcOfferOptions options = {});

// A start that refuses every negotiated session ("data-channel session start
// is not composed"; its carrier closed), for a composition without the
// session services (the composed host uses `wt_session::actor_dc_sessions`).
DcSessionStart refuse_dc_sessions();

}  // namespace tavric_host::host_control_facade::webrtc_session
