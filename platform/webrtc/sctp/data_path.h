// The data path of an established association (RFC 9260 §6 and §7): user
// messages cut into DATA chunks by `message_geometry`, ordered and unordered
// delivery with reassembly, SACKs built (delayed, with gap blocks and
// duplicate TSNs) and read (cumulative and gap acks, the peer's window),
// T3-rtx with the RTO of §6.3, slow start and congestion avoidance, and fast
// retransmit on the third miss report. Like the handshake it does no I/O and
// reads no clock: each call takes the present instant, packets to send come
// out of `take_outgoing`, and `on_timer` runs at `deadline_ms`.
//
//   DataPath d(*handshake.established(), DataPathConfig{});
//   d.send(stream, ppid, message, /*unordered=*/false, now);
//   for (;;) { send(d.take_outgoing()); ... d.handle(packet, now); ... d.on_timer(now); }
//   for (auto& m : d.take_messages()) deliver(m);
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/webrtc/sctp/custody.h"
#include "platform/webrtc/sctp/geometry.h"
#include "platform/webrtc/sctp/handshake.h"
#include "platform/webrtc/sctp/packet.h"

namespace platform::webrtc::sctp {

struct DataPathConfig {
  std::uint16_t local_port = 5000;
  std::uint16_t remote_port = 5000;
  // RTO.Initial, RTO.Min and RTO.Max of RFC 9260 §16.
  std::uint64_t rto_initial_ms = 1000;
  std::uint64_t rto_min_ms = 1000;
  std::uint64_t rto_max_ms = 60000;
  // The longest a SACK waits for a second DATA packet (§6.2: under 500 ms).
  std::uint64_t sack_delay_ms = 200;
  // The bytes we hold for the peer: what the handshake advertised.
  std::uint32_t receive_window = 1 << 20;
  // The longest message we take: what our a=max-message-size advertised
  // (RFC 8841 §6.2; 0: no limit). A longer one is not reassembled: its
  // fragments are acknowledged and dropped as they come, never held.
  std::size_t max_message_size = 262144;
  std::size_t mtu = kMaxPacketSize;
  // Max.Burst (RFC 9260 §6.1 D, §16): packets one call may send, so an
  // acknowledgement of much at once does not empty a whole window into
  // the path in one burst (0: no limit).
  unsigned max_burst = 4;
};

// Partial reliability (RFC 3758): a message is abandoned, and skipped over
// with FORWARD-TSN, once this many milliseconds have passed since its first
// transmission, or when it would be retransmitted more than this many times.
// Neither: reliable.
struct ReliabilityLimit {
  std::optional<std::uint64_t> lifetime_ms;
  std::optional<unsigned> max_retransmits;
};

// A message given up under its ReliabilityLimit on a stream whose
// abandonments are watched (DataPath::observe_abandoned): its size, its first
// bytes, how long the peer had acknowledged nothing new of ours then
// (counted from the last new acknowledgement, or from when our flight last
// filled from empty, whichever is later), and how long it had lived since
// its first transmission.
struct AbandonedMessage {
  std::uint16_t stream_id = 0;
  std::size_t size = 0;
  Bytes head;
  std::uint64_t silence_ms = 0;
  std::uint64_t life_ms = 0;
  std::uint64_t at_ms = 0;
};
// Called under the association's lock: must not block nor call back into
// the transport.
using AbandonHook = std::function<void(const AbandonedMessage&)>;

struct Message {
  std::uint16_t stream_id = 0;
  std::uint32_t ppid = 0;
  bool unordered = false;
  Bytes data;

  friend bool operator==(const Message&, const Message&) = default;
};

// A message dropped for passing max_message_size, as its stream saw it:
// `bytes` is how much of it had come when it was dropped (past the limit;
// what comes of it later is dropped on arrival and told no more).
struct RefusedMessage {
  std::uint16_t stream_id = 0;
  std::uint32_t ppid = 0;
  bool unordered = false;
  std::size_t bytes = 0;

  friend bool operator==(const RefusedMessage&, const RefusedMessage&) = default;
};

// A stream's part of the send queue: what has no TSN yet.
struct PendingQueue {
  std::size_t messages = 0;
  std::size_t bytes = 0;
  std::uint64_t oldest_age_ms = 0;
  friend bool operator==(const PendingQueue&, const PendingQueue&) = default;
};

class DataPath {
 public:
  DataPath(const Established& established, DataPathConfig config = {});

