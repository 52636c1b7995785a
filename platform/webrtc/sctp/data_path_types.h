// The values the data path's parts share: its configuration, the reliability
// limit of a message, what a message abandoned or refused reports, a
// stream's queue as a report sees it, and the record of ignored chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/webrtc/sctp/geometry.h"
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

// Chunks ignored (wrong tag, a SACK of TSNs never sent, a TSN past what a
// SACK could report, no room), and the reason for the last one; the sender
// and the receiver both note theirs here.
struct DiscardLog {
  std::uint64_t count = 0;
  std::string last;

  void note(std::string why) {
    ++count;
    last = std::move(why);
  }
};

}  // namespace platform::webrtc::sctp
