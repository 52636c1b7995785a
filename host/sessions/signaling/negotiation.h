// The negotiation of a viewer's WebRTC offer: the host's answer on a new peer
// connection with the data-channel carrier built on it. One exchange, no
// trickled candidates: the answer is released when ICE gathering completes,
// when the first server-reflexive or relay candidate is gathered, or after
// ten seconds, whichever comes first, with the candidates gathered so far.
//
//   auto negotiating = negotiate_with_track_owner(offer, std::move(options));   // .loop, .track_owner, ...
//   auto done = co_await std::move(negotiating);
//   if (!done) reply(done.error().refused_offer ? 400 : 500, done.error().message);   // "parse offer SDP: ..."
//   // done->answer, done->pc, done->carrier, done->starter: the caller's now
//
// The connection exists before the offer is parsed; every failure after
// that, and dropping the negotiation at any wait, closes it through the
// close guard. Video travels on the carrier's data channels, or, for a
// viewer that asked for the native RTP video path (and whose switches allow
// it), on the connection's H.264 track ("video" in "tavric-video"), behind
// the native path's stages; an offer that leaves that track no video section
// is refused ("native RTP video path not negotiated"). Sound travels on the connection's Opus track
// ("audio" in "tavric-audio", Opus 111 as the viewer numbers it) when the
// offer has an audio section that lets the viewer receive: the answer sends
// on it, and the carrier holds the sending end of its packet channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/carriers/carrier_web_dc/web_rtc_carrier.h"
#include "host/media/chain_api/chain_hints.h"
#include "host/media/game_mode/game_mode.h"
#include "host/policy/adaptive/hevc.h"
#include "host/sessions/session_root_adapter/roots_book.h"
#include "host/sessions/signaling/ice_servers.h"
#include "host/sessions/signaling/native_session.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/ice_agent.h"
#include "platform/webrtc/media/tracks.h"
#include "platform/webrtc/peer_connection/peer_connection.h"

namespace tavric_host::signaling {

struct NegotiationError {
  std::string message;
  // The native policy's codec conflict (the web server answers 422).
  bool codec_conflict = false;
  // The offer itself is refused for what it says (it does not parse, the
  // answer finds in it no section it can take, or its ICE, DTLS or
  // data-channel lines are missing or out of bounds): the viewer's fault,
  // which the web servers answer 400. Unset, the failure is the host's own.
  bool refused_offer = false;
};

struct NegotiationOptions {
  IceServerList ice_servers{};
  // The actor session's roots that will own the session; none for the
  // reference web server.
  std::optional<session_root_adapter::RootsHandle> track_owner{};
  bool native = false;
  bool safari = false;  // accepted, not consulted
  bool quarantined = false;
  // The loop the connection's ICE agent lives on (the composition's one).
  std::shared_ptr<platform::webrtc::IceLoop> loop{};
  // Interfaces to gather host candidates on; every interface when empty.
  std::vector<std::string> local_addresses{};
  platform::runtime::Duration ice_wait = std::chrono::seconds(10);
  // The hints of the chains the session is served from: the AV1 encoder's
  // health decides the native AV1 path. None: AV1 counts as healthy (an
  // encoder not made yet is not known to fail).
  std::shared_ptr<const chain_api::ChainHints> hints{};
  // The host's game mode; none: off.
  std::shared_ptr<const tavric_host::game_mode::GameMode> game_mode{};
  // The host's book of native viewers a native session reserves its codec
  // in; none: the session holds no codec policy.
  std::shared_ptr<adaptive::NativePolicyBook> native_book{};
  // The host's HEVC registry a native session counts its viewer in; none:
  // the session's own.
  std::shared_ptr<adaptive::HevcRegistry> hevc{};
  // The gauges the host's send pacers share; none: the carrier's pacer
  // keeps its own.
  std::shared_ptr<carrier_web_dc::PacerGauges> pacer_gauges{};
  // Where a native viewer's pump takes its start-up key; empty: its forced
  // key.
  native_rtp::NativeStartupKeys native_startup{};
  // The host's bound on what every viewer connection's data channels keep
  // unread; none: each connection is held to its own bound only.
  std::shared_ptr<platform::webrtc::datachannel::UnreadLedger> unread_ledger{};
  // How long the connection may take to connect before it fails (and is
  // closed).
  platform::runtime::Duration connect_timeout = std::chrono::seconds(30);
};

// The data channels a viewer may open on its connection: the page opens
// three ("control", "bulk", "feedback"); past this its OPENs are reset. The
// host's own media lanes are not counted against it.
inline constexpr std::size_t kMaxViewerChannels = 16;

// The room of the channel the session's Opus packets wait in for the track.
inline constexpr std::size_t kAudioPackets = 16;

// The native RTP video path's parts of a session.
struct NativeStarter {
  // The video track came back bound to its sender (its binding receipt) and
  // the answer sends it in a video section.
  bool track_bound = false;
  std::shared_ptr<NativeParts> parts;
  // The native video service the session's egress sends stream 0 through.
  std::shared_ptr<egress_adapter::NativeVideo> video;
  // The session's root, run beside its tasks once admitted; none when the
  // native path has no congestion controller.
  NativeRootStart root;
};

// What the session start needs besides the connection and the carrier: the
// connection's Opus track and the receiving end of the channel whose sending
// end the carrier holds (both none when the offer had no audio section).
// The session's audio writer (`run_audio_writer`) owns them.
struct SessionStarter {
  std::shared_ptr<platform::webrtc::media::SampleTrack> audio_track;
  std::optional<platform::runtime::mpsc::Receiver<std::vector<std::uint8_t>>> audio_packets;
  std::optional<NativeStarter> native;
  // What the connection has received from the viewer so far (RTP, RTCP and
  // data-channel chunks): it moves while the viewer's browser is alive (its
  // receiver reports, transport-wide feedback and page reports come several
  // times a second) and stops when the browser is gone. Empty: not known.
  std::function<std::uint64_t()> heard;
};

struct Negotiated {
  SessionStarter starter;
  std::string answer;
  std::shared_ptr<platform::webrtc::peer_connection::PeerConnection> pc;
  std::shared_ptr<carrier_web_dc::WebRtcCarrier> carrier;
};

// The count `SessionStarter::heard` reads of the connection; 0 once the
// connection is gone.
std::uint64_t heard_from(const std::weak_ptr<platform::webrtc::peer_connection::PeerConnection>& weak);

platform::runtime::Task<std::expected<Negotiated, NegotiationError>> negotiate_with_track_owner(
    std::string offer, NegotiationOptions options);

}  // namespace tavric_host::signaling