  // Queues one message of 1 to kMaxAtomicMessage bytes on an outbound stream
  // and sends what the windows allow. Other sizes or streams, or a limit the
  // peer cannot honour (it did not offer FORWARD-TSN), are
  // ErrorCode::invalid_input and queue nothing.
  // `charged`: the message holds permits of the carrier's byte semaphore,
  // given back through take_released_permits as its chunks leave the queue;
  // its chunks are stamped admitted at `now_ms`. A message without a limit
  // of its own takes its stream's (set_stream_limit). With `custody`, chunk
  // i carries fragment i of it; once the queue is retired such a message is
  // abandoned and refused (ErrorCode::closed).
  Result<void> send(std::uint16_t stream_id, std::uint32_t ppid, ByteView message, bool unordered, std::uint64_t now_ms,
                    ReliabilityLimit limit = {}, bool charged = false,
                    const std::shared_ptr<MessageCustody>& custody = nullptr);
  // Checks what send would, queueing nothing.
  Result<void> check_send(std::uint16_t stream_id, std::size_t size, ReliabilityLimit limit) const;
  // The limit of the stream's messages that bring none (a data channel's
  // packet lifetime or retransmit count); refused as send refuses limits.
  Result<void> set_stream_limit(std::uint16_t stream_id, ReliabilityLimit limit);

  // The association is closing: the queue takes no more custody messages,
  // and every custody message still queued (ordered list, then unordered),
  // then in flight, is abandoned once.
  void retire_custody();
  bool retired() const { return retired_; }
  // How long the oldest admitted chunk of the stream still in flight
  // (neither acknowledged nor abandoned) has waited since its admission.
  std::optional<std::uint64_t> oldest_unacked_admission_age(std::uint16_t stream_id, std::uint64_t now_ms) const;
  // The stream's chunks still waiting for a TSN (a message under way keeps
  // its unsent tail here): how many messages they belong to, their bytes,
  // and how long the oldest has waited since its message was queued. None
  // when the stream has nothing queued.
  std::optional<PendingQueue> pending_queue(std::uint16_t stream_id, std::uint64_t now_ms) const;
  // Chunks of the stream given up under their ReliabilityLimit.
  std::uint64_t abandoned_chunks(std::uint16_t stream_id) const;
  // Each message of a watched stream given up under its limit goes to the
  // hook with its first `head_bytes` bytes. Only messages sent while their
  // stream is watched keep a copy of their head, so watching costs nothing
  // on the other streams.
  void set_abandon_hook(AbandonHook hook, std::size_t head_bytes);
  void observe_abandoned(std::uint16_t stream_id, bool on);

  // Drops the stream's messages none of whose chunks has been sent yet (a
  // message under way finishes) and answers their bytes. Ordered ones give
  // their sequence numbers back, being the stream's last.
  std::size_t abandon_stream_backlog(std::uint16_t stream_id);
  // The bytes of charged chunks that left the queue (sent, or dropped)
  // since the last call.
  std::size_t take_released_permits() { return std::exchange(released_permits_, 0); }
  // The bytes of charged chunks still queued.
  std::size_t charged_queued_bytes() const;

  // Reads the DATA and SACK chunks of a packet under our tag; other chunks
  // are the rest of the association's.
  void handle(const Packet& packet, std::uint64_t now_ms);
  void on_timer(std::uint64_t now_ms);
  std::optional<std::uint64_t> deadline_ms() const;

  std::vector<Packet> take_outgoing();
  // Whole messages, ordered ones in stream sequence.
  std::vector<Message> take_messages();
  // Messages dropped for passing max_message_size since the last call, one
  // entry each, in the order they were dropped; none of them is among
  // take_messages().
  std::vector<RefusedMessage> take_refused();

  // The cumulative TSN ack of a SHUTDOWN (RFC 9260 §9.2): read as a SACK
  // without gap blocks that leaves the peer's window as it was.
  void acknowledge_through(std::uint32_t cumulative_tsn_ack, std::uint64_t now_ms);
  // An RTT measured outside DATA (a HEARTBEAT-ACK), for the RTO.
  void sample_rtt(std::uint64_t rtt_ms) { measure_rtt(rtt_ms); }
  // Nothing queued and nothing outstanding.
  bool idle() const { return ordered_.empty() && unordered_.empty() && flight_.empty(); }
  // A SACK goes in the next packet, or alone in the next `take_outgoing`.
  void sack_now(std::uint64_t now_ms);

  // Stream reset (RFC 6525): whether a stream still has chunks without a
  // TSN, the TSN the next chunk gets, and sequence numbers starting again
  // at 0 on the given streams (every stream when empty).
  bool has_queued(std::uint16_t stream_id) const;
  std::uint32_t next_tsn() const { return next_tsn_; }
  void reset_outbound(const std::vector<std::uint16_t>& streams);
  void reset_inbound(const std::vector<std::uint16_t>& streams);

