/*
 * Answers an SDP offer in two passes. plan_sections checks each section, settles codecs, tracks
 * and directions, and fills in the peer's transport; write_description then turns the plans into
 * the answer, reading the offered sections again by index. Offers are refused in the first pass,
 * so the second returns no error. All accepted sections share one transport, that of the BUNDLE
 * group or, without a group, of a single section. The plans keep the offer's order because an
 * answer must have one section for each offered one, refused ones included. with_candidates later
 * adds ICE candidates to a copy of the description.
 */
#include "platform/webrtc/media/answer.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

namespace platform::webrtc::media {
namespace {

using sdp::Attribute;
using sdp::MediaDescription;
using sdp::SessionDescription;

bool is_rtp_proto(std::string_view p) { return p == "UDP/TLS/RTP/SAVPF" || p == "RTP/SAVPF"; }
// The second is the older form aiortc still offers ("m=application 9 DTLS/SCTP 5000" with a=sctpmap).
bool is_sctp_proto(std::string_view p) { return p == "UDP/DTLS/SCTP" || p == "DTLS/SCTP"; }

std::string where(std::size_t i, const MediaDescription& m) {
  return fmt::format("The offer's section {} ({})", i, m.media);
}

Error offer_error(std::string message) { return Error{ErrorCode::invalid_input, std::move(message)}; }

Direction direction_of(const MediaDescription& m) {
  for (const auto& a : m.attributes) {
    // Direction attributes are bare flags, so a line with a value is something else. The first
    // match wins, and a section with none counts as sendrecv, SDP's default.
    if (a.value) continue;
    if (a.name == "sendrecv") return Direction::sendrecv;
    if (a.name == "sendonly") return Direction::sendonly;
    if (a.name == "recvonly") return Direction::recvonly;
    if (a.name == "inactive") return Direction::inactive;
  }
  return Direction::sendrecv;
}

// The section's value, or the session's.
std::optional<std::string_view> either(const MediaDescription& m, const SessionDescription& s, std::string_view name) {
  if (auto v = m.attribute(name)) return v;
  return s.attribute(name);
}

// The RTP codecs of an offered section, in its m= line's order; the static
// payload types the engine knows may come without an rtpmap.
Result<std::vector<CodecParameters>> offered_codecs(std::size_t index, const MediaDescription& m, MediaKind kind) {
  std::map<std::uint8_t, sdp::RtpMap> maps;
  for (auto v : m.attributes_named("rtpmap")) {
    auto r = sdp::parse_rtpmap(v);
    if (!r) return std::unexpected(offer_error(where(index, m) + ": " + r.error().message));
    maps.emplace(r->payload_type, *r);
  }
  std::map<std::uint8_t, std::string> fmtps;
  for (auto v : m.attributes_named("fmtp")) {
    auto f = sdp::parse_fmtp(v);
    if (!f) return std::unexpected(offer_error(where(index, m) + ": " + f.error().message));
    fmtps.emplace(f->payload_type, f->parameters);
  }
  std::vector<CodecParameters> out;
  for (const auto& format : m.formats) {
    unsigned pt = 0;
    auto [end, ec] = std::from_chars(format.data(), format.data() + format.size(), pt);
    // The whole text must be a number up to 127, the largest a 7-bit RTP payload type can hold:
    // 96x stops early and 200 is out of range, and either fails the offer.
    if (ec != std::errc{} || end != format.data() + format.size() || pt > 127)
      return std::unexpected(
          offer_error(fmt::format("{} lists the format '{}', not a payload type.", where(index, m), format)));
    CodecParameters c{.payload_type = static_cast<std::uint8_t>(pt)};
    if (auto it = maps.find(c.payload_type); it != maps.end()) {
      c.mime_type = fmt::format("{}/{}", to_string(kind), it->second.encoding);
      c.clock_rate = it->second.clock_rate;
      c.channels = static_cast<std::uint16_t>(it->second.channels.value_or(0));
    } else if (pt == 0 || pt == 8 || pt == 9) {  // RFC 3551's numbers
      // Reached only without an rtpmap, so a mapping the offer gives for 0, 8 or 9 takes
      // precedence. G722 is given 8000 because RFC 3551 fixes its RTP clock at that, though it
      // samples at 16000.
      c.mime_type = pt == 0 ? "audio/PCMU" : pt == 8 ? "audio/PCMA" : "audio/G722";
      c.clock_rate = 8000;
    } else {
      continue;  // a dynamic type nobody named: nothing to match it with
    }
    if (auto it = fmtps.find(c.payload_type); it != fmtps.end()) c.fmtp = it->second;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<Feedback> offered_feedback(const MediaDescription& m, std::uint8_t pt) {
  std::vector<Feedback> out;
  for (auto v : m.attributes_named("rtcp-fb")) {
    auto f = sdp::parse_rtcp_feedback(v);
    if (!f) continue;  // a form we do not know is one we do not answer
    // A payload type of * covers them all, so with "* nack" and "96 nack" both offered, type 96
    // matches twice and the check below keeps one.
    if (f->payload_type != "*" && f->payload_type != std::to_string(pt)) continue;
    Feedback fb{f->type, f->parameter};
    if (std::find(out.begin(), out.end(), fb) == out.end()) out.push_back(std::move(fb));
  }
  return out;
}

std::vector<Feedback> both_have(const std::vector<Feedback>& offered, const std::vector<Feedback>& ours) {
  std::vector<Feedback> out;
  for (const auto& f : offered)
    if (std::find(ours.begin(), ours.end(), f) != ours.end()) out.push_back(f);
  return out;
}

struct SectionPlan {
  NegotiatedSection result;
  std::vector<Attribute> attributes;  // the section's own lines (codecs, extensions, sctp)
  bool offered_rsize = false;
};

Result<SectionPlan> negotiate_rtp(std::size_t index, const MediaDescription& m, MediaKind kind,
                                  const MediaEngine& engine) {
  SectionPlan plan;
  auto offered = offered_codecs(index, m, kind);
  if (!offered) return std::unexpected(offered.error());
  // Media codecs first; offered pt -> the engine's codec it matched.
  std::map<std::uint8_t, const CodecParameters*> matched;
  std::vector<CodecParameters> kept;
  auto is_rtx = [](const CodecParameters& c) { return codec_name(c.mime_type) == "rtx"; };
  // Media codecs are matched in a pass of their own because an rtx entry is judged by the codec
  // its apt names, and the m= line may list the rtx first. The first engine codec that fits is
  // taken.
  for (const auto& o : *offered) {
    if (is_rtx(o)) continue;
    for (const auto& ours : engine.codecs(kind)) {
      if (is_rtx(ours) || !codecs_match(o, ours, kind)) continue;
      matched.emplace(o.payload_type, &ours);
      break;
    }
  }
  for (const auto& o : *offered) {
    const CodecParameters* ours = nullptr;
    if (!is_rtx(o)) {
      auto it = matched.find(o.payload_type);
      if (it != matched.end()) ours = it->second;
    } else if (auto apt = fmtp_parameter(o.fmtp, "apt")) {
      // apt is a payload type in the offer's numbering, and the engine has its own. If the offer
      // has 97 as rtx with apt=96, and 96 matched the engine's 102, the search is for an engine
      // rtx with apt=102 and the same clock rate. An apt that is not a number up to 127, or that
      // names a codec without a match, drops the rtx.
      unsigned media_pt = 0;
      auto [end, ec] = std::from_chars(apt->data(), apt->data() + apt->size(), media_pt);
      auto it = ec == std::errc{} && end == apt->data() + apt->size() && media_pt <= 127
                    ? matched.find(static_cast<std::uint8_t>(media_pt))
                    : matched.end();
      if (it != matched.end()) {
        std::string want = fmt::format("{}", it->second->payload_type);
        for (const auto& r : engine.codecs(kind))
          if (is_rtx(r) && r.clock_rate == o.clock_rate && fmtp_parameter(r.fmtp, "apt") == want) {
            ours = &r;
            break;
          }
      }
    }
    if (ours == nullptr) continue;
    // The answer repeats the offer's payload type, clock rate and fmtp; from the engine's codec
    // only the feedback list is used, to cut the offered one down.
    CodecParameters c = o;
    c.feedback = both_have(offered_feedback(m, o.payload_type), ours->feedback);
    kept.push_back(std::move(c));
  }
  plan.result.codecs = kept;
  bool any_media = std::any_of(kept.begin(), kept.end(), [&](const auto& c) { return !is_rtx(c); });
  // No common media codec refuses this section, not the offer: the plan goes back without an error
  // and with accepted unset.
  if (!any_media) {
    plan.result.codecs.clear();
    return plan;
  }
  plan.result.accepted = true;

  // The offer's id is kept, as both sides must use the same number for a URI. An extension the
  // engine lacks is passed over in silence, but a malformed line fails the offer.
  for (auto v : m.attributes_named("extmap")) {
    auto e = sdp::parse_extmap(v);
    if (!e) return std::unexpected(offer_error(where(index, m) + ": " + e.error().message));
    const auto& ours = engine.header_extensions(kind);
    if (std::none_of(ours.begin(), ours.end(), [&](const auto& h) { return h.uri == e->uri; })) continue;
    plan.result.extensions.push_back({e->id, e->uri});
  }
  plan.offered_rsize = m.has_attribute("rtcp-rsize");
  return plan;
}

void add_codec_lines(std::vector<Attribute>& out, const std::vector<CodecParameters>& codecs) {
  for (const auto& c : codecs) {
    // For audio/opus at 48000 with 2 channels on type 111 this gives "111 opus/48000/2"; one
    // channel or an unstated count adds no suffix.
    std::string rtpmap =
        fmt::format("{} {}/{}", c.payload_type, c.mime_type.substr(c.mime_type.find('/') + 1), c.clock_rate);
    if (c.channels > 1) rtpmap += fmt::format("/{}", c.channels);
    out.push_back({"rtpmap", rtpmap});
    for (const auto& f : c.feedback)
      out.push_back({"rtcp-fb", f.parameter.empty() ? fmt::format("{} {}", c.payload_type, f.type)
                                                    : fmt::format("{} {} {}", c.payload_type, f.type, f.parameter)});
    if (!c.fmtp.empty()) out.push_back({"fmtp", fmt::format("{} {}", c.payload_type, c.fmtp)});
  }
}

}  // namespace

std::optional<std::uint8_t> NegotiatedSection::rtx_for(std::uint8_t payload_type) const {
  // Works in the negotiated numbers, which are the offer's: with 97 as rtx for apt=96, asking for
  // 96 gives 97.
  std::string want = std::to_string(payload_type);
  for (const auto& c : codecs)
    if (codec_name(c.mime_type) == "rtx" && fmtp_parameter(c.fmtp, "apt") == want) return c.payload_type;
  return std::nullopt;
}

std::optional<std::uint16_t> NegotiatedSection::extension_id(std::string_view uri) const {
  for (const auto& e : extensions)
    if (e.uri == uri) return e.id;
  return std::nullopt;
}

namespace {

// The offer's first BUNDLE group (empty without one).
std::vector<std::string> bundle_of(const SessionDescription& offer) {
  std::vector<std::string> bundle;
  for (auto g : offer.attributes_named("group")) {
    std::vector<std::string> words;
    // Splits on spaces, and a run of them yields no empty words. "BUNDLE 0 1" gives 0 and 1, a
    // group of another kind is passed over, and a bare BUNDLE gives an empty list, just as no
    // group does.
    for (std::size_t at = 0; at < g.size();) {
      auto end = g.find(' ', at);
      if (end == std::string_view::npos) end = g.size();
      if (end > at) words.emplace_back(g.substr(at, end - at));
      at = end + 1;
    }
    if (!words.empty() && words[0] == "BUNDLE") {
      bundle.assign(words.begin() + 1, words.end());
      break;
    }
  }
  return bundle;
}

// Every section checked and settled, in offer order; the bundle's transport
// into `remote`.
Result<std::vector<SectionPlan>> plan_sections(const SessionDescription& offer, const MediaEngine& engine,
                                               const AnswerOptions& options, const std::vector<std::string>& bundle,
                                               RemoteTransport& remote) {
  std::set<std::string> mids;
  // Turns true once a section is accepted. Until then each bundled section that passes the checks
  // overwrites remote, so the transport kept is that of the first accepted section and not of one
  // refused for its codecs.
  bool have_transport = false;
  std::vector<SectionPlan> plans;
  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    const MediaDescription& m = offer.media[i];
    SectionPlan plan;
    plan.result.index = i;
    plan.result.media = m.media;
    auto mid = m.attribute("mid");
    if (mid && !mid->empty()) plan.result.mid = std::string(*mid);
    if (m.port == 0) {  // the offerer rejected it already
      plans.push_back(std::move(plan));
      continue;
    }
    if (!mid || mid->empty()) return fail(ErrorCode::invalid_input, where(i, m) + " has no a=mid.");
    if (!mids.insert(plan.result.mid).second)
      return fail(ErrorCode::invalid_input,
                  fmt::format("{} repeats the mid '{}' of an earlier section.", where(i, m), plan.result.mid));
    bool rtp = is_rtp_proto(m.proto), sctp = is_sctp_proto(m.proto);
    if (!rtp && !sctp)
      return fail(ErrorCode::invalid_input, fmt::format("{} offers the unknown protocol '{}'.", where(i, m), m.proto));
    auto ufrag = either(m, offer, "ice-ufrag"), pwd = either(m, offer, "ice-pwd");
    if (!ufrag || !pwd || ufrag->empty() || pwd->empty())
      return fail(ErrorCode::invalid_input, where(i, m) + " has no ICE credentials (a=ice-ufrag and a=ice-pwd).");
    auto fp_text = either(m, offer, "fingerprint");
    if (!fp_text) return fail(ErrorCode::invalid_input, where(i, m) + " has no a=fingerprint.");
    auto fp = Fingerprint::parse_sdp(*fp_text);
    if (!fp) return fail(ErrorCode::invalid_input, where(i, m) + ": " + fp.error().message);
    auto setup = either(m, offer, "setup").value_or("actpass");
    if (setup != "actpass" && setup != "active" && setup != "passive")
      return fail(ErrorCode::invalid_input,
                  fmt::format("{} has a=setup:{}; it must be actpass, active or passive.", where(i, m), setup));
    if (rtp && !m.has_attribute("rtcp-mux"))
      return fail(ErrorCode::invalid_input, where(i, m) + " does not multiplex RTCP with RTP (a=rtcp-mux).");

    // With no BUNDLE group the first accepted section stands alone: later ones find have_transport
    // set and are refused, because only one transport is kept.
    bool in_bundle =
        bundle.empty() ? !have_transport : std::find(bundle.begin(), bundle.end(), plan.result.mid) != bundle.end();
    if (in_bundle && !have_transport) {
      // The role is the opposite of the offerer's: a=setup:active makes this side the server,
      // while actpass and passive make it the client. Replacing remote whole loses no message
      // limit, since one is stored only in a section that is accepted.
      remote = {std::string(*ufrag), std::string(*pwd), *fp, setup == "active" ? DtlsRole::server : DtlsRole::client};
    }
    if (!in_bundle) {
      plans.push_back(std::move(plan));
      continue;
    }
    if (rtp && (m.media == "audio" || m.media == "video")) {
      MediaKind kind = m.media == "audio" ? MediaKind::audio : MediaKind::video;
      auto p = negotiate_rtp(i, m, kind, engine);
      if (!p) return std::unexpected(p.error());
      p->result.index = i;
      p->result.mid = plan.result.mid;
      p->result.media = m.media;
      plan = std::move(*p);
      if (plan.result.accepted) {
        Direction offered = direction_of(m);
        bool they_receive = offered == Direction::sendrecv || offered == Direction::recvonly;
        bool they_send = offered == Direction::sendrecv || offered == Direction::sendonly;
        // Takes the first local track of this kind that no earlier section holds: with tracks
        // audio, video, video, two video sections get 1 and 2. A peer that does not receive uses
        // up no track, so it stays free for a later section.
        for (std::size_t t = 0; t < options.tracks.size() && they_receive; ++t) {
          if (options.tracks[t].kind != kind) continue;
          bool taken = std::any_of(plans.begin(), plans.end(), [&](const auto& q) { return q.result.track == t; });
          if (!taken) {
            plan.result.track = t;
            break;
          }
        }
        bool we_send = plan.result.track.has_value();
        // This side sends only if it has a track. An offered sendrecv with no track left becomes
        // recvonly, an offered recvonly with a track becomes sendonly, and an offered recvonly
        // without one becomes inactive.
        plan.result.direction = we_send && they_send ? Direction::sendrecv
                                : we_send            ? Direction::sendonly
                                : they_send          ? Direction::recvonly
                                                     : Direction::inactive;
      }
    } else if (sctp && m.media == "application" && options.data_channels) {
      auto limit = sdp::max_message_size(m);
      if (!limit) return fail(ErrorCode::invalid_input, where(i, m) + ": " + limit.error().message);
      if (*limit && **limit < options.min_peer_message_size)
        return fail(ErrorCode::invalid_input,
                    fmt::format("{} takes data-channel messages of at most {} bytes (a=max-message-size); this "
                                "host sends messages of up to {} bytes.",
                                where(i, m), **limit, options.min_peer_message_size));
      remote.max_message_size = *limit;
      plan.result.accepted = true;
      plan.result.direction = Direction::sendrecv;
    }
    if (plan.result.accepted) have_transport = true;
    plans.push_back(std::move(plan));
  }
  if (!have_transport) return fail(ErrorCode::invalid_input, "The offer has no section this host can answer.");
  return plans;
}

// offered must be the array the plan indices refer to, and options must hold the same tracks
// plan_sections saw, since a track is kept as an index into options.tracks. The plans are used up:
// their results are moved into the answer.
void write_description(const MediaDescription* offered, std::vector<SectionPlan>& plans, const AnswerOptions& options,
                       Answer& answer) {
  SessionDescription& d = answer.description;
  d.origin = fmt::format("- {} 2 IN IP4 127.0.0.1", options.session_id);
  d.lines.push_back({'t', "0 0"});
  std::string group = "BUNDLE";
  // Only accepted sections are grouped: with the middle one of 0, 1, 2 refused, the line reads
  // BUNDLE 0 2. This runs before the loop below moves the mids away.
  for (const auto& p : plans)
    if (p.result.accepted) group += ' ' + p.result.mid;
  d.attributes.push_back({"group", group});
  d.attributes.push_back({"msid-semantic", " WMS"});
  std::string setup = answer.remote.our_role == DtlsRole::client ? "active" : "passive";

  for (auto& p : plans) {
    const MediaDescription& m = offered[p.result.index];
    MediaDescription a;
    a.media = m.media;
    a.proto = m.proto;
    NegotiatedSection& r = p.result;
    if (!r.accepted) {
      a.port = 0;
      // An m= line needs at least one format even when refused, so the first offered one is
      // repeated, or 0 if there was none.
      a.formats = m.formats.empty() ? std::vector<std::string>{"0"} : std::vector<std::string>{m.formats.front()};
      a.lines.push_back({'c', "IN IP4 0.0.0.0"});
      if (!r.mid.empty()) a.attributes.push_back({"mid", r.mid});
      d.media.push_back(std::move(a));
      answer.sections.push_back(std::move(r));
      continue;
    }
    a.port = 9;
    a.lines.push_back({'c', "IN IP4 0.0.0.0"});
    a.attributes.push_back({"ice-ufrag", options.ice_ufrag});
    a.attributes.push_back({"ice-pwd", options.ice_pwd});
    a.attributes.push_back({"fingerprint", options.fingerprint.to_sdp()});
    a.attributes.push_back({"setup", setup});
    a.attributes.push_back({"mid", r.mid});
    // The older form has the SCTP port as the format itself and an a=sctpmap; the newer one names
    // the protocol there and gives the port in a=sctp-port. The answer uses whichever the offer
    // used.
    if (m.media == "application" && m.proto == "DTLS/SCTP") {
      a.formats = {std::to_string(options.sctp_port)};
      a.attributes.push_back({"sctpmap", fmt::format("{} webrtc-datachannel 65535", options.sctp_port)});
      a.attributes.push_back({"max-message-size", std::to_string(options.max_message_size)});
    } else if (m.media == "application") {
      a.formats = {"webrtc-datachannel"};
      a.attributes.push_back({"sctp-port", std::to_string(options.sctp_port)});
      a.attributes.push_back({"max-message-size", std::to_string(options.max_message_size)});
    } else {
      for (const auto& c : r.codecs) a.formats.push_back(std::to_string(c.payload_type));
      for (const auto& e : r.extensions) a.attributes.push_back({"extmap", fmt::format("{} {}", e.id, e.uri)});
      a.attributes.push_back({std::string(to_string(r.direction)), std::nullopt});
      const LocalTrack* track = r.track ? &options.tracks[*r.track] : nullptr;
      if (track) a.attributes.push_back({"msid", track->stream_id + ' ' + track->track_id});
      a.attributes.push_back({"rtcp-mux", std::nullopt});
      if (p.offered_rsize) a.attributes.push_back({"rtcp-rsize", std::nullopt});
      add_codec_lines(a.attributes, r.codecs);
      if (track) {
        // Retransmission lines need both a second SSRC on the track and an rtx codec that survived
        // negotiation. The FID group lists the media SSRC first and the retransmission SSRC
        // second.
        bool rtx = track->rtx_ssrc && std::any_of(r.codecs.begin(), r.codecs.end(),
                                                  [](const auto& c) { return codec_name(c.mime_type) == "rtx"; });
        if (rtx) a.attributes.push_back({"ssrc-group", fmt::format("FID {} {}", track->ssrc, *track->rtx_ssrc)});
        a.attributes.push_back({"ssrc", fmt::format("{} cname:{}", track->ssrc, options.cname)});
        a.attributes.push_back({"ssrc", fmt::format("{} msid:{} {}", track->ssrc, track->stream_id, track->track_id)});
        if (rtx) a.attributes.push_back({"ssrc", fmt::format("{} cname:{}", *track->rtx_ssrc, options.cname)});
      }
    }
    d.media.push_back(std::move(a));
    answer.sections.push_back(std::move(r));
  }
}

}  // namespace

Result<Answer> create_answer(const SessionDescription& offer, const MediaEngine& engine, const AnswerOptions& options) {
  if (offer.media.empty()) return fail(ErrorCode::invalid_input, "The offer has no media sections.");
  std::vector<std::string> bundle = bundle_of(offer);
  Answer answer;
  // Has to come before write_description, which reads answer.remote for the a=setup line. On
  // failure the partly filled answer is discarded.
  auto plans = plan_sections(offer, engine, options, bundle, answer.remote);
  if (!plans) return std::unexpected(plans.error());
  write_description(offer.media.data(), *plans, options, answer);
  return answer;
}

std::string with_candidates(const SessionDescription& answer, const std::vector<std::string>& candidates,
                            bool complete) {
  SessionDescription d = answer;
  for (auto& m : d.media) {
    // Sections share one transport, so the candidates go into the first section not refused and
    // the loop stops there; if all are refused, nothing is added.
    if (m.port == 0) continue;
    // After the transport lines, before the mid.
    auto at = std::find_if(m.attributes.begin(), m.attributes.end(), [](const auto& a) { return a.name == "mid"; });
    std::vector<Attribute> lines;
    for (const auto& c : candidates) {
      std::string_view v = c;
      // The prefixes are removed in this order so that three forms end up alike: "a=candidate:1 1
      // udp", "candidate:1 1 udp" and "1 1 udp" all become the last. The 10 is the length of
      // "candidate:".
      if (v.starts_with("a=")) v.remove_prefix(2);
      if (v.starts_with("candidate:")) v.remove_prefix(10);
      lines.push_back({"candidate", std::string(v)});
    }
    if (complete) lines.push_back({"end-of-candidates", std::nullopt});
    m.attributes.insert(at, lines.begin(), lines.end());
    break;
  }
  return d.to_string();
}

}  // namespace platform::webrtc::media
