#include "host/sessions/signaling/negotiation.h"

#include <optional>
#include <string_view>
#include <utility>

#include "host/carriers/carrier_web_dc/peer_link.h"
#include "host/policy/adaptive/hevc.h"
#include "host/policy/native_source_admission/admission_switch.h"
#include "host/sessions/signaling/close_guard.h"
#include "host/sessions/signaling/native_decisions.h"
#include "host/sessions/signaling/sdp_scan.h"
#include "host/sessions/signaling/selected_pair.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "platform/webrtc/media/answer.h"
#include "platform/webrtc/media/media_engine.h"
#include "platform/webrtc/sdp/session_description.h"

namespace tavric_host::signaling {
namespace {

namespace rt = platform::runtime;
namespace web = platform::webrtc;
namespace pcn = platform::webrtc::peer_connection;

constexpr const char* kNegotiationTarget = "tavric_host::signaling";

std::unexpected<NegotiationError> fail(std::string text) { return std::unexpected(NegotiationError{std::move(text)}); }

// A refusal of what the offer says.
std::unexpected<NegotiationError> refuse(std::string text) {
  return std::unexpected(NegotiationError{.message = std::move(text), .refused_offer = true});
}

// A step's failure: the offer's when the step refused its input, else the host's.
std::unexpected<NegotiationError> fail_step(std::string_view step, const web::Error& error) {
  std::string text = std::string(step) + ": " + error.message;
  return error.code == web::ErrorCode::invalid_input ? refuse(std::move(text)) : fail(std::move(text));
}

rt::Task<void> close_failed(std::weak_ptr<pcn::PeerConnection> weak) {
  if (auto pc = weak.lock()) co_await pc->close();
}

// The stack keeps one callback per event and the carrier's link takes it:
// the negotiation's own watches go through the link, ahead of the carrier's.
// A failed connection is closed; a selected pair is logged and, on the
// native path, priced and followed by the send book.
carrier_web_dc::ConnectionWatches connection_watches(const std::shared_ptr<pcn::PeerConnection>& pc,
                                                     const std::shared_ptr<NativeParts>& native) {
  auto pair_watch = std::make_shared<SelectedPairWatch>(native ? native->stats() : nullptr);
  return {.state =
              [weak = std::weak_ptr<pcn::PeerConnection>(pc)](pcn::PeerConnectionState s) {
                if (s != pcn::PeerConnectionState::failed) return;
                TAVRIC_INFO(kNegotiationTarget, "webrtc PC terminal — closing", {"state", pcn::to_string(s)});
                (void)rt::spawn(close_failed(weak));
              },
          .selected_pair = [pair_watch](const std::string& pair) { pair_watch->changed(pair); }};
}

// The offer's candidates: every section's (bundled sections share one transport),
// each as the agent takes it ("candidate:" and the attribute's value).
std::vector<std::string> offer_candidates(const web::sdp::SessionDescription& offer) {
  std::vector<std::string> out;
  for (auto v : offer.attributes_named("candidate")) out.push_back("candidate:" + std::string(v));
  for (const auto& m : offer.media)
    for (auto v : m.attributes_named("candidate")) out.push_back("candidate:" + std::string(v));
  return out;
}

// Hands the offer's candidates to the agent. A candidate the agent refuses
// is left out; the viewer's checks still find the host through the others
// (or as a peer-reflexive address). An mDNS host candidate is in every
// ordinary offer from a Chromium and is told at info; any other refusal is
// worth a warning.
void add_offer_candidates(pcn::PeerConnection& pc, const web::sdp::SessionDescription& offer) {
  for (const auto& c : offer_candidates(offer)) {
    auto added = pc.add_remote_candidate(c);
    if (added) continue;
    if (mdns_host_candidate(c)) {
      TAVRIC_INFO(kNegotiationTarget, "webrtc: an offer candidate was refused", {"error", added.error().message});
    } else {
      TAVRIC_WARN(kNegotiationTarget, "webrtc: an offer candidate was refused", {"error", added.error().message});
    }
  }
}

// Whether the offer has an audio section (its "m=audio" line).
bool offers_audio(std::string_view offer) {
  return offer.starts_with("m=audio ") || offer.find("\nm=audio ") != std::string_view::npos;
}

struct Gathered {
  std::vector<std::string> candidates;
  bool complete = false;
};

// The ICE wait: gathering done, the first server-reflexive or relay
// candidate, or the timer, polled from a random branch each wake-up.
rt::Task<Gathered> ice_wait(rt::mpsc::Receiver<std::optional<web::Candidate>>& cand_rx, rt::Duration wait) {
  Gathered out;
  const auto deadline = rt::now() + wait;
  const char* outcome = nullptr;
  while (outcome == nullptr) {
    auto next = co_await rt::select_random(cand_rx.recv(), rt::sleep_until(deadline));
    if (next.index() == 1) {
      outcome = "timeout";
      break;
    }
    auto& got = std::get<0>(next);
    if (!got || !*got) {
      outcome = "complete";
      break;
    }
    out.candidates.push_back((**got).sdp);
    if ((**got).type == web::CandidateType::srflx || (**got).type == web::CandidateType::relay)
      outcome = "first-remote";
  }
  out.complete = std::string_view(outcome) == "complete";
  if (std::string_view(outcome) == "timeout") {
    TAVRIC_WARN(kNegotiationTarget,
                "webrtc: ICE gathering did not complete in 10s — answering with partial candidates");
  } else {
    TAVRIC_DEBUG(kNegotiationTarget, "webrtc: answer released after ICE wait", {"outcome", outcome});
  }
  co_return out;
}

// The native parts once the answer settled the sections: the video track
// must be sent in one of them (an offer that leaves it none is refused).
std::expected<NativeStarter, NegotiationError> native_starter_of(const std::shared_ptr<NativeParts>& native,
                                                                 const web::media::Answer& answer,
                                                                 const web::media::AnswerOptions& answering,
                                                                 const std::shared_ptr<pcn::PeerConnection>& pc) {
  bool sent = false;
  for (const auto& section : answer.sections) {
    if (!section.track || *section.track >= answering.tracks.size()) continue;
    sent = sent || answering.tracks[*section.track].track_id == native->track()->id();
  }
  if (!sent) return refuse("native RTP video path not negotiated");
  if (!native->sender()) return fail("native RTP video path not negotiated");
  return NativeStarter{
      .track_bound = true, .parts = native, .video = native->video_service(pc), .root = native->root_start(pc)};
}

}  // namespace

std::uint64_t heard_from(const std::weak_ptr<pcn::PeerConnection>& weak) {
  const auto pc = weak.lock();
  if (!pc) return 0;
  std::uint64_t heard = 0;
  if (const auto media = pc->media_transport()) {
    const auto counted = media->counters();
    heard += counted.rtp_received + counted.rtcp_received;
  }
  if (const auto* association = pc->sctp()) heard += association->stats().data_chunks_received;
  return heard;
}

rt::Task<std::expected<Negotiated, NegotiationError>> negotiate_with_track_owner(std::string offer,
                                                                                 NegotiationOptions options) {
  // Native decisions that need only the offer text and the switches.
  const NativeInputs inputs{.native = options.native,
                            .track_owner = options.track_owner.has_value(),
                            .game_mode = game_mode::on(options.game_mode.get()),
                            .av1_healthy = !options.hints || options.hints->av1_healthy.load(std::memory_order_relaxed),
                            .hevc_enabled = adaptive::hevc_enabled(),
                            .source_admission = native_source_admission::enabled()};
  auto decisions = decide_native(offer, inputs);
  if (!decisions) co_return fail(std::move(decisions.error()));
  std::shared_ptr<NativeParts> native;
  if (options.native) native = NativeParts::make(*decisions, options.game_mode, options.native_book, options.hevc);
  if (native) native->set_startup_keys(std::move(options.native_startup));

  web::media::MediaEngine engine;
  if (native) {
    if (auto r = native->register_codecs(engine); !r) co_return fail("register codecs: " + r.error().message);
  }
  if (auto r = engine.register_default_codecs(); !r) co_return fail("register codecs: " + r.error().message);
  // Sound travels on the connection's Opus track when the viewer offers an
  // audio section; a connection without one, and without the native path,
  // carries no media at all.
  const bool audio = offers_audio(offer);
  std::optional<pcn::MediaConfig> media;
  if (audio || native) media.emplace();
  if (native) native->configure(*media);

  auto resolving = resolve_host_ice_servers(options.loop, std::move(options.ice_servers));
  auto servers = co_await std::move(resolving);
  auto created = pcn::PeerConnection::create(options.loop, {.ice_servers = std::move(servers),
                                                            .local_addresses = options.local_addresses,
                                                            .ice_controlling = false,
                                                            .dtls_role = web::DtlsRole::client,
                                                            .max_peer_channels = kMaxViewerChannels,
                                                            .unread_ledger = options.unread_ledger,
                                                            .connect_timeout = options.connect_timeout,
                                                            .media = std::move(media)});
  if (!created) co_return fail("new_peer_connection: " + created.error().message);
  std::shared_ptr<pcn::PeerConnection> pc = *created;
  PcCloseGuard guard(options.track_owner, pc);

  // The audio track, and the channel its writer reads the session's Opus
  // packets from (16 waiting); the carrier holds the sending end.
  std::shared_ptr<web::media::SampleTrack> track;
  std::optional<carrier_web_dc::WebRtcCarrier::AudioSender> audio_tx;
  std::optional<rt::mpsc::Receiver<std::vector<std::uint8_t>>> audio_rx;
  if (audio) {
    track = std::make_shared<web::media::SampleTrack>();
    if (auto added = pc->add_track(track); !added) co_return fail("add_track(audio): " + added.error().message);
    auto [tx, rx] = rt::mpsc::channel<std::vector<std::uint8_t>>(kAudioPackets);
    audio_tx.emplace(std::move(tx));
    audio_rx.emplace(std::move(rx));
  }
  if (native) {
    if (auto added = native->add_track(*pc); !added) co_return fail("add_track(video): " + added.error().message);
  }
  auto carrier = carrier_web_dc::WebRtcCarrier::build(
      std::make_shared<carrier_web_dc::PeerConnectionLink>(pc, connection_watches(pc, native)), std::move(audio_tx),
      options.quarantined, options.hints, options.pacer_gauges);
  carrier->bind_selected_route(std::make_shared<carrier_web_dc::SelectedRoute>());

  auto parsed = web::sdp::SessionDescription::parse(offer);
  if (!parsed) co_return refuse("parse offer SDP: " + parsed.error().message);
  const auto creds = pc->local_credentials();
  web::media::AnswerOptions answering{
      .ice_ufrag = creds.ufrag, .ice_pwd = creds.pwd, .fingerprint = pc->local_fingerprint()};
  if (auto transport = pc->media_transport()) answering.tracks = transport->local_tracks();
  auto answer = web::media::create_answer(*parsed, engine, answering);
  if (!answer) co_return fail_step("set_remote_description", answer.error());
  std::optional<NativeStarter> native_starter;
  if (native) {
    auto started = native_starter_of(native, *answer, answering, pc);
    if (!started) co_return std::unexpected(std::move(started.error()));
    native_starter = std::move(*started);
  }
  // The answer gave each track its section: a refusal here is the host's.
  if (auto transport = pc->media_transport()) {
    if (auto r = transport->set_sections(answer->sections); !r)
      co_return fail("set_remote_description: " + r.error().message);
  }
  if (answer->remote.our_role != web::DtlsRole::client)
    co_return refuse("set_remote_description: the offer's a=setup:active asks us to be the DTLS server");
  // The viewer's a=max-message-size holds every message its channels are sent.
  if (auto r = pc->set_remote({.ice = {answer->remote.ice_ufrag, answer->remote.ice_pwd},
                               .fingerprint = answer->remote.fingerprint,
                               .max_message_size = answer->remote.max_message_size});
      !r)
    co_return fail_step("set_remote_description", r.error());
  add_offer_candidates(*pc, *parsed);

  auto [cand_tx, cand_rx] = rt::mpsc::unbounded_channel<std::optional<web::Candidate>>();
  pc->on_ice_candidate([tx = std::move(cand_tx)](std::optional<web::Candidate> c) { (void)tx.send(std::move(c)); });
  if (auto r = pc->gather(); !r) co_return fail("set_local_description: " + r.error().message);

  auto waiting = ice_wait(cand_rx, options.ice_wait);
  const Gathered gathered = co_await std::move(waiting);
  std::string local = web::media::with_candidates(answer->description, gathered.candidates, gathered.complete);
  if (local.empty()) co_return fail("no local description after gathering");

  Negotiated done{.starter = {.audio_track = std::move(track),
                              .audio_packets = std::move(audio_rx),
                              .native = std::move(native_starter),
                              .heard = [weak = std::weak_ptr<pcn::PeerConnection>(pc)] { return heard_from(weak); }},
                  .answer = std::move(local),
                  .pc = guard.disarm(),
                  .carrier = std::move(carrier)};
  co_return done;
}

}  // namespace tavric_host::signaling