  // Sender.
  std::uint32_t cumulative_ack() const { return cum_ack_; }  // the last TSN the peer has all up to
  std::size_t outstanding_chunks() const { return flight_.size(); }
  std::size_t flight_bytes() const { return flight_bytes_; }
  std::size_t queued_bytes() const { return queued_bytes_; }
  std::size_t peer_rwnd() const { return peer_rwnd_; }
  std::size_t cwnd() const { return cwnd_; }
  std::size_t ssthresh() const { return ssthresh_; }
  std::uint64_t rto_ms() const { return rto_ms_; }
  std::optional<double> srtt_ms() const { return srtt_; }
  std::uint64_t t3_expiries() const { return t3_expiries_; }
  std::uint64_t fast_retransmits() const { return fast_retransmits_; }  // chunks
  std::uint64_t retransmissions() const { return retransmissions_; }    // chunks, by any cause
  // Chunks the peer acknowledged for the first time, cumulatively or by a
  // gap block: what shows the peer reachable.
  std::uint64_t newly_acked() const { return newly_acked_; }
  // Chunks given up under their ReliabilityLimit, sent or not, and the
  // FORWARD-TSN chunks sent for them.
  std::uint64_t abandoned_chunks() const { return abandoned_chunks_; }
  // Bytes of queued messages a stream's backlog retirement dropped.
  std::uint64_t retired_backlog_bytes() const { return retired_backlog_bytes_; }
  std::uint64_t forward_tsns_sent() const { return forward_tsns_sent_; }
  // Receiver.
  std::uint32_t cumulative_tsn() const { return static_cast<std::uint32_t>(cum_tsn_); }
  std::size_t held_bytes() const { return held_bytes_; }
  // Where the receiver stands, for a stalled association's report: TSNs
  // received past a hole, fragments not yet a whole message, whole ordered
  // messages waiting for an earlier one, and the DATA and FORWARD-TSN chunks
  // taken in so far.
  std::size_t tsns_past_hole() const { return above_.size(); }
  std::size_t fragments_held() const { return parts_.size(); }
  std::size_t ordered_waiting() const;
  std::uint64_t data_chunks_received() const { return data_chunks_received_; }
  std::uint64_t forward_tsns_received() const { return forward_tsns_received_; }
  // Runs of fragments given up because the rest of their message was skipped.
  std::uint64_t orphans_dropped() const { return orphans_dropped_; }
  // Messages dropped for passing max_message_size.
  std::uint64_t oversized_messages() const { return oversized_messages_; }
  // Chunks ignored (wrong tag, a SACK of TSNs never sent, a TSN past what a
  // SACK could report, no room), and the reason for the last one.
  std::uint64_t discarded() const { return discarded_; }
  const std::string& last_discard() const { return last_discard_; }

 private:
  struct InFlight {
    DataChunk chunk;
    ReliabilityLimit limit;
    std::uint64_t first_sent_ms = 0;
    std::uint64_t sent_ms = 0;
    unsigned transmissions = 0;
    unsigned misses = 0;
    bool acked = false;       // by a gap block; kept until the cumulative ack passes it
    bool retransmit = false;  // marked, out of the flight until sent again
    bool fast_retransmitted = false;
    bool abandoned = false;                    // counted as acked; skipped by FORWARD-TSN
    bool charged = false;                      // its bytes hold byte-semaphore permits while queued
    std::optional<std::uint64_t> admitted_ms;  // charged messages: when admitted
    std::uint64_t queued_ms = 0;               // when its message was queued
    std::uint64_t message = 0;                 // admission order, across both lists
    // Watched streams: the message's size and head, shared by its fragments.
    std::shared_ptr<const AbandonedMessage> note;
  };
  struct Inbound {
    std::uint16_t next_ssn = 0;
    std::unordered_map<std::uint16_t, Message> waiting;
    // Sequence numbers of dropped oversized messages, passed over in order.
    std::set<std::uint16_t> skipped;
  };
  // The TSNs an oversized message's dropped fragments span so far, so the
  // rest of its fragments is dropped on arrival too.
  struct Refused {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint16_t stream_id = 0;
    std::uint16_t ssn = 0;
    bool unordered = false;
    bool began = false;  // its first fragment is among them
    bool ended = false;  // its last fragment is among them
  };

