/*
 * Runs SCTP association setup as a state machine that does no I/O: connect, handle and on_timer
 * change the state and queue packets, and the caller collects them with take_outgoing. The active
 * side goes from closed through cookie_wait and cookie_echoed to established. The passive side
 * answers an INIT without changing state and comes up from the signed cookie alone, once that
 * cookie is echoed back. A packet that does not fit the state or the tags is counted and dropped
 * with a reason, and the state stays as it was.
 */
#include "platform/webrtc/sctp/handshake.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/crypto/random.h"

namespace platform::webrtc::sctp {
namespace {

// The extensions a data channel needs: RE-CONFIG and FORWARD-TSN.
Bytes our_extensions() {
  return {static_cast<std::uint8_t>(ChunkType::reconfig), static_cast<std::uint8_t>(ChunkType::forward_tsn)};
}

// An absent extension list counts as listing nothing, so a peer that sends none is recorded as
// lacking the extension.
bool lists(const std::optional<Bytes>& extensions, ChunkType type) {
  return extensions && std::ranges::find(*extensions, static_cast<std::uint8_t>(type)) != extensions->end();
}

// A fresh nonzero tag, not `avoid`, for the INIT-ACK that answers an INIT
// while up. Without a random source it is still a different tag.
std::uint32_t fresh_tag(std::uint32_t avoid) {
  // The four random bytes are joined most significant first; which order is used does not matter
  // as long as all 32 bits are filled.
  auto r = platform::crypto::random_array<4>();
  std::uint32_t t = r ? (std::uint32_t{(*r)[0]} << 24 | std::uint32_t{(*r)[1]} << 16 | std::uint32_t{(*r)[2]} << 8 |
                         std::uint32_t{(*r)[3]})
                      : avoid ^ 0x5A5A5A5AU;
  // Zero is never a valid tag, and `avoid` would make the new tag equal the current one. With
  // avoid 0x5A5A5A5A the fallback XOR gives 0, so the result is 0x5A5A5A5B; with avoid 0xFFFFFFFF
  // adding one would wrap to 0, so 1 is taken.
  if (t == 0 || t == avoid) t = avoid == 0xFFFFFFFFU ? 1 : avoid + 1;
  return t;
}

}  // namespace

Handshake::Handshake(HandshakeConfig config, CookieSigner signer)
    : config_(config), signer_(std::move(signer)), rto_ms_(config.rto_initial_ms) {}

// Builds both INIT and INIT-ACK from the configuration, so every retransmitted INIT repeats the
// same tag and TSN. For an INIT-ACK the caller still has to add the state cookie, which the
// decoder on the other side insists on.
InitChunk Handshake::our_init(bool ack) const {
  return InitChunk{.ack = ack,
                   .initiate_tag = config_.local_tag,
                   .a_rwnd = config_.a_rwnd,
                   .outbound_streams = config_.outbound_streams,
                   .inbound_streams = config_.inbound_streams,
                   .initial_tsn = config_.local_initial_tsn,
                   .forward_tsn_supported = true,
                   .supported_extensions = our_extensions()};
}

// Queues one packet holding a single chunk. The tag is passed in because it is not always
// peer_tag_: an INIT goes under 0, and an INIT-ACK goes under a tag that is not stored here.
void Handshake::send(std::uint32_t tag, Chunk chunk) {
  Packet p{
      .header = {.source_port = config_.local_port, .destination_port = config_.remote_port, .verification_tag = tag}};
  p.chunks.push_back(std::move(chunk));
  outgoing_.push_back(std::move(p));
}

// Touches only the counter and the reason, so `return discard(...)` leaves state, timer and queue
// as they were.
void Handshake::discard(std::string why) {
  ++discarded_;
  last_discard_ = std::move(why);
}

// Leaves an empty queue behind, so each packet is handed out once, in the order it was queued.
std::vector<Packet> Handshake::take_outgoing() { return std::exchange(outgoing_, {}); }

// Each setup step starts with a full budget: the COOKIE-ECHO does not inherit the backoff or the
// count that the INIT had used up.
void Handshake::start_t1(std::uint64_t now_ms) {
  rto_ms_ = config_.rto_initial_ms;
  retransmits_ = 0;
  deadline_ms_ = now_ms + rto_ms_;
}

Result<void> Handshake::connect(std::uint64_t now_ms) {
  // Nothing returns the state to closed, so a failed handshake cannot be connected again and takes
  // a new object.
  if (state_ != HandshakeState::closed) return fail(ErrorCode::invalid_input, "The association is already connecting.");
  if (config_.local_tag == 0) return fail(ErrorCode::invalid_input, "The local verification tag is zero.");
  // The peer's tag is not known yet, so the INIT goes under tag 0; decode_packet refuses an INIT
  // under any other.
  send(0, our_init(false));
  state_ = HandshakeState::cookie_wait;
  start_t1(now_ms);
  return {};
}

void Handshake::on_timer(std::uint64_t now_ms) {
  // Calling early or with no timer running does nothing, so the caller may call this as often as
  // it likes.
  if (!deadline_ms_ || now_ms < *deadline_ms_) return;
  if (state_ != HandshakeState::cookie_wait && state_ != HandshakeState::cookie_echoed) {
    deadline_ms_.reset();
    return;
  }
  // The limit is checked before sending. With 8 allowed, the first transmission and 8
  // retransmissions go out, and the ninth expiry fails the handshake.
  if (retransmits_ >= config_.max_init_retransmits) {
    state_ = HandshakeState::failed;
    deadline_ms_.reset();
    // cookie_ is filled only when an INIT-ACK is accepted, so it tells which of the two chunks
    // went unanswered.
    failure_ = fmt::format("The peer did not answer the {} after {} retransmissions.", cookie_ ? "COOKIE-ECHO" : "INIT",
                           retransmits_);
    return;
  }
  ++retransmits_;
  // Doubles up to the cap: 1000, 2000, 4000 and so on to 32000, then 60000 instead of 64000. The
  // next deadline counts from now_ms, so a late call sends one packet, not a burst to catch up.
  rto_ms_ = std::min(rto_ms_ * 2, config_.rto_max_ms);
  deadline_ms_ = now_ms + rto_ms_;
  if (state_ == HandshakeState::cookie_wait) {
    send(0, our_init(false));
  } else {
    // The same cookie goes out again; if the peer is already up from it, it answers with another
    // COOKIE-ACK.
    send(peer_tag_, CookieEchoChunk{*cookie_});
  }
}

// Changes no member except the outgoing queue. All that is needed to come up later travels in the
// signed cookie, so a flood of INITs costs no memory per peer beyond the queued replies.
void Handshake::answer_init(const InitChunk& init, std::uint64_t now_ms) {
  // Closed, cookie-wait and cookie-echoed answer with the parameters of our
  // own INIT, tag unchanged (crossing INITs then meet on the same tags);
  // an association already up answers with a new tag and its current tags as
  // the tie tags (RFC 9260 §5.2.1, §5.2.2).
  InitChunk ack = our_init(true);
  CookieState s{.created_ms = now_ms,
                .lifetime_ms = config_.cookie_lifetime_ms,
                .local_tag = config_.local_tag,
                .local_initial_tsn = config_.local_initial_tsn,
                .local_outbound_streams = config_.outbound_streams,
                .local_inbound_streams = config_.inbound_streams,
                .peer_tag = init.initiate_tag,
                .peer_a_rwnd = init.a_rwnd,
                .peer_outbound_streams = init.outbound_streams,
                .peer_inbound_streams = init.inbound_streams,
                .peer_initial_tsn = init.initial_tsn,
                .peer_forward_tsn = init.forward_tsn_supported,
                .peer_reconfig = lists(init.supported_extensions, ChunkType::reconfig)};
  if (state_ == HandshakeState::established) {
    s.local_tag = fresh_tag(established_->local_tag);
    s.local_tie_tag = established_->local_tag;
    s.peer_tie_tag = established_->peer_tag;
    // The tag in the INIT-ACK must equal the one in the cookie, because on_cookie_echo compares
    // the echo's header tag with the cookie's local_tag.
    ack.initiate_tag = s.local_tag;
  }
  // Signing comes last, after the tags are final; a field set in `s` later would not be in the
  // cookie.
  ack.state_cookie = signer_.sign(s);
  // The reply goes under the tag the INIT itself announced, since peer_tag_ may be unset or belong
  // to the current association.
  send(init.initiate_tag, std::move(ack));
}

void Handshake::on_init_ack(const Packet& packet, const InitChunk& ack, std::uint64_t now_ms) {
  // A duplicate INIT-ACK ends here too, because the first one already moved the state on.
  if (state_ != HandshakeState::cookie_wait) return discard("An INIT-ACK arrived outside cookie-wait.");
  if (packet.header.verification_tag != config_.local_tag) return discard("An INIT-ACK carries the wrong tag.");
  // From here established_ holds a value although the association is not up, and a later failure
  // does not clear it. Readers must check state() before trusting established().
  peer_tag_ = ack.initiate_tag;
  cookie_ = ack.state_cookie;
  // Kept until the COOKIE-ACK: the peer's side of what the cookie holds.
  established_ = Established{.local_tag = config_.local_tag,
                             .peer_tag = ack.initiate_tag,
                             .local_initial_tsn = config_.local_initial_tsn,
                             .peer_initial_tsn = ack.initial_tsn,
                             .outbound_streams = std::min(config_.outbound_streams, ack.inbound_streams),
                             .inbound_streams = std::min(config_.inbound_streams, ack.outbound_streams),
                             .peer_a_rwnd = ack.a_rwnd,
                             .peer_forward_tsn = ack.forward_tsn_supported,
                             .peer_reconfig = lists(ack.supported_extensions, ChunkType::reconfig)};
  // decode_init refuses an INIT-ACK without a state cookie, so cookie_ has a value for any packet
  // that came through the decoder.
  send(peer_tag_, CookieEchoChunk{*cookie_});
  state_ = HandshakeState::cookie_echoed;
  start_t1(now_ms);
}

// Takes everything from the cookie and replaces whatever established_ held, be it the data of a
// half-finished active setup or of the association before a restart. It also stops T1 and drops
// the peer's cookie, so no COOKIE-ECHO is repeated afterwards.
void Handshake::establish(const CookieState& s) {
  established_ = Established{.local_tag = s.local_tag,
                             .peer_tag = s.peer_tag,
                             .local_initial_tsn = s.local_initial_tsn,
                             .peer_initial_tsn = s.peer_initial_tsn,
                             .outbound_streams = std::min(s.local_outbound_streams, s.peer_inbound_streams),
                             .inbound_streams = std::min(s.local_inbound_streams, s.peer_outbound_streams),
                             .peer_a_rwnd = s.peer_a_rwnd,
                             .peer_forward_tsn = s.peer_forward_tsn,
                             .peer_reconfig = s.peer_reconfig};
  peer_tag_ = s.peer_tag;
  state_ = HandshakeState::established;
  deadline_ms_.reset();
  cookie_.reset();
}

void Handshake::on_cookie_echo(const Packet& packet, const CookieEchoChunk& echo, std::uint64_t now_ms) {
  auto opened = signer_.open(echo.cookie, now_ms);
  if (!opened) {
    if (opened.error().reason == CookieRefusal::Reason::stale) {
      // The signature held, so the tag inside is the peer's own: tell it by
      // how much the cookie was late (RFC 9260 §5.2.6), saturated to 32 bits.
      Bytes measure;
      // A cookie 500 ms late gives 500,000 microseconds, 0x0007A120, which the loop writes as 00
      // 07 A1 20.
      std::uint64_t us = std::min<std::uint64_t>(opened.error().staleness_us, 0xFFFFFFFFU);
      for (int shift = 24; shift >= 0; shift -= 8) measure.push_back(static_cast<std::uint8_t>(us >> shift));
      send(opened.error().peer_tag, ErrorChunk{{ErrorCause{kCauseStaleCookie, std::move(measure)}}});
    }
    return discard(opened.error().message);
  }
  const CookieState& s = *opened;
  // The header tag must match the cookie being echoed, not the configured tag, since a restart
  // cookie carries a fresh one.
  if (packet.header.verification_tag != s.local_tag) return discard("A COOKIE-ECHO carries a tag its cookie does not.");
  switch (state_) {
    case HandshakeState::closed:
    case HandshakeState::cookie_wait:
    case HandshakeState::cookie_echoed:
      // Closed: the ordinary passive side. Cookie-wait or cookie-echoed: our
      // own tag came back from crossing INITs (case B): take the peer's tag
      // from the cookie and stop T1.
      if (s.local_tag != config_.local_tag) return discard("A COOKIE-ECHO carries a cookie for another tag.");
      // If our own COOKIE-ECHO is still in flight, its COOKIE-ACK will arrive once we are up and
      // be discarded harmlessly.
      establish(s);
      send(s.peer_tag, CookieAckChunk{});
      return;
    case HandshakeState::established:
      // Both tags equal means the cookie describes the association already running, so it is
      // acknowledged and nothing is reset.
      if (s.local_tag == established_->local_tag && s.peer_tag == established_->peer_tag) {
        send(s.peer_tag, CookieAckChunk{});  // a retransmitted COOKIE-ECHO (case D)
        return;
      }
      // Case A: the peer restarted. Its new INIT got a cookie carrying both
      // current tags as tie tags, which only we could have signed; anything
      // else (an old association's cookie, one for tags since replaced) is
      // dropped (§5.2.4).
      if (s.local_tag != established_->local_tag && s.peer_tag != established_->peer_tag &&
          s.local_tie_tag == established_->local_tag && s.peer_tie_tag == established_->peer_tag) {
        if (!restart_allowed_) {
          // The ERROR goes under the current peer tag, not the restarting one, as the current
          // association stays in force.
          send(established_->peer_tag, ErrorChunk{{ErrorCause{kCauseCookieWhileShuttingDown, {}}}});
          ++restarts_refused_;
          return discard("A COOKIE-ECHO would restart the association while it shuts down.");
        }
        // After this the old association's cookies match neither test above, so a late copy of one
        // cannot undo the restart.
        establish(s);
        ++restarts_;
        send(s.peer_tag, CookieAckChunk{});
        return;
      }
      return discard("A COOKIE-ECHO carries tags of neither this association nor a restart of it.");
    case HandshakeState::failed: return discard("A COOKIE-ECHO arrived after the handshake failed.");
  }
}

// The first chunk decides which setup step runs, but an ABORT is looked for in every position.
// INIT and INIT-ACK are dealt with before the tag checks because their tag rules differ.
void Handshake::handle(const Packet& packet, std::uint64_t now_ms) {
  if (packet.chunks.empty()) return discard("A packet carries no chunk.");
  const Chunk& first = packet.chunks.front();
  if (const auto* init = std::get_if<InitChunk>(&first)) {
    if (init->ack) return on_init_ack(packet, *init, now_ms);
    if (state_ == HandshakeState::failed) return discard("An INIT arrived after the handshake failed.");
    return answer_init(*init, now_ms);
  }
  std::uint32_t tag = packet.header.verification_tag;
  for (const auto& chunk : packet.chunks) {
    if (const auto* abort = std::get_if<AbortChunk>(&chunk)) {
      // A reflected ABORT carries the tag we send under. While peer_tag_ is 0 none has been
      // learnt, so a reflected tag of 0 must not count as a match.
      bool ours = abort->tag_reflected ? (peer_tag_ != 0 && tag == peer_tag_) : tag == config_.local_tag;
      if (!ours || state_ == HandshakeState::closed || state_ == HandshakeState::failed) {
        return discard("An ABORT carries the wrong tag.");
      }
      state_ = HandshakeState::failed;
      deadline_ms_.reset();
      failure_ = abort->causes.empty()
                     ? std::string("The peer aborted the association.")
                     : fmt::format("The peer aborted the association (cause {}).", abort->causes.front().code);
      return;
    }
  }
  if (const auto* echo = std::get_if<CookieEchoChunk>(&first)) return on_cookie_echo(packet, *echo, now_ms);
  if (std::holds_alternative<CookieAckChunk>(first)) {
    if (state_ != HandshakeState::cookie_echoed) return discard("A COOKIE-ACK arrived outside cookie-echoed.");
    if (tag != config_.local_tag) return discard("A COOKIE-ACK carries the wrong tag.");
    // established_ was already filled from the INIT-ACK, so establish is not called here.
    state_ = HandshakeState::established;
    deadline_ms_.reset();
    cookie_.reset();
    return;
  }
  if (state_ != HandshakeState::established) return discard("A chunk arrived before the association was up.");
  if (tag != established_->local_tag) return discard("A packet carries the wrong tag.");
  // Everything after setup is the association's to handle.
}

}  // namespace platform::webrtc::sctp
