// The sending half of the data path: the send queue, the flight of chunks
// that have a TSN, the peer's window and the congestion window, T3-rtx with
// its RTO, fast retransmit on the third miss report, and partial
// reliability (abandonment under a ReliabilityLimit, FORWARD-TSN). Packets
// it sends start from a PacketOut, which bundles what the receiving half
// has due (a SACK) ahead of the DATA.
//
//   DataSender s(established, config);
//   s.send({...}, now, out);
//   s.on_sack(sack, now, out, discards);
//   s.on_timer(now, out);
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/webrtc/sctp/congestion.h"
#include "platform/webrtc/sctp/data_path_types.h"
#include "platform/webrtc/sctp/handshake.h"
#include "platform/webrtc/sctp/packet.h"
#include "platform/webrtc/sctp/rto.h"
#include "platform/webrtc/sctp/send_queue.h"

namespace platform::webrtc::sctp {

// Where the sender's packets go.
class PacketOut {
 public:
  virtual ~PacketOut() = default;
  // A packet to the peer, with whatever is due ahead of DATA in it.
  virtual Packet start() = 0;
  virtual void put(Packet packet) = 0;
};

class DataSender {
 public:
  DataSender(const Established& established, const DataPathConfig& config);

  // As DataPath::check_send, send and set_stream_limit.
  Result<void> check_send(std::uint16_t stream_id, std::size_t size, ReliabilityLimit limit) const;
  Result<void> send(const QueuedMessage& m, PacketOut& out);
  Result<void> set_stream_limit(std::uint16_t stream_id, ReliabilityLimit limit);

  void retire_custody();
  bool retired() const { return retired_; }
  std::optional<std::uint64_t> oldest_unacked_admission_age(std::uint16_t stream_id, std::uint64_t now_ms) const;
  void set_abandon_hook(AbandonHook hook, std::size_t head_bytes);
  void observe_abandoned(std::uint16_t stream_id, bool on);

  void on_sack(const SackChunk& sack, std::uint64_t now_ms, PacketOut& out, DiscardLog& discards);
  // T3-rtx and the lifetimes of chunks in flight.
  void on_timer(std::uint64_t now_ms, PacketOut& out);
  std::optional<std::uint64_t> deadline_ms() const;
  // Sends what the windows allow, marked chunks first.
  void transmit(std::uint64_t now_ms, PacketOut& out);
  void sample_rtt(std::uint64_t rtt_ms) { rto_.measure(rtt_ms); }
  bool idle() const { return queue_.empty() && flight_.empty(); }

  SendQueue& queue() { return queue_; }
  const SendQueue& queue() const { return queue_; }
  std::uint32_t next_tsn() const { return next_tsn_; }
  std::uint32_t cumulative_ack() const { return cum_ack_; }
  std::size_t outstanding_chunks() const { return flight_.size(); }
  std::size_t flight_bytes() const { return flight_bytes_; }
  std::size_t peer_rwnd() const { return peer_rwnd_; }
  const Congestion& congestion() const { return congestion_; }
  const RtoEstimator& rto() const { return rto_; }
  std::uint64_t t3_expiries() const { return t3_expiries_; }
  std::uint64_t fast_retransmits() const { return fast_retransmits_; }
  std::uint64_t retransmissions() const { return retransmissions_; }
  std::uint64_t newly_acked() const { return newly_acked_; }
  std::uint64_t abandoned_chunks() const { return abandoned_chunks_; }
  std::uint64_t abandoned_chunks(std::uint16_t stream_id) const;
  std::uint64_t forward_tsns_sent() const { return forward_tsns_sent_; }

 private:
  void on_t3(std::uint64_t now_ms, PacketOut& out);
  // Whether the chunk's limit says give up rather than send it again.
  bool spent(const OutboundChunk& f, std::uint64_t now_ms) const;
  // Abandons every fragment of the message flight_[i] belongs to, queued
  // ones included (a message under way gets an end of its own TSN, never
  // sent, so the next message does not follow on), and tells the abandon
  // hook of a watched one.
  void abandon_message(std::size_t i, std::uint64_t now_ms);
  void count_abandoned(const OutboundChunk& f);
  void expire_lifetimes(std::uint64_t now_ms, PacketOut& out);
  std::optional<std::uint64_t> lifetime_deadline() const;
  // Sends FORWARD-TSN when abandoned chunks lead what the peer acknowledged.
  void send_forward_tsn(PacketOut& out);
  void put_chunk(OutboundChunk& f, Packet& packet, std::uint64_t now_ms);
  // Sends one packet of the earliest marked chunks, whatever the cwnd.
  void send_marked_now(std::uint64_t now_ms, PacketOut& out);

  std::uint16_t outbound_streams_;
  bool peer_forward_tsn_;
  std::size_t mtu_;
  unsigned max_burst_;

  SendQueue queue_;
  std::deque<OutboundChunk> flight_;  // flight_[i] has TSN cum_ack_ + 1 + i
  std::size_t marked_ = 0;
  std::uint32_t next_tsn_;
  std::uint32_t cum_ack_;
  std::size_t flight_bytes_ = 0;
  std::size_t peer_rwnd_;
  Congestion congestion_;
  RtoEstimator rto_;
  std::optional<std::uint32_t> rtt_tsn_;  // the one chunk being timed
  std::uint64_t rtt_sent_ms_ = 0;
  std::optional<std::uint64_t> t3_deadline_;
  bool retired_ = false;

  std::uint64_t t3_expiries_ = 0;
  std::uint64_t fast_retransmits_ = 0;
  std::uint64_t retransmissions_ = 0;
  std::uint64_t newly_acked_ = 0;
  std::uint64_t abandoned_chunks_ = 0;
  std::uint64_t forward_tsns_sent_ = 0;
  std::unordered_map<std::uint16_t, std::uint64_t> abandoned_by_stream_;
  AbandonHook abandon_hook_;
  std::size_t head_bytes_ = 0;
  std::vector<bool> observed_;
  std::uint64_t last_ack_ms_ = 0;      // a chunk first acknowledged
  std::uint64_t flight_since_ms_ = 0;  // the flight last filled from empty
};

}  // namespace platform::webrtc::sctp
