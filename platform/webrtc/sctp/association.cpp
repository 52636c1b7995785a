/*
 * Runs one SCTP association as a state machine that does no I/O and reads no clock: the caller
 * passes in parsed packets and the time, then collects packets, messages and permits. The
 * handshake owns setup and the agreed tags; once it is up, data_ is built from them and takes
 * DATA, SACK and FORWARD-TSN, while heartbeats, shutdown, stream resets and the common error count
 * are kept here. After work in data_, drain_data moves its packets to outgoing_ and turns its
 * counters into errors or a reset of them. The caller is to call on_timer once the instant from
 * deadline_ms has come.
 */
#include "platform/webrtc/sctp/association.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/webrtc/sctp/serial.h"
#include "platform/webrtc/sctp/wire.h"

namespace platform::webrtc::sctp {
namespace {

// Asked of a packet's first chunk only: handle uses it to send the packet through the handshake
// even when the association is up.
bool is_setup(const Chunk& c) {
  return std::holds_alternative<InitChunk>(c) || std::holds_alternative<CookieEchoChunk>(c) ||
         std::holds_alternative<CookieAckChunk>(c);
}

// Our heartbeat info: the nonce, then the instant it was sent.
Bytes heartbeat_info(std::uint64_t nonce, std::uint64_t sent_ms) {
  // Sixteen bytes, high halves first. on_heartbeat_ack rebuilds them from the stored nonce and
  // time and compares the whole, so both places must use this one layout.
  Bytes b;
  wire::put32(b, static_cast<std::uint32_t>(nonce >> 32));
  wire::put32(b, static_cast<std::uint32_t>(nonce));
  wire::put32(b, static_cast<std::uint32_t>(sent_ms >> 32));
  wire::put32(b, static_cast<std::uint32_t>(sent_ms));
  return b;
}

}  // namespace

const char* to_string(AssociationState state) noexcept {
  switch (state) {
    case AssociationState::closed: return "closed";
    case AssociationState::connecting: return "connecting";
    case AssociationState::established: return "established";
    case AssociationState::shutdown_pending: return "shutdown-pending";
    case AssociationState::shutdown_sent: return "shutdown-sent";
    case AssociationState::shutdown_received: return "shutdown-received";
    case AssociationState::shutdown_ack_sent: return "shutdown-ack-sent";
    case AssociationState::failed: return "failed";
  }
  return "unknown";
}

Association::Association(AssociationConfig config, CookieSigner signer)
    : config_(config), handshake_(config.handshake, std::move(signer)) {
  // The data half takes its ports, RTO bounds and receive window from the handshake's settings, so
  // what we announce in setup is what data_ later works with. Values the caller put in these
  // fields of config.data are overwritten.
  config_.data.local_port = config.handshake.local_port;
  config_.data.remote_port = config.handshake.remote_port;
  config_.data.rto_initial_ms = config.handshake.rto_initial_ms;
  config_.data.rto_max_ms = config.handshake.rto_max_ms;
  config_.data.receive_window = config.handshake.a_rwnd;
}

Result<void> Association::connect(std::uint64_t now_ms) {
  // closed is both the state before the start and the one after a graceful end; ended_ tells them
  // apart, so an association that has ended cannot be started again.
  if (state_ != AssociationState::closed || ended_) {
    return platform::webrtc::fail(ErrorCode::invalid_input, "The association has already started.");
  }
  auto r = handshake_.connect(now_ms);
  if (!r) return r;
  state_ = AssociationState::connecting;
  outgoing_ = handshake_.take_outgoing();
  return {};
}

std::uint64_t Association::discarded() const {
  // Three separate counts: packets and chunks dropped here, those the handshake dropped, and those
  // data_ dropped, once it exists.
  return discarded_ + handshake_.discarded() + (data_ ? data_->discarded() : 0);
}

void Association::discard(std::string why) {
  ++discarded_;
  last_discard_ = std::move(why);
}

// Queues one chunk as a packet of its own. The handshake must already have agreed the tags, since
// they are read without a check; fail and abort test for that before they call. With reflect_tag
// the packet goes out under our own tag instead of the peer's.
void Association::send_control(Chunk chunk, bool reflect_tag) {
  const Established& e = *handshake_.established();
  Packet p{.header = {.source_port = config_.handshake.local_port,
                      .destination_port = config_.handshake.remote_port,
                      .verification_tag = reflect_tag ? e.local_tag : e.peer_tag},
           .chunks = {}};
  p.chunks.push_back(std::move(chunk));
  outgoing_.push_back(std::move(p));
}

// Ends the association in error. An ABORT can go out only once the tags are known, and it waits in
// outgoing_ for the caller to collect even though the state is already failed. Custody of
// unfinished messages is retired and the timers cleared, so no later retransmission or probe is
// due.
void Association::fail(std::string why, bool send_abort) {
  if (send_abort && handshake_.established()) send_control(AbortChunk{});
  state_ = AssociationState::failed;
  failure_ = std::move(why);
  if (data_) data_->retire_custody();
  t2_deadline_.reset();
  heartbeat_due_.reset();
  heartbeat_answer_due_.reset();
}

void Association::close_gracefully() {
  state_ = AssociationState::closed;
  // Without this flag the closed state would look like one that was never started, and connect or
  // shutdown would act on it.
  ended_ = true;
  if (data_) data_->retire_custody();
  t2_deadline_.reset();
  heartbeat_due_.reset();
  heartbeat_answer_due_.reset();
}

// Builds a fresh data_ from the agreed tags and TSNs, for the first setup and for a restart alike.
// Whatever the old data_ held is destroyed by emplace, so restart has to rescue it beforehand, and
// the hook and the observed streams are applied again from the copies kept here.
void Association::become_established(std::uint64_t now_ms) {
  data_.emplace(*handshake_.established(), config_.data);
  data_->set_abandon_hook(abandon_hook_, abandon_head_bytes_);
  for (std::uint16_t s : observed_) data_->observe_abandoned(s, true);
  // RFC 6525 §5.1.1: request sequence numbers start at the initial TSNs.
  next_request_sequence_ = handshake_.established()->local_initial_tsn;
  peer_request_sequence_ = handshake_.established()->peer_initial_tsn;
  // on_reset_request treats the number just below the first expected one as a repeat and gives it
  // the last result; before any request has come, this is that result.
  last_peer_result_ = static_cast<std::uint32_t>(ReconfigResult::success_nothing_to_do);
  state_ = AssociationState::established;
  last_sent_ms_ = now_ms;
  schedule_heartbeat();
}

void Association::set_abandon_hook(AbandonHook hook, std::size_t head_bytes) {
  // Kept here as well as in data_, so it can be set before the association is up and survives a
  // restart.
  abandon_hook_ = std::move(hook);
  abandon_head_bytes_ = head_bytes;
  if (data_) data_->set_abandon_hook(abandon_hook_, abandon_head_bytes_);
}

Result<void> Association::observe_abandoned(std::uint16_t stream_id, bool on) {
  if (!data_ || state_ != AssociationState::established) {
    return platform::webrtc::fail(ErrorCode::closed, "The association is not established.");
  }
  // Streams count from 0: with 10 agreed, 9 is the last one accepted.
  if (stream_id >= handshake_.established()->outbound_streams) {
    return platform::webrtc::fail(ErrorCode::invalid_input,
                                  fmt::format("Stream {} is past the {} outbound streams agreed.", stream_id,
                                              handshake_.established()->outbound_streams));
  }
  if (on) {
    // The set is the copy from which become_established observes these streams again after a
    // restart.
    observed_.insert(stream_id);
  } else {
    observed_.erase(stream_id);
  }
  data_->observe_abandoned(stream_id, on);
  return {};
}

void Association::restart(std::uint64_t now_ms) {
  // The peer's old association went with it: what we had queued or in
  // flight is given up (its custody abandoned, its permits back); what it
  // had delivered to us is still handed over. Congestion state, error
  // counts, timers and stream resets start afresh with the new tags.
  for (auto& m : data_->take_messages()) carried_messages_.push_back(std::move(m));
  for (auto& r : data_->take_refused()) carried_refused_.push_back(r);
  // Custody is retired before the permits are counted below, while the old data_ still exists;
  // become_established replaces it.
  data_->retire_custody();
  // Permits already released but not yet collected, plus the bytes still charged for queued data.
  // Added rather than assigned, because a second restart may come before the caller collects the
  // first one's.
  carried_permits_ += data_->take_released_permits() + data_->charged_queued_bytes();
  errors_ = 0;
  // These two mirror counters inside data_. Left at the old values, they would make drain_data see
  // acknowledgements or T3 expiries that the new data_ never had.
  acked_seen_ = 0;
  t3_seen_ = 0;
  heartbeat_answer_due_.reset();
  t2_deadline_.reset();
  reset_waiting_.clear();
  reset_in_flight_.reset();
  reset_deadline_.reset();
  // Read before become_established overwrites the state. shutdown_received is left out: that close
  // was asked for by the peer's old association, so the new one simply goes on as established.
  bool closing = state_ == AssociationState::shutdown_pending || state_ == AssociationState::shutdown_sent;
  become_established(now_ms);
  if (closing) {
    // Our close still stands: the fresh association has nothing queued.
    state_ = AssociationState::shutdown_pending;
    progress_shutdown(now_ms);
  }
}

std::size_t Association::take_released_permits() {
  // The exchange leaves 0 behind, so permits carried over a restart are handed back once.
  return std::exchange(carried_permits_, 0) + (data_ ? data_->take_released_permits() : 0);
}

void Association::schedule_heartbeat() {
  if (state_ == AssociationState::failed || (state_ == AssociationState::closed)) return;
  // Counted from the last DATA or heartbeat sent, not from now: sent at 5000 with an interval of
  // 30000 and an RTO of 1000, the next probe is due at 36000.
  heartbeat_due_ = last_sent_ms_ + config_.heartbeat_interval_ms + data_->rto_ms();
}

void Association::reset_errors() { errors_ = 0; }

// DATA, SHUTDOWN, RE-CONFIG and HEARTBEAT timeouts all add to one count, which a sign of life from
// the peer sets back to 0. With a limit of 10, the tenth miss in a row is still borne and the
// eleventh fails the association with an ABORT. Callers must therefore check terminal() before
// they send again.
void Association::count_error(std::uint64_t now_ms, const char* what) {
  (void)now_ms;
  ++errors_;
  if (errors_ > config_.association_max_retrans) {
    fail(fmt::format("The peer stopped answering: {} went unanswered {} times in a row.", what, errors_), true);
  }
}

// To be called after anything that may have changed data_: it collects the packets, settles the
// error count, moves the heartbeat and tries a waiting stream reset. Acknowledgements are looked
// at before timeouts, so progress clears the old errors first and only the new expiries count
// against the peer.
void Association::drain_data(std::uint64_t now_ms) {
  if (!data_) return;
  // The peer acknowledging anything new shows it reachable (§8.1, §8.2).
  if (data_->newly_acked() != acked_seen_) {
    acked_seen_ = data_->newly_acked();
    reset_errors();
  }
  for (auto& p : data_->take_outgoing()) {
    // Only DATA puts off the next heartbeat. A packet with nothing but a SACK draws no answer from
    // the peer, so it proves nothing about the path.
    if (std::ranges::any_of(p.chunks, [](const Chunk& c) { return std::holds_alternative<DataChunk>(c); })) {
      last_sent_ms_ = now_ms;
    }
    outgoing_.push_back(std::move(p));
  }
  if (data_->t3_expiries() != t3_seen_) {
    // Several expiries may have gathered since the last call; each counts, until one of them fails
    // the association.
    std::uint64_t expiries = data_->t3_expiries() - t3_seen_;
    t3_seen_ = data_->t3_expiries();
    for (std::uint64_t i = 0; i < expiries && state_ != AssociationState::failed; ++i) count_error(now_ms, "DATA");
  }
  // Worked out anew because the last send time or the RTO may have moved. While a probe is out its
  // answer deadline rules instead.
  if (heartbeat_due_ && !heartbeat_answer_due_) schedule_heartbeat();
  // Packets just taken may have carried the last queued chunks of a stream whose reset was waiting
  // for that.
  send_reset_request(now_ms);
}

// Routes a packet. Before the association is up, or when it starts with a setup chunk or holds an
// ABORT, it goes through the handshake first; otherwise its tag is checked here and its chunks go
// to handle_established.
void Association::handle(const Packet& packet, std::uint64_t now_ms) {
  if (terminal()) return discard("A packet arrived after the association ended.");
  if (packet.chunks.empty()) return discard("A packet carries no chunk.");
  // Taken before the handshake sees the packet, so the code below can tell a first setup from a
  // restart.
  bool up = data_.has_value();
  bool has_abort =
      std::ranges::any_of(packet.chunks, [](const Chunk& c) { return std::holds_alternative<AbortChunk>(c); });
  if (!up || is_setup(packet.chunks.front()) || has_abort) {
    // The handshake owns setup chunks even once up (an INIT then, or a
    // retransmitted COOKIE-ECHO, is answered there) and checks an ABORT's
    // tag by its T bit.
    handshake_.set_restart_allowed(state_ != AssociationState::shutdown_ack_sent);
    handshake_.handle(packet, now_ms);
    for (auto& p : handshake_.take_outgoing()) outgoing_.push_back(std::move(p));
    // The handshake reports a restart only by its counter, so the last value seen is kept and a
    // difference means the tags have changed and data_ must be rebuilt.
    if (up && handshake_.restarts() != restarts_seen_) {
      restarts_seen_ = handshake_.restarts();
      restart(now_ms);
    }
    if (up && handshake_.restarts_refused() != refused_seen_) {
      // §5.2.4: a peer restarting while we wait for SHUTDOWN-COMPLETE hears
      // the SHUTDOWN-ACK again, besides the handshake's ERROR.
      refused_seen_ = handshake_.restarts_refused();
      send_control(ShutdownAckChunk{});
    }
    if (handshake_.state() == HandshakeState::failed) {
      // The handshake has ended by itself, by an ABORT for instance, so no ABORT of ours is sent.
      fail(handshake_.failure(), false);
      return;
    }
    if (!up && handshake_.state() == HandshakeState::established) {
      become_established(now_ms);
      up = true;
    } else if (state_ == AssociationState::closed && handshake_.state() != HandshakeState::closed) {
      // The side that never called connect gets here when the peer's setup packet moves the
      // handshake on.
      state_ = AssociationState::connecting;
    }
    if (!up || has_abort || !is_setup(packet.chunks.front())) return;
    if (packet.chunks.size() == 1) {
      // The setup chunk was alone, but a new data_ may already have something to send.
      drain_data(now_ms);
      return;
    }
    // COOKIE-ECHO or COOKIE-ACK may come with DATA and SACK behind it.
    if (packet.header.verification_tag != handshake_.established()->local_tag) return;
    // Starts at 1 because the handshake has dealt with chunk 0.
    handle_established(packet, 1, now_ms);
    return;
  }
  const Established& e = *handshake_.established();
  const Chunk& first = packet.chunks.front();
  const auto* complete = std::get_if<ShutdownCompleteChunk>(&first);
  // A SHUTDOWN-COMPLETE with the T bit set comes from a peer that no longer knows our tag and
  // sends back the one it got from us, which is the peer's own.
  std::uint32_t want = complete && complete->tag_reflected ? e.peer_tag : e.local_tag;
  if (packet.header.verification_tag != want) {
    return discard(fmt::format("A packet under tag {:08x}, not ours, was dropped.", packet.header.verification_tag));
  }
  handle_established(packet, 0, now_ms);
}

// Gives the packet to data_ once and as a whole, then walks its control chunks in order, and last
// sends what both have produced. With data_ first, a SHUTDOWN bundled behind DATA is answered from
// a TSN state that already includes that DATA. The chunks before from are skipped by the loops
// here.
void Association::handle_established(const Packet& packet, std::size_t from, std::uint64_t now_ms) {
  // An unknown chunk whose type has the high bit clear ends the packet
  // there (§3.2): nothing behind it is read, DATA and SACK included.
  std::size_t end = packet.chunks.size();
  for (std::size_t i = from; i < end; ++i) {
    const auto* u = std::get_if<UnknownChunk>(&packet.chunks[i]);
    // The stopping chunk itself stays inside the range, so it is still counted and, if its type
    // asks for it, reported. With SACK, unknown type 0x7F and DATA, end becomes 2: the SACK is
    // read, the unknown chunk is reported and the DATA is ignored.
    if (u && (u->type & 0x80) == 0) end = i + 1;
  }
  bool data_or_sack = false;
  bool has_data = false;
  for (std::size_t i = from; i < end; ++i) {
    has_data = has_data || std::holds_alternative<DataChunk>(packet.chunks[i]);
    data_or_sack = data_or_sack || has_data || std::holds_alternative<SackChunk>(packet.chunks[i]) ||
                   std::holds_alternative<ForwardTsnChunk>(packet.chunks[i]);
  }
  if (data_or_sack && end == packet.chunks.size()) {
    data_->handle(packet, now_ms);
  } else if (data_or_sack) {
    // data_ reads whole packets, so it gets a copy cut off at end.
    Packet head{.header = packet.header, .chunks = {}};
    head.chunks.assign(packet.chunks.begin(), packet.chunks.begin() + static_cast<std::ptrdiff_t>(end));
    data_->handle(head, now_ms);
  }
  // terminal() is asked again before each chunk, because the one before may have closed the
  // association, and nothing behind it may then be acted on.
  for (std::size_t i = from; i < end && !terminal(); ++i) {
    const Chunk& chunk = packet.chunks[i];
    if (const auto* hb = std::get_if<HeartbeatChunk>(&chunk)) {
      if (hb->ack) {
        on_heartbeat_ack(*hb, now_ms);
      } else {
        // The info goes back byte for byte, since the peer recognises its own heartbeat by it.
        send_control(HeartbeatChunk{.ack = true, .info = hb->info});
      }
    } else if (const auto* s = std::get_if<ShutdownChunk>(&chunk)) {
      on_shutdown(*s, now_ms);
    } else if (std::holds_alternative<ShutdownAckChunk>(chunk)) {
      // shutdown_ack_sent counts as well: when both sides close at once, each may receive the
      // other's SHUTDOWN-ACK while waiting for a SHUTDOWN-COMPLETE.
      if (state_ == AssociationState::shutdown_sent || state_ == AssociationState::shutdown_ack_sent) {
        send_control(ShutdownCompleteChunk{});
        close_gracefully();
      } else {
        discard("A SHUTDOWN-ACK arrived before any SHUTDOWN was sent.");
      }
    } else if (std::holds_alternative<ShutdownCompleteChunk>(chunk)) {
      if (state_ == AssociationState::shutdown_ack_sent) {
        close_gracefully();
      } else {
        discard("A SHUTDOWN-COMPLETE arrived before any SHUTDOWN-ACK was sent.");
      }
    } else if (std::holds_alternative<ErrorChunk>(chunk)) {
      discard("The peer reported an ERROR.");
    } else if (const auto* u = std::get_if<UnknownChunk>(&chunk)) {
      // §3.2: the two high bits of the type say whether to go on with the
      // packet and whether to report the chunk.
      if ((u->type & 0x40) != 0) {
        Bytes echoed;
        echoed.push_back(u->type);
        echoed.push_back(u->flags);
        // Rebuilds the chunk's own header, whose length covers header and value: a value of 5
        // bytes gives 9.
        wire::put16(echoed, static_cast<std::uint16_t>(kChunkHeaderSize + u->value.size()));
        echoed.insert(echoed.end(), u->value.begin(), u->value.end());
        send_control(ErrorChunk{{ErrorCause{kCauseUnrecognizedChunk, std::move(echoed)}}});
      }
      discard(fmt::format("A chunk of unknown type {} was skipped.", u->type));
    } else if (const auto* r = std::get_if<ReconfigChunk>(&chunk)) {
      on_reconfig(*r, now_ms);
    } else if (!std::holds_alternative<DataChunk>(chunk) && !std::holds_alternative<SackChunk>(chunk) &&
               !std::holds_alternative<ForwardTsnChunk>(chunk)) {
      discard(fmt::format("A chunk of type {} was out of place once established.", chunk_type(chunk)));
    }
  }
  if (terminal()) return;
  // §9.2: DATA reaching us after our SHUTDOWN is answered at once, and the
  // SHUTDOWN repeated with it.
  if (has_data && state_ == AssociationState::shutdown_sent) {
    data_->sack_now(now_ms);
    send_control(ShutdownChunk{.cumulative_tsn_ack = data_->cumulative_tsn()});
    // T2 is running already, so this moves the deadline but keeps the RTO it has backed off to.
    start_t2(now_ms);
  }
  drain_data(now_ms);
  // The SACK or SHUTDOWN just read may have acknowledged the last outstanding chunk, which is what
  // a pending close waits for.
  progress_shutdown(now_ms);
}

void Association::on_heartbeat_ack(const HeartbeatChunk& ack, std::uint64_t now_ms) {
  // Matching the full info also rejects a late answer to an earlier heartbeat, whose time would
  // give a wrong round trip.
  if (!heartbeat_answer_due_ || ack.info != heartbeat_info(heartbeat_nonce_, heartbeat_sent_ms_)) {
    return discard("A HEARTBEAT-ACK answered no heartbeat of ours.");
  }
  ++heartbeats_answered_;
  heartbeat_answer_due_.reset();
  reset_errors();
  // Sampled before the next heartbeat is scheduled, because that schedule includes the RTO this
  // updates.
  data_->sample_rtt(now_ms - heartbeat_sent_ms_);
  schedule_heartbeat();
}

void Association::on_shutdown(const ShutdownChunk& shutdown, std::uint64_t now_ms) {
  // A SHUTDOWN acknowledges like a SACK, and does so in each state, also when it is only a repeat.
  data_->acknowledge_through(shutdown.cumulative_tsn_ack, now_ms);
  switch (state_) {
    case AssociationState::established:
    // Our side may still have data queued, so no SHUTDOWN-ACK goes out here; progress_shutdown
    // sends it once data_ is idle, which can be at the end of this same packet.
    case AssociationState::shutdown_pending: state_ = AssociationState::shutdown_received; break;
    case AssociationState::shutdown_sent:
      // Both sides closing at once (§9.2): answer, and wait for the
      // SHUTDOWN-ACK or SHUTDOWN-COMPLETE.
      state_ = AssociationState::shutdown_ack_sent;
      send_control(ShutdownAckChunk{});
      start_t2(now_ms);
      break;
    case AssociationState::shutdown_received: break;
    case AssociationState::shutdown_ack_sent:
      send_control(ShutdownAckChunk{});  // the peer missed ours
      break;
    default: break;
  }
}

void Association::start_t2(std::uint64_t now_ms) {
  // The RTO is read afresh only when T2 is not running. A restart of a running T2, as when a
  // SHUTDOWN-ACK follows our SHUTDOWN, keeps the backed-off value.
  if (!t2_deadline_) t2_rto_ms_ = data_->rto_ms();
  t2_deadline_ = now_ms + t2_rto_ms_;
}

// Takes the step that had to wait for our data: SHUTDOWN if we began the close, SHUTDOWN-ACK if
// the peer did. In other states, or while data_ is not idle, it does nothing, so it may be called
// whenever data may have drained.
void Association::progress_shutdown(std::uint64_t now_ms) {
  if (!data_ || !data_->idle()) return;
  if (state_ == AssociationState::shutdown_pending) {
    state_ = AssociationState::shutdown_sent;
    send_control(ShutdownChunk{.cumulative_tsn_ack = data_->cumulative_tsn()});
    start_t2(now_ms);
  } else if (state_ == AssociationState::shutdown_received) {
    state_ = AssociationState::shutdown_ack_sent;
    send_control(ShutdownAckChunk{});
    start_t2(now_ms);
  }
}

// Handles each timer that is due, data_ first. Every counted error may fail the association, hence
// the terminal() checks between the steps; without them a packet would still be queued behind the
// ABORT.
void Association::on_timer(std::uint64_t now_ms) {
  if (terminal()) return;
  if (!data_) {
    handshake_.on_timer(now_ms);
    for (auto& p : handshake_.take_outgoing()) outgoing_.push_back(std::move(p));
    if (handshake_.state() == HandshakeState::failed) fail(handshake_.failure(), false);
    return;
  }
  data_->on_timer(now_ms);
  drain_data(now_ms);
  if (terminal()) return;
  if (t2_deadline_ && *t2_deadline_ <= now_ms) {
    // Doubles up to the cap: 1000 becomes 2000, then 4000, until rto_max_ms.
    t2_rto_ms_ = std::min(t2_rto_ms_ * 2, config_.handshake.rto_max_ms);
    t2_deadline_ = now_ms + t2_rto_ms_;
    count_error(now_ms, state_ == AssociationState::shutdown_sent ? "SHUTDOWN" : "SHUTDOWN-ACK");
    if (terminal()) return;
    if (state_ == AssociationState::shutdown_sent) {
      send_control(ShutdownChunk{.cumulative_tsn_ack = data_->cumulative_tsn()});
    } else {
      send_control(ShutdownAckChunk{});
    }
  }
  if (reset_deadline_ && *reset_deadline_ <= now_ms && reset_in_flight_) {
    reset_rto_ms_ = std::min(reset_rto_ms_ * 2, config_.handshake.rto_max_ms);
    count_error(now_ms, "RE-CONFIG");
    if (terminal()) return;
    // The same request under the same number, so the peer can tell a repeat from a new one.
    send_control(ReconfigChunk{{*reset_in_flight_}});
    reset_sent_ms_ = now_ms;
    // From now on an answer could belong to either sending, so on_reset_response must not take a
    // round trip from it.
    reset_sent_once_ = false;
    reset_deadline_ = now_ms + reset_rto_ms_;
  }
  if (heartbeat_answer_due_ && *heartbeat_answer_due_ <= now_ms) {
    // Cleared so that another probe can be scheduled; while it is set, neither drain_data nor the
    // check below starts one.
    heartbeat_answer_due_.reset();
    count_error(now_ms, "HEARTBEAT");
    if (terminal()) return;
    schedule_heartbeat();
  }
  if (heartbeat_due_ && *heartbeat_due_ <= now_ms && !heartbeat_answer_due_) {
    // Only an idle path is probed: with DATA outstanding T3 watches it, and
    // T2 while SHUTDOWN or SHUTDOWN-ACK waits for its answer.
    if (data_->outstanding_chunks() == 0 && !t2_deadline_) {
      heartbeat_sent_ms_ = now_ms;
      ++heartbeat_nonce_;
      ++heartbeats_sent_;
      send_control(HeartbeatChunk{.ack = false, .info = heartbeat_info(heartbeat_nonce_, now_ms)});
      // Set before schedule_heartbeat puts the next probe a full interval ahead; deadline_ms
      // reports this nearer instant until the answer comes or is missed.
      heartbeat_answer_due_ = now_ms + data_->rto_ms();
      last_sent_ms_ = now_ms;
      schedule_heartbeat();
    } else {
      // Put off from now, not from the last send: a due time left in the past would make
      // deadline_ms keep naming an instant already gone.
      heartbeat_due_ = now_ms + config_.heartbeat_interval_ms + data_->rto_ms();
    }
  }
}

std::optional<std::uint64_t> Association::deadline_ms() const {
  if (terminal()) return std::nullopt;
  if (!data_) return handshake_.deadline_ms();
  // The earliest of the data timers, T2, the reset timer and the heartbeat is returned; an unset
  // one is passed over.
  std::optional<std::uint64_t> d = data_->deadline_ms();
  // While a heartbeat waits for its answer the next one is not due.
  for (const auto& t :
       {t2_deadline_, reset_deadline_, heartbeat_answer_due_ ? heartbeat_answer_due_ : heartbeat_due_}) {
    if (t && (!d || *t < *d)) d = t;
  }
  return d;
}

std::vector<Packet> Association::take_outgoing() { return std::exchange(outgoing_, {}); }

bool Association::has_outgoing() const { return !outgoing_.empty(); }

Result<void> Association::check_send(std::uint16_t stream_id, std::size_t size, ReliabilityLimit limit) const {
  if (state_ != AssociationState::established) {
    return platform::webrtc::fail(state_ == AssociationState::connecting ? ErrorCode::not_connected : ErrorCode::closed,
                                  fmt::format("The association is {}, so it takes no new message.", to_string(state_)));
  }
  // A new message would queue more chunks on the stream, and send_reset_request holds the request
  // back while one of its streams has any.
  if (resetting(stream_id)) {
    return platform::webrtc::fail(ErrorCode::invalid_input,
                                  fmt::format("Stream {} is being reset, so it takes no new message.", stream_id));
  }
  return data_->check_send(stream_id, size, limit);
}

Result<void> Association::send(std::uint16_t stream_id, std::uint32_t ppid, ByteView message, bool unordered,
                               std::uint64_t now_ms, ReliabilityLimit limit, bool charged,
                               const std::shared_ptr<MessageCustody>& custody) {
  if (auto r = check_send(stream_id, message.size(), limit); !r) {
    // A custody message retired before it reached the queue.
    if (custody && data_ && data_->retired()) custody->abandon();
    return r;
  }
  auto r = data_->send(stream_id, ppid, message, unordered, now_ms, limit, charged, custody);
  // Runs whether or not the message was taken, so packets that are ready leave at once instead of
  // at the next timer.
  drain_data(now_ms);
  return r;
}

Result<void> Association::set_stream_limit(std::uint16_t stream_id, ReliabilityLimit limit) {
  if (!data_ || terminal()) {
    return platform::webrtc::fail(ErrorCode::not_connected, "The association is not up, so it has no streams yet.");
  }
  return data_->set_stream_limit(stream_id, limit);
}

std::optional<std::uint64_t> Association::inflight_queue_age(std::uint16_t stream_id, std::uint64_t now_ms) const {
  // Once a close has begun there is no answer, even though data may still be in flight.
  if (state_ != AssociationState::established || !data_) return std::nullopt;
  return data_->oldest_unacked_admission_age(stream_id, now_ms);
}

std::optional<PendingQueue> Association::pending_queue(std::uint16_t stream_id, std::uint64_t now_ms) const {
  if (state_ != AssociationState::established || !data_) return std::nullopt;
  return data_->pending_queue(stream_id, now_ms);
}

std::vector<Message> Association::take_messages() {
  // Messages saved from before a restart come first, so they are not overtaken by those of the new
  // association.
  std::vector<Message> out = std::exchange(carried_messages_, {});
  if (data_) {
    for (auto& m : data_->take_messages()) out.push_back(std::move(m));
  }
  return out;
}

std::vector<RefusedMessage> Association::take_refused() {
  std::vector<RefusedMessage> out = std::exchange(carried_refused_, {});
  if (data_) {
    for (auto& r : data_->take_refused()) out.push_back(r);
  }
  return out;
}

void Association::shutdown(std::uint64_t now_ms) {
  switch (state_) {
    case AssociationState::established:
      state_ = AssociationState::shutdown_pending;
      // With nothing queued or in flight the SHUTDOWN goes out now; otherwise the state stays
      // pending until the data has been acknowledged.
      progress_shutdown(now_ms);
      return;
    case AssociationState::connecting:
    case AssociationState::closed:
      // Before the association is up there is nothing to close gracefully, so it ends as failed.
      // ended_ keeps a second call after a graceful end from turning closed into failed.
      if (!ended_) abort("The association was closed before it was up.");
      return;
    default: return;  // already closing or ended
  }
}

void Association::abort(const std::string& reason) {
  if (terminal()) return;
  // Without agreed tags there is no peer tag to send an ABORT under, so the association then ends
  // only on our side.
  if (handshake_.established() && handshake_.state() != HandshakeState::closed) {
    // Cut so the ABORT always fits one packet.
    std::size_t n = std::min<std::size_t>(reason.size(), 512);
    Bytes text(reason.begin(), reason.begin() + static_cast<std::ptrdiff_t>(n));
    send_control(AbortChunk{.tag_reflected = false, .causes = {ErrorCause{kCauseUserInitiatedAbort, std::move(text)}}});
  }
  // The ABORT with the reason is queued already; true here would send a second one without it.
  fail(fmt::format("The association was aborted here: {}", reason), false);
}

std::size_t Association::abandon_stream_backlog(std::uint16_t stream_id, std::uint64_t now_ms) {
  if (!data_ || terminal()) return 0;
  std::size_t retired = data_->abandon_stream_backlog(stream_id);
  progress_shutdown(now_ms);  // the backlog may have been all that held it
  // A reset of this stream may have waited for just these queued chunks.
  send_reset_request(now_ms);
  return retired;
}

// True from the call that asks for the reset until the peer's final answer. An "in progress"
// answer does not end it, since the request stays in flight.
bool Association::resetting(std::uint16_t stream_id) const {
  if (std::ranges::find(reset_waiting_, stream_id) != reset_waiting_.end()) return true;
  return reset_in_flight_ && std::ranges::find(reset_in_flight_->streams, stream_id) != reset_in_flight_->streams.end();
}

Result<void> Association::reset_streams(const std::vector<std::uint16_t>& streams, std::uint64_t now_ms) {
  if (state_ != AssociationState::established) {
    return platform::webrtc::fail(ErrorCode::closed,
                                  fmt::format("The association is {}, so it resets no stream.", to_string(state_)));
  }
  if (!handshake_.established()->peer_reconfig) {
    return platform::webrtc::fail(ErrorCode::invalid_input,
                                  "The peer did not offer RE-CONFIG, so streams cannot be reset.");
  }
  if (streams.empty()) return platform::webrtc::fail(ErrorCode::invalid_input, "No stream to reset was named.");
  // All numbers are checked before any is queued, so a refused call leaves no part of its list
  // behind.
  for (std::uint16_t s : streams) {
    if (s >= handshake_.established()->outbound_streams) {
      return platform::webrtc::fail(ErrorCode::invalid_input,
                                    fmt::format("Stream {} is past the {} outbound streams agreed.", s,
                                                handshake_.established()->outbound_streams));
    }
  }
  for (std::uint16_t s : streams) {
    // resetting also sees what this loop has just added, so a list of 3, 3 queues stream 3 once.
    if (!resetting(s)) reset_waiting_.push_back(s);
  }
  send_reset_request(now_ms);
  return {};
}

void Association::send_reset_request(std::uint64_t now_ms) {
  // One request at a time (§5.1.1), and only once every chunk of its
  // streams has a TSN below the Sender's Last Assigned TSN.
  if (reset_in_flight_ || reset_waiting_.empty() || terminal()) return;
  // One stream with chunks still queued holds back the whole batch; drain_data tries again
  // whenever it runs.
  if (std::ranges::any_of(reset_waiting_, [&](std::uint16_t s) { return data_->has_queued(s); })) return;
  // The last assigned TSN is one below the next: with 101 next, it is 100, and the peer performs
  // the reset once it has everything up to 100. Taking the whole waiting list leaves it empty, so
  // streams named while this request is out form the next one.
  reset_in_flight_ = OutgoingResetRequest{.request_sequence = next_request_sequence_,
                                          .response_sequence = peer_request_sequence_ - 1,
                                          .sender_last_tsn = data_->next_tsn() - 1,
                                          .streams = std::exchange(reset_waiting_, {})};
  send_control(ReconfigChunk{{*reset_in_flight_}});
  reset_rto_ms_ = data_->rto_ms();
  reset_deadline_ = now_ms + reset_rto_ms_;
  reset_sent_ms_ = now_ms;
  reset_sent_once_ = true;
}

void Association::on_reconfig(const ReconfigChunk& chunk, std::uint64_t now_ms) {
  for (const auto& p : chunk.parameters) {
    if (const auto* out = std::get_if<OutgoingResetRequest>(&p)) {
      on_reset_request(*out);
    } else if (const auto* in = std::get_if<IncomingResetRequest>(&p)) {
      // Data channels never ask us to reset ours.
      send_control(ReconfigChunk{{ReconfigResponse{.response_sequence = in->request_sequence,
                                                   .result = static_cast<std::uint32_t>(ReconfigResult::denied)}}});
    } else if (const auto* resp = std::get_if<ReconfigResponse>(&p)) {
      on_reset_response(*resp, now_ms);
    } else {
      discard("A RE-CONFIG parameter of a type not read here was skipped.");
    }
  }
}

// Answers the peer's request to reset its outgoing streams, which are our inbound ones. If 500 is
// expected, 499 is a repeat, 500 is new and any other number is refused without changing what is
// expected. Each other outcome is stored in last_peer_result_, so that a repeat can be answered
// alike.
void Association::on_reset_request(const OutgoingResetRequest& request) {
  auto answer = [&](std::uint32_t result) {
    send_control(ReconfigChunk{{ReconfigResponse{.response_sequence = request.request_sequence, .result = result}}});
  };
  constexpr auto in_progress = static_cast<std::uint32_t>(ReconfigResult::in_progress);
  // A request answered "in progress" is asked again either under its own
  // sequence number (its timer ran out) or under the next one (Chromium
  // renumbers it): both are weighed afresh. Any other repeat had its answer
  // lost, and gets it again.
  const bool again = request.request_sequence == peer_request_sequence_ - 1;
  if (again && last_peer_result_ != in_progress) return answer(last_peer_result_);
  if (!again && request.request_sequence != peer_request_sequence_) {
    discard("A stream reset request came out of sequence.");
    return answer(static_cast<std::uint32_t>(ReconfigResult::error_bad_sequence_number));
  }
  // Moves on for every new request, also one that is then denied or put off, which makes its
  // repeat recognisable as one below.
  if (!again) ++peer_request_sequence_;
  std::uint16_t inbound = handshake_.established()->inbound_streams;
  if (std::ranges::any_of(request.streams, [&](std::uint16_t s) { return s >= inbound; })) {
    discard("A stream reset request named a stream past the agreed ones.");
    last_peer_result_ = static_cast<std::uint32_t>(ReconfigResult::denied);
    return answer(last_peer_result_);
  }
  // §5.2.2: performed once every TSN up to the sender's last has arrived;
  // until then "in progress", and the peer asks again.
  if (!tsn_at_or_before(request.sender_last_tsn, data_->cumulative_tsn())) {
    last_peer_result_ = in_progress;
    return answer(last_peer_result_);
  }
  data_->reset_inbound(request.streams);
  // An empty list stands for all streams, so the full set replaces the entries noted before.
  if (request.streams.empty()) {
    reset_by_peer_.clear();
    for (std::uint16_t s = 0; s < inbound; ++s) reset_by_peer_.push_back(s);
  } else {
    reset_by_peer_.insert(reset_by_peer_.end(), request.streams.begin(), request.streams.end());
  }
  last_peer_result_ = static_cast<std::uint32_t>(ReconfigResult::success_performed);
  answer(last_peer_result_);
}

void Association::on_reset_response(const ReconfigResponse& response, std::uint64_t now_ms) {
  // Also drops a second copy of an answer, since the first final one cleared the request.
  if (!reset_in_flight_ || response.response_sequence != reset_in_flight_->request_sequence) {
    return discard("A RE-CONFIG response answered no request of ours.");
  }
  reset_errors();
  // The answer to a request sent once is a round trip as unambiguous as a
  // HEARTBEAT's (Karn's rule allows it): an RTT sample, which brings back
  // an RTO that a cut backed off while only retransmissions were answered,
  // so the close that follows (SHUTDOWN, the next request) is not left
  // waiting out 32 or 60 s for each chunk a lossy path loses.
  if (reset_sent_once_) {
    data_->sample_rtt(now_ms - reset_sent_ms_);
    reset_sent_once_ = false;
  }
  if (response.result == static_cast<std::uint32_t>(ReconfigResult::in_progress)) {
    // Asked again after the RTO the path now has: the peer answered, so
    // the backoff of earlier losses no longer holds.
    reset_rto_ms_ = data_->rto_ms();
    reset_deadline_ = now_ms + reset_rto_ms_;
    return;
  }
  if (response.result == static_cast<std::uint32_t>(ReconfigResult::success_performed) ||
      response.result == static_cast<std::uint32_t>(ReconfigResult::success_nothing_to_do)) {
    // Our outbound streams start over only after the peer has agreed; until then it still expects
    // the old numbering.
    data_->reset_outbound(reset_in_flight_->streams);
    completed_resets_.insert(completed_resets_.end(), reset_in_flight_->streams.begin(),
                             reset_in_flight_->streams.end());
  } else {
    discard(fmt::format("The peer refused to reset streams (result {}).", response.result));
  }
  // A refusal ends the request as well: its streams accept messages again, and they are reset only
  // if asked for anew.
  reset_in_flight_.reset();
  reset_deadline_.reset();
  // Advanced only after a final answer, so retransmissions and requests asked again after "in
  // progress" keep their number.
  ++next_request_sequence_;
  // Sends the streams that were named while this request was in flight.
  send_reset_request(now_ms);
}

}  // namespace platform::webrtc::sctp
