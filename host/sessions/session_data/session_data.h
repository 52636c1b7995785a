// The per-session state a media session starts with, built once when its
// carrier is attached: the session's audio control and feedback hub bound to
// each other and to the carrier, the ladder watch the push writer and the
// link estimator share, the flags and counter the session's parts hand each
// other, and (when asked) the session's own receivers of the host's desktop
// surfaces, taken now so that the session sees only what changes from now on.
//
// Works over either carrier: the WebTransport carrier tells the allocator
// the viewer's address (an IPv4-mapped address as IPv4), the data-channel
// carrier and any other leave it unknown.
//
//   SessionData data = with_surfaces(carrier, {.audio_permitted = grant.audio, .with_surfaces = true,
//                                              .surfaces = &host_surfaces});
//   spawn(push_writer(std::move(*data.cursor), data.ladder_rx, ...));
//
// Audio that is not permitted is off before any lane exists, and the hub
// knows it; without surfaces no desktop watch is subscribed (nor started).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/carriers/carrier_web_wt/web_wt_carrier.h"
#include "host/desktop/clipboard/clipboard.h"
#include "host/desktop/cursor_watch/cursor_watch.h"
#include "host/desktop/text_focus/text_focus.h"
#include "host/encode/chain_ladder/chain_ladder.h"
#include "host/lanes/lane_pump/audio_ctrl.h"
#include "host/media/ladder_alloc/session_allocator.h"
#include "host/viewer_control/control/caps.h"
#include "host/viewer_control/control/push_frames.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/runtime/watch.h"

namespace tavric_host::chain_facts {
class SinkTable;
}  // namespace tavric_host::chain_facts

namespace tavric_host::session_data {

// The host's desktop surfaces, one of each for all its sessions; a missing
// one is never followed.
struct Surfaces {
  std::shared_ptr<cursor_watch::CursorWatch> cursor;
  std::shared_ptr<clipboard::Clipboard> clipboard;
  std::shared_ptr<text_focus::TextFocusWatch> text_focus;
};

// What the session's feedback hub is created with (see SessionFeedback::create).
struct HubParts {
  chain_ladder::ChainLadders ladders{};
  std::shared_ptr<std::atomic<std::uint64_t>> last_link_report_us;
  // The host's stamp of the last audio write of any session; the session's
  // audio control moves it with its own.
  std::shared_ptr<std::atomic<std::uint64_t>> last_audio_write_us;
  std::shared_ptr<const game_mode::GameMode> game_mode;
  std::shared_ptr<feedback::RecoveryFacts> recovery_facts;
  std::shared_ptr<adaptive::DecodedFrames> decoded;
  std::shared_ptr<adaptive::HevcRegistry> hevc;
  std::shared_ptr<adaptive::ChromaOfferRegistry> chroma_offers;
  std::shared_ptr<chain_facts::SinkTable> fact_sinks;
};

struct SessionDataInputs {
  bool audio_permitted = false;
  bool with_surfaces = false;
  // Only read with surfaces; none: no surface is followed.
  const Surfaces* surfaces = nullptr;
  HubParts hub{};
  // The ladder state the watch starts with (its container flag is set here).
  control::LadderState ladder{};
  // The session's producer encodes in software.
  bool software_producer = false;
  // Whether the host runs in a container; the host's answer unless given.
  std::function<bool()> is_container;
};

struct SessionData {
  // The native video path carries the primary stream (the egress
  // coordinator's native video).
  std::shared_ptr<std::atomic<bool>> native_video = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<lane_pump::audio::AudioCtrl> audio;
  // Read by the chroma source and the link estimator.
  std::shared_ptr<std::atomic<bool>> chroma_enabled = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> chroma_allowed = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<feedback::SessionFeedback> feedback;
  // Shared by the link estimator and the session's other parts.
  std::shared_ptr<std::atomic<std::uint64_t>> link_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> link_flag = std::make_shared<std::atomic<bool>>(false);
  // The fixed-AV1 capability handshake's flag.
  std::shared_ptr<std::atomic<bool>> fixed_av1 = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<control::CapsHandshake> caps = std::make_shared<control::CapsHandshake>();
  std::shared_ptr<platform::runtime::watch::Sender<control::LadderState>> ladder_tx;
  platform::runtime::watch::Receiver<control::LadderState> ladder_rx;
  // Present only with surfaces (the clipboard only when its watch runs).
  std::optional<platform::runtime::watch::Receiver<cursor_watch::Shape>> cursor;
  std::optional<platform::runtime::watch::Receiver<clipboard::SharedText>> clipboard;
  std::optional<platform::runtime::watch::Receiver<text_focus::TextFocus>> text_focus;
};

// The allocator's peer text: the viewer's IP address (an IPv4-mapped one as
// IPv4); none (reported "unknown") without a single QUIC path.
std::optional<std::string> peer_address(const carrier_web_wt::WebWtCarrier& carrier);
// Any other carrier (the data-channel one) leaves the peer unknown.
template <typename C>
std::optional<std::string> peer_address(const C&) {
  return std::nullopt;
}

namespace internal {
struct Bound {
  std::shared_ptr<lane_pump::audio::AudioCtrl> audio;
  std::shared_ptr<feedback::SessionFeedback> feedback;
};
// The audio control and the hub, bound to each other.
Bound begin(const SessionDataInputs& in);
// The ladder watch and the surface receivers.
SessionData finish(Bound bound, const SessionDataInputs& in);
}  // namespace internal

// Never fails.
template <typename C>
SessionData with_surfaces(const C& carrier, const SessionDataInputs& in) {
  internal::Bound bound = internal::begin(in);
  carrier.bind_capacity_feedback(bound.feedback);
  bound.feedback->quality_requests().allocator()->note_peer(peer_address(carrier));
  return internal::finish(std::move(bound), in);
}

}  // namespace tavric_host::session_data
