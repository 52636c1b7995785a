// One SCTP association (RFC 9260) without I/O: the handshake, then the data
// path, with what joins them: verification tags on every packet, HEARTBEAT
// on an idle path, the graceful SHUTDOWN exchange, ABORT either way, chunks
// of unknown type by the two high bits of their type, and failure once the
// peer has missed too many retransmissions in a row (§8.1). Like its parts
// it reads no clock: `handle` and `on_timer` take the present instant,
// packets leave through `take_outgoing`, and `on_timer` runs at
// `deadline_ms`. `SctpTransport` runs one over a DTLS transport.
//
//   Association a(config, std::move(signer));
//   a.connect(now);                           // or wait for the peer's INIT
//   for (;;) { send(a.take_outgoing()); ... a.handle(packet, now); ... a.on_timer(now); }
//   a.send(stream, ppid, bytes, /*unordered=*/false, now);
//   for (auto& m : a.take_messages()) deliver(m);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/webrtc/sctp/data_path.h"
#include "platform/webrtc/sctp/handshake.h"

namespace platform::webrtc::sctp {

enum class AssociationState {
  closed,      // not started, or shut down gracefully
  connecting,  // INIT or COOKIE-ECHO sent, or waiting for the peer's INIT
  established,
  shutdown_pending,   // we asked to close; what we queued still goes out first
  shutdown_sent,      // SHUTDOWN sent, waiting for SHUTDOWN-ACK
  shutdown_received,  // the peer asked to close; what we queued still goes out first
  shutdown_ack_sent,  // SHUTDOWN-ACK sent, waiting for SHUTDOWN-COMPLETE
  failed,             // aborted by either side, or the peer stopped answering
};

const char* to_string(AssociationState state) noexcept;

struct AssociationConfig {
  HandshakeConfig handshake{};
  // Ports, RTO bounds and the receive window are taken from `handshake`.
  DataPathConfig data{};
  // RFC 9260 §16. The association fails once its error counter (T3 and T2
  // expiries, unanswered heartbeats, without an acknowledgement between)
  // passes Association.Max.Retrans. The one path is reported inactive past
  // Path.Max.Retrans; packets still take it, there being no other (§6.4).
  unsigned association_max_retrans = 10;
  unsigned path_max_retrans = 5;
  // HB.interval: an idle path is probed this long (plus an RTO) after the
  // last DATA or HEARTBEAT we sent.
  std::uint64_t heartbeat_interval_ms = 30000;
};

// Error causes this side sends (RFC 9260 §3.3.10).
inline constexpr std::uint16_t kCauseUnrecognizedChunk = 6;
inline constexpr std::uint16_t kCauseUserInitiatedAbort = 12;

class Association {
 public:
  Association(AssociationConfig config, CookieSigner signer);

  // The active side sends INIT; without it the association answers the
  // peer's. Both sides may connect at once.
  Result<void> connect(std::uint64_t now_ms);

  void handle(const Packet& packet, std::uint64_t now_ms);
  void on_timer(std::uint64_t now_ms);
  std::optional<std::uint64_t> deadline_ms() const;
  std::vector<Packet> take_outgoing();
  bool has_outgoing() const;

  // Queues a message (see DataPath::send); only while established.
  Result<void> send(std::uint16_t stream_id, std::uint32_t ppid, ByteView message, bool unordered, std::uint64_t now_ms,
                    ReliabilityLimit limit = {}, bool charged = false,
                    const std::shared_ptr<MessageCustody>& custody = nullptr);
  // What send would refuse, queueing nothing.
  Result<void> check_send(std::uint16_t stream_id, std::size_t size, ReliabilityLimit limit) const;
  // See DataPath::set_stream_limit; once up.
  Result<void> set_stream_limit(std::uint16_t stream_id, ReliabilityLimit limit);
  // See DataPath::oldest_unacked_admission_age; none unless established.
  std::optional<std::uint64_t> inflight_queue_age(std::uint16_t stream_id, std::uint64_t now_ms) const;
  // See DataPath::pending_queue; none unless established.
  std::optional<PendingQueue> pending_queue(std::uint16_t stream_id, std::uint64_t now_ms) const;
  // See DataPath::set_abandon_hook and observe_abandoned; kept across a
  // restart. A stream is watched only while established and within the
  // streams agreed.
  void set_abandon_hook(AbandonHook hook, std::size_t head_bytes);
  Result<void> observe_abandoned(std::uint16_t stream_id, bool on);
  // See DataPath::abandon_stream_backlog; 0 before the association is up.
  std::size_t abandon_stream_backlog(std::uint16_t stream_id, std::uint64_t now_ms);
  std::size_t take_released_permits();
  std::vector<Message> take_messages();
  // See DataPath::take_refused.
  std::vector<RefusedMessage> take_refused();

  // Graceful close: what is queued is sent and acknowledged, then SHUTDOWN.
  // Before the association is up it aborts instead.
  void shutdown(std::uint64_t now_ms);
  // Sends ABORT with a User-Initiated Abort cause carrying `reason`.
  void abort(const std::string& reason);

