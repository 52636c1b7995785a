// The data path's send queue: messages cut into chunks that have no TSN
// yet, one list for ordered and one for unordered messages, each message
// whole in the list of its kind so its chunks stay contiguous there. It
// gives out the next chunk (a message under way finishes first, else the
// one admitted first), the outbound streams' sequence numbers, the limits
// streams give their messages, and the byte-semaphore permits of charged
// chunks that left it.
//
//   SendQueue q(streams);
//   q.enqueue({.stream_id = 1, .ppid = 51, .message = bytes, .now_ms = now});
//   while (const OutboundChunk* c = q.next()) flight.push_back(q.pop_next(tsn++));
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/webrtc/sctp/custody.h"
#include "platform/webrtc/sctp/data_path_types.h"
#include "platform/webrtc/sctp/packet.h"

namespace platform::webrtc::sctp {

// One DATA chunk of ours, from its queueing until the cumulative ack
// passes it.
struct OutboundChunk {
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

// A message to queue, checked by the caller.
struct QueuedMessage {
  std::uint16_t stream_id = 0;
  std::uint32_t ppid = 0;
  ByteView message;
  bool unordered = false;
  std::uint64_t now_ms = 0;
  ReliabilityLimit limit;
  bool charged = false;
  std::shared_ptr<MessageCustody> custody;
  std::shared_ptr<const AbandonedMessage> note;
};

class SendQueue {
 public:
  explicit SendQueue(std::uint16_t outbound_streams);

  // Cuts the message by message_geometry into the list of its kind; a
  // message without a limit of its own takes its stream's.
  Result<void> enqueue(const QueuedMessage& m);
  void set_stream_limit(std::uint16_t stream_id, ReliabilityLimit limit);

  // The chunk the next TSN goes to, if any.
  OutboundChunk* next();
  // Takes next() out of the queue under `tsn`.
  OutboundChunk pop_next(std::uint32_t tsn);
  // A message under way was given up: drops its fragments still queued,
  // each shown to `each` first.
  void drop_rest_of_message(bool unordered, const std::function<void(const OutboundChunk&)>& each);
  // Abandons the custody of every queued chunk (ordered list, then unordered).
  void abandon_custody() const;
  // Drops the stream's messages none of whose chunks has been sent yet and
  // answers their bytes; ordered ones give their sequence numbers back.
  std::size_t abandon_stream_backlog(std::uint16_t stream_id);
  void reset_outbound(const std::vector<std::uint16_t>& streams);

  bool empty() const { return ordered_.empty() && unordered_.empty(); }
  bool has_queued(std::uint16_t stream_id) const;
  std::optional<PendingQueue> pending_queue(std::uint16_t stream_id, std::uint64_t now_ms) const;
  std::size_t queued_bytes() const { return queued_bytes_; }
  std::size_t charged_queued_bytes() const;
  std::size_t take_released_permits() { return std::exchange(released_permits_, 0); }
  std::uint64_t retired_backlog_bytes() const { return retired_backlog_bytes_; }

 private:
  // Takes a chunk's bytes off the queue's count and frees its permits.
  void leave(const OutboundChunk& f);

  std::deque<OutboundChunk> ordered_;
  std::deque<OutboundChunk> unordered_;
  std::optional<bool> under_way_unordered_;  // a message partly sent: its list
  std::uint64_t next_message_ = 0;
  std::vector<std::uint16_t> next_ssn_;
  std::vector<ReliabilityLimit> stream_limits_;
  std::size_t queued_bytes_ = 0;
  std::size_t released_permits_ = 0;
  std::uint64_t retired_backlog_bytes_ = 0;
};

}  // namespace platform::webrtc::sctp