  void discard(std::string why);
  void on_data(const DataChunk& chunk);
  void try_assemble(std::uint64_t tsn);
  void deliver_in_order(Inbound& in);
  // Drops the run of held fragments around `tsn` when its message has
  // passed max_message_size; whether it did.
  bool refuse_oversized(std::uint64_t tsn);
  // Whether the chunk is a further fragment of a refused message (then
  // taken into its span).
  bool continues_refused(const DataChunk& chunk, std::uint64_t tsn);
  void prune_refused();
  void drop_orphans();
  void on_sack(const SackChunk& sack, std::uint64_t now_ms);
  void on_t3(std::uint64_t now_ms);
  void on_forward_tsn(const ForwardTsnChunk& chunk);
  // Whether the chunk's limit says give up rather than send it again.
  bool spent(const InFlight& f, std::uint64_t now_ms) const;
  // Abandons every fragment of the message flight_[i] belongs to, queued
  // ones included (a message under way gets an end of its own TSN, never
  // sent, so the next message does not follow on), and tells the abandon
  // hook of a watched one.
  void abandon_message(std::size_t i, std::uint64_t now_ms);
  void expire_lifetimes(std::uint64_t now_ms);
  std::optional<std::uint64_t> lifetime_deadline() const;
  // Sends FORWARD-TSN when abandoned chunks lead what the peer acknowledged.
  void send_forward_tsn();
  void measure_rtt(std::uint64_t rtt_ms);
  void enter_loss(bool timeout);
  void put_chunk(InFlight& f, Packet& packet, std::uint64_t now_ms);
  SackChunk build_sack();
  Packet new_packet();
  // Sends one packet of the earliest marked chunks, whatever the cwnd.
  void send_marked_now(std::uint64_t now_ms);
  void transmit(std::uint64_t now_ms);
  std::uint64_t unwrap(std::uint32_t tsn) const;

  // The list the next new chunk comes from: a message under way finishes
  // first, else the one admitted first.
  std::deque<InFlight>* next_queue();
  void count_abandoned(const InFlight& f);

  Established est_;
  DataPathConfig config_;

  // Sender.
  // TSN not yet given, never sent; a message goes whole to the list of its
  // kind, so its chunks stay contiguous there.
  std::deque<InFlight> ordered_;
  std::deque<InFlight> unordered_;
  std::uint64_t next_message_ = 0;
  std::vector<ReliabilityLimit> stream_limits_;
  std::unordered_map<std::uint16_t, std::uint64_t> abandoned_by_stream_;
  std::size_t queued_bytes_ = 0;
  std::deque<InFlight> flight_;  // flight_[i] has TSN cum_ack_ + 1 + i
  std::size_t marked_ = 0;
  std::uint32_t next_tsn_ = 0;
  std::uint32_t cum_ack_ = 0;
  std::vector<std::uint16_t> next_ssn_;
  std::size_t flight_bytes_ = 0;
  std::size_t peer_rwnd_ = 0;
  std::size_t cwnd_ = 0;
  std::size_t ssthresh_ = 0;
  std::size_t partial_bytes_acked_ = 0;
  bool fast_recovery_ = false;
  bool retired_ = false;
  std::optional<bool> under_way_unordered_;  // a message partly sent: its list
  std::uint32_t fast_recovery_exit_ = 0;
  std::uint64_t rto_ms_ = 0;
  std::optional<double> srtt_;
  double rttvar_ = 0;
  std::optional<std::uint32_t> rtt_tsn_;  // the one chunk being timed
  std::uint64_t rtt_sent_ms_ = 0;
  std::optional<std::uint64_t> t3_deadline_;
  std::uint64_t t3_expiries_ = 0;
  std::uint64_t fast_retransmits_ = 0;
  std::uint64_t retransmissions_ = 0;
  std::uint64_t newly_acked_ = 0;
  std::uint64_t abandoned_chunks_ = 0;
  std::uint64_t retired_backlog_bytes_ = 0;
  std::size_t released_permits_ = 0;
  std::uint64_t forward_tsns_sent_ = 0;
  AbandonHook abandon_hook_;
  std::size_t head_bytes_ = 0;
  std::vector<bool> observed_;
  std::uint64_t last_ack_ms_ = 0;      // a chunk first acknowledged
  std::uint64_t flight_since_ms_ = 0;  // the flight last filled from empty

  // Receiver; TSNs unwrapped to 64 bits so ordered containers stay ordered.
  std::uint64_t cum_tsn_ = 0;
  std::set<std::uint64_t> above_;             // received past the cumulative TSN
  std::map<std::uint64_t, DataChunk> parts_;  // received, not yet a whole message
  std::vector<Inbound> inbound_;
  std::vector<Message> delivered_;
  std::size_t held_bytes_ = 0;
  std::uint64_t orphans_dropped_ = 0;
  std::vector<Refused> refused_;
  std::vector<RefusedMessage> refused_told_;  // not yet taken
  std::uint64_t oversized_messages_ = 0;
  std::uint64_t data_chunks_received_ = 0;
  std::uint64_t forward_tsns_received_ = 0;
  std::vector<std::uint32_t> duplicates_;
  unsigned unacked_packets_ = 0;
  bool sack_due_ = false;
  std::optional<std::uint64_t> sack_deadline_;

  std::vector<Packet> outgoing_;
  std::uint64_t discarded_ = 0;
  std::string last_discard_;
};

}  // namespace platform::webrtc::sctp