  // Resets our outgoing streams (RFC 6525 §5.1.2), as closing a data
  // channel does: once what is queued on them has its TSNs, an Outgoing SSN
  // Reset Request goes; when the peer performs it their sequence numbers
  // start again at 0. Until then sends on them are refused. Only while
  // established, with a peer that offered RE-CONFIG.
  Result<void> reset_streams(const std::vector<std::uint16_t>& streams, std::uint64_t now_ms);
  // Streams the peer reset towards us, in the order it did (a data channel
  // closed by the peer); empty in a list means every stream.
  std::vector<std::uint16_t> take_reset_streams() { return std::exchange(reset_by_peer_, {}); }
  // Our streams whose reset the peer performed since the last call: with
  // the peer's own reset of them, a closed data channel's id is free again.
  std::vector<std::uint16_t> take_completed_resets() { return std::exchange(completed_resets_, {}); }
  // Either list above has something to take.
  bool reset_news() const { return !reset_by_peer_.empty() || !completed_resets_.empty(); }
  // Our streams whose reset is asked or in flight.
  bool resetting(std::uint16_t stream_id) const;

  AssociationState state() const { return state_; }
  bool terminal() const { return state_ == AssociationState::failed || (state_ == AssociationState::closed && ended_); }
  // Why the association failed (a whole sentence), or empty.
  const std::string& failure() const { return failure_; }
  const std::optional<Established>& established() const { return handshake_.established(); }
  // The data path once established (queries: cwnd, ssthresh, T3 and fast
  // retransmit counts, RTT, bytes queued and in flight).
  const DataPath* data() const { return data_ ? &*data_ : nullptr; }
  unsigned error_count() const { return errors_; }
  bool path_active() const { return errors_ <= config_.path_max_retrans; }
  std::uint64_t heartbeats_sent() const { return heartbeats_sent_; }
  std::uint64_t heartbeats_answered() const { return heartbeats_answered_; }
  // Times the peer restarted the association (RFC 9260 §5.2.4): its new
  // INIT's cookie came back while we were up. Each gives up what we had
  // queued or in flight and starts a fresh data path under the new tags.
  std::uint64_t restarts() const { return handshake_.restarts(); }
  // Packets and chunks ignored here or in the handshake and data path, and
  // the reason for the last one dropped here.
  std::uint64_t discarded() const;
  const std::string& last_discard() const { return last_discard_; }

 private:
  void discard(std::string why);
  void send_control(Chunk chunk, bool reflect_tag = false);
  void become_established(std::uint64_t now_ms);
  void handle_established(const Packet& packet, std::size_t from, std::uint64_t now_ms);
  void on_heartbeat_ack(const HeartbeatChunk& ack, std::uint64_t now_ms);
  void on_shutdown(const ShutdownChunk& shutdown, std::uint64_t now_ms);
  void progress_shutdown(std::uint64_t now_ms);
  void start_t2(std::uint64_t now_ms);
  void count_error(std::uint64_t now_ms, const char* what);
  void reset_errors();
  void fail(std::string why, bool send_abort);
  void close_gracefully();
  void drain_data(std::uint64_t now_ms);
  void schedule_heartbeat();
  void restart(std::uint64_t now_ms);
  void on_reconfig(const ReconfigChunk& chunk, std::uint64_t now_ms);
  void on_reset_request(const OutgoingResetRequest& request);
  void on_reset_response(const ReconfigResponse& response, std::uint64_t now_ms);
  void send_reset_request(std::uint64_t now_ms);

  AssociationConfig config_;
  Handshake handshake_;
  std::optional<DataPath> data_;
  AssociationState state_ = AssociationState::closed;
  bool ended_ = false;  // closed after having been up
  std::string failure_;
  std::vector<Packet> outgoing_;

  unsigned errors_ = 0;
  std::uint64_t acked_seen_ = 0;  // the data path's newly_acked() last read
  std::uint64_t t3_seen_ = 0;     // its t3_expiries() last read

  std::uint64_t last_sent_ms_ = 0;  // DATA or HEARTBEAT
  std::optional<std::uint64_t> heartbeat_due_;
  std::optional<std::uint64_t> heartbeat_answer_due_;  // one heartbeat outstanding
  std::uint64_t heartbeat_nonce_ = 0;
  std::uint64_t heartbeat_sent_ms_ = 0;
  std::uint64_t heartbeats_sent_ = 0;
  std::uint64_t heartbeats_answered_ = 0;

  std::optional<std::uint64_t> t2_deadline_;
  std::uint64_t t2_rto_ms_ = 0;

  // Stream reset, ours: streams waiting to be asked, the request in flight
  // and its timer, and the next request sequence number.
  std::vector<std::uint16_t> reset_waiting_;
  std::optional<OutgoingResetRequest> reset_in_flight_;
  std::optional<std::uint64_t> reset_deadline_;
  std::uint64_t reset_rto_ms_ = 0;
  // When the request in flight was last sent, and whether it was sent only
  // once (its answer is then an RTT sample).
  std::uint64_t reset_sent_ms_ = 0;
  bool reset_sent_once_ = false;
  std::uint32_t next_request_sequence_ = 0;
  // The peer's: the sequence number expected next and the answer to the
  // last one performed, for its retransmission.
  std::uint32_t peer_request_sequence_ = 0;
  std::uint32_t last_peer_result_ = 0;
  std::vector<std::uint16_t> reset_by_peer_;
  std::vector<std::uint16_t> completed_resets_;

  std::uint64_t restarts_seen_ = 0;
  std::uint64_t refused_seen_ = 0;
  std::vector<Message> carried_messages_;        // delivered before a restart
  std::vector<RefusedMessage> carried_refused_;  // refused before a restart
  std::size_t carried_permits_ = 0;

  AbandonHook abandon_hook_;
  std::size_t abandon_head_bytes_ = 0;
  std::set<std::uint16_t> observed_;

  std::uint64_t discarded_ = 0;
  std::string last_discard_;
};

}  // namespace platform::webrtc::sctp
