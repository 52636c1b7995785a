// The answer to a viewer's offer, built from the offer and the engine:
//
//   auto offer = sdp::SessionDescription::parse(text);        // "parse offer SDP: ..."
//   auto answer = create_answer(*offer, engine, {.ice_ufrag = ..., .ice_pwd = ..., .fingerprint = fp,
//                                                .tracks = {audio_track}});
//   answer->remote;                  // the viewer's ICE credentials, fingerprint, and our DTLS role
//   answer->sections[i].codecs;      // what each section settled, in the offer's numbers
//   std::string sdp = with_candidates(answer->description, candidate_lines, gathering_done);
//
// Offer checks (each a clear text naming the section): a section without
// a=mid or with one another section has, no ICE credentials or no sha-256
// fingerprint (in the section or the session), a protocol other than
// RTP/SAVPF over DTLS or SCTP over DTLS, an RTP section without a=rtcp-mux,
// a=setup:holdconn, an a=max-message-size that is not a number or is below
// min_peer_message_size.
//
// Answer rules: one transport for all (BUNDLE: the accepted sections of the
// offer's first group, in its order; without a group, only the first section
// is taken), each accepted section with its mid, a=rtcp-mux, our ICE
// credentials, our a=fingerprint:sha-256 and a=setup (active to an actpass
// or passive offer, making us the DTLS client; passive to an active one).
// Codecs are those of the offer that match the engine's (codecs_match), in
// the offer's order and with the offer's payload types and format lines; an
// RTX is kept when its apt names a kept codec and the engine has an RTX for
// the matching codec; rtcp-fb lines are the offer's that the engine's codec
// also has, and extmap lines the offer's whose URI the engine registered,
// with the offer's ids. A section left with no codec, of another media type,
// or outside the bundle is rejected (port 0). m=application is answered
// with a=sctp-port and a=max-message-size when data channels are wanted (in
// the older DTLS/SCTP form, with a=sctpmap, when offered so).
// A local track sends on the first accepted section of its kind whose offer
// lets the viewer receive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/webrtc/certificate.h"
#include "platform/webrtc/dtls_session.h"
#include "platform/webrtc/media/media_engine.h"
#include "platform/webrtc/sdp/session_description.h"

namespace platform::webrtc::media {

struct LocalTrack {
  MediaKind kind = MediaKind::audio;
  std::string track_id;   // "audio"
  std::string stream_id;  // "tavric-audio"
  std::uint32_t ssrc = 0;
  std::optional<std::uint32_t> rtx_ssrc{};
};

struct AnswerOptions {
  std::string ice_ufrag, ice_pwd;
  Fingerprint fingerprint;
  std::string cname = "tavric";
  std::vector<LocalTrack> tracks{};
  bool data_channels = true;
  std::uint16_t sctp_port = 5000;
  // Ours: the longest message we take (the association drops longer ones).
  std::uint64_t max_message_size = 262144;
  // The longest message our data channels send (a media lane's chunk, a
  // control frame's piece): an offer whose a=max-message-size is smaller is
  // refused, since those messages are not cut finer.
  std::uint64_t min_peer_message_size = 16384;
  std::uint64_t session_id = 1;
};

struct NegotiatedExtension {
  std::uint16_t id = 0;
  std::string uri;
  friend bool operator==(const NegotiatedExtension&, const NegotiatedExtension&) = default;
};

struct NegotiatedSection {
  std::size_t index = 0;  // in the offer (and the answer)
  std::string mid;
  std::string media;      // "audio", "video", "application", ...
  bool accepted = false;  // false: answered at port 0
  Direction direction = Direction::inactive;
  // In the offer's numbers, with the feedback both sides have; an RTX's
  // format line is its "apt=<pt>".
  std::vector<CodecParameters> codecs{};
  std::vector<NegotiatedExtension> extensions{};
  std::optional<std::size_t> track{};  // index into AnswerOptions::tracks that sends here
  // The RTX payload type for a media payload type, if one was kept.
  std::optional<std::uint8_t> rtx_for(std::uint8_t payload_type) const;
  std::optional<std::uint16_t> extension_id(std::string_view uri) const;
};

struct RemoteTransport {
  std::string ice_ufrag, ice_pwd;
  Fingerprint fingerprint;
  DtlsRole our_role = DtlsRole::client;
  // The longest data-channel message the viewer takes (its
  // a=max-message-size, 65,536 when it gave none); none: no limit.
  std::optional<std::uint64_t> max_message_size = sdp::kDefaultMaxMessageSize;
};

struct Answer {
  sdp::SessionDescription description;
  std::vector<NegotiatedSection> sections;
  RemoteTransport remote;
};

Result<Answer> create_answer(const sdp::SessionDescription& offer, const MediaEngine& engine,
                             const AnswerOptions& options);

// The answer as the local description once candidates are gathered: the
// candidate lines ("candidate:..." as the ICE agent renders them) in the
// first accepted section (every other one is bundled on its transport),
// with a=end-of-candidates when gathering completed.
std::string with_candidates(const sdp::SessionDescription& answer, const std::vector<std::string>& candidates,
                            bool complete);

}  // namespace platform::webrtc::media
