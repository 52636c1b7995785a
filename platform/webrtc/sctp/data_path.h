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
//
// It composes its two halves, each with its own state: the DataSender (the
// send queue, the flight, the windows, T3-rtx and the RTO, abandonment) and
// the DataReceiver (TSNs taken in, reassembly, ordered delivery, FORWARD-TSN
// read, the SACK and when it is due). What they share is the packet a SACK
// rides in ahead of DATA, and the record of chunks ignored.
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
#include "platform/webrtc/sctp/data_path_types.h"
#include "platform/webrtc/sctp/data_receiver.h"
#include "platform/webrtc/sctp/data_sender.h"
#include "platform/webrtc/sctp/geometry.h"
#include "platform/webrtc/sctp/handshake.h"
#include "platform/webrtc/sctp/packet.h"

namespace platform::webrtc::sctp {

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
  bool retired() const { return sender_.retired(); }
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
  std::size_t take_released_permits() { return sender_.queue().take_released_permits(); }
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
  void sample_rtt(std::uint64_t rtt_ms) { sender_.sample_rtt(rtt_ms); }
  // Nothing queued and nothing outstanding.
  bool idle() const { return sender_.idle(); }
  // A SACK goes in the next packet, or alone in the next `take_outgoing`.
  void sack_now(std::uint64_t now_ms);

  // Stream reset (RFC 6525): whether a stream still has chunks without a
  // TSN, the TSN the next chunk gets, and sequence numbers starting again
  // at 0 on the given streams (every stream when empty).
  bool has_queued(std::uint16_t stream_id) const;
  std::uint32_t next_tsn() const { return sender_.next_tsn(); }
  void reset_outbound(const std::vector<std::uint16_t>& streams);
  void reset_inbound(const std::vector<std::uint16_t>& streams);

  // Sender.
  std::uint32_t cumulative_ack() const { return sender_.cumulative_ack(); }  // the last TSN the peer has all up to
  std::size_t outstanding_chunks() const { return sender_.outstanding_chunks(); }
  std::size_t flight_bytes() const { return sender_.flight_bytes(); }
  std::size_t queued_bytes() const { return sender_.queue().queued_bytes(); }
  std::size_t peer_rwnd() const { return sender_.peer_rwnd(); }
  std::size_t cwnd() const { return sender_.congestion().cwnd(); }
  std::size_t ssthresh() const { return sender_.congestion().ssthresh(); }
  std::uint64_t rto_ms() const { return sender_.rto().rto_ms(); }
  std::optional<double> srtt_ms() const { return sender_.rto().srtt_ms(); }
  std::uint64_t t3_expiries() const { return sender_.t3_expiries(); }
  std::uint64_t fast_retransmits() const { return sender_.fast_retransmits(); }  // chunks
  std::uint64_t retransmissions() const { return sender_.retransmissions(); }    // chunks, by any cause
  // Chunks the peer acknowledged for the first time, cumulatively or by a
  // gap block: what shows the peer reachable.
  std::uint64_t newly_acked() const { return sender_.newly_acked(); }
  // Chunks given up under their ReliabilityLimit, sent or not, and the
  // FORWARD-TSN chunks sent for them.
  std::uint64_t abandoned_chunks() const { return sender_.abandoned_chunks(); }
  // Bytes of queued messages a stream's backlog retirement dropped.
  std::uint64_t retired_backlog_bytes() const { return sender_.queue().retired_backlog_bytes(); }
  std::uint64_t forward_tsns_sent() const { return sender_.forward_tsns_sent(); }
  // Receiver.
  std::uint32_t cumulative_tsn() const { return receiver_.cumulative_tsn(); }
  std::size_t held_bytes() const { return receiver_.held_bytes(); }
  // Where the receiver stands, for a stalled association's report: TSNs
  // received past a hole, fragments not yet a whole message, whole ordered
  // messages waiting for an earlier one, and the DATA and FORWARD-TSN chunks
  // taken in so far.
  std::size_t tsns_past_hole() const { return receiver_.tsns_past_hole(); }
  std::size_t fragments_held() const { return receiver_.fragments_held(); }
  std::size_t ordered_waiting() const { return receiver_.ordered_waiting(); }
  std::uint64_t data_chunks_received() const { return receiver_.data_chunks_received(); }
  std::uint64_t forward_tsns_received() const { return receiver_.forward_tsns_received(); }
  // Runs of fragments given up because the rest of their message was skipped.
  std::uint64_t orphans_dropped() const { return receiver_.orphans_dropped(); }
  // Messages dropped for passing max_message_size.
  std::uint64_t oversized_messages() const { return receiver_.oversized_messages(); }
  // Chunks ignored (wrong tag, a SACK of TSNs never sent, a TSN past what a
  // SACK could report, no room), and the reason for the last one.
  std::uint64_t discarded() const { return discards_.count; }
  const std::string& last_discard() const { return discards_.last; }

 private:
  // Where the sender's packets go in this call: after our outgoing ones,
  // each led by the receiver's SACK when one is due.
  class Outbox;

  Established est_;
  DataPathConfig config_;
  DataSender sender_;
  DataReceiver receiver_;
  std::vector<Packet> outgoing_;
  DiscardLog discards_;
};

}  // namespace platform::webrtc::sctp
