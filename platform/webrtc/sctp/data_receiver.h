// The receiving half of the data path: the TSNs taken in (unwrapped to 64
// bits, so ordered containers stay ordered), fragments reassembled into
// messages, ordered delivery per stream, messages refused past
// max_message_size, FORWARD-TSN, and the SACK that reports it all, with
// when it is due (every second packet with DATA, at once on a gap, a
// duplicate or the I bit, else after the SACK delay).
//
//   DataReceiver r(established, config);
//   auto mark = r.mark();
//   r.on_data(chunk, discards);
//   r.end_data_packet(mark, chunk.immediate, now);
//   if (r.sack_due()) packet.chunks.emplace_back(r.build_sack());
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/webrtc/sctp/data_path_types.h"
#include "platform/webrtc/sctp/handshake.h"
#include "platform/webrtc/sctp/packet.h"

namespace platform::webrtc::sctp {

class DataReceiver {
 public:
  DataReceiver(const Established& established, const DataPathConfig& config);

  // What a packet's DATA is measured against when it ends: whether a gap
  // was open and how many duplicates were waiting before it.
  struct Mark {
    bool had_gap = false;
    std::size_t duplicates = 0;
  };
  Mark mark() const { return {.had_gap = !above_.empty(), .duplicates = duplicates_.size()}; }
  void on_data(const DataChunk& chunk, DiscardLog& discards);
  void on_forward_tsn(const ForwardTsnChunk& chunk, DiscardLog& discards);
  // A packet with DATA was read: makes the SACK due or starts its delay.
  void end_data_packet(const Mark& before, bool immediate, std::uint64_t now_ms);

  // The SACK delay ran out.
  void on_timer(std::uint64_t now_ms);
  std::optional<std::uint64_t> deadline_ms() const { return sack_deadline_; }
  bool sack_due() const { return sack_due_; }
  void ask_sack() { sack_due_ = true; }
  // The SACK of what has come, which ends what was due.
  SackChunk build_sack();

  void reset_inbound(const std::vector<std::uint16_t>& streams);
  std::vector<Message> take_messages();
  std::vector<RefusedMessage> take_refused() { return std::exchange(refused_told_, {}); }

  std::uint32_t cumulative_tsn() const { return static_cast<std::uint32_t>(cum_tsn_); }
  std::size_t held_bytes() const { return held_bytes_; }
  std::size_t tsns_past_hole() const { return above_.size(); }
  std::size_t fragments_held() const { return parts_.size(); }
  std::size_t ordered_waiting() const;
  std::uint64_t data_chunks_received() const { return data_chunks_received_; }
  std::uint64_t forward_tsns_received() const { return forward_tsns_received_; }
  std::uint64_t orphans_dropped() const { return orphans_dropped_; }
  std::uint64_t oversized_messages() const { return oversized_messages_; }

 private:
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

  // The held fragments around `tsn` that belong to its message (one stream,
  // consecutive TSNs); whole when they run from its first fragment to its last.
  struct FragmentRun {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool whole = false;
  };
  FragmentRun fragments_around(std::uint64_t tsn) const;
  void try_assemble(std::uint64_t tsn, DiscardLog& discards);
  void deliver_in_order(Inbound& in);
  // Drops the run of held fragments around `tsn` when its message has
  // passed max_message_size; whether it did.
  bool refuse_oversized(std::uint64_t tsn, DiscardLog& discards);
  // Whether the chunk is a further fragment of a refused message (then
  // taken into its span).
  bool continues_refused(const DataChunk& chunk, std::uint64_t tsn);
  void prune_refused();
  void drop_orphans();
  std::uint64_t unwrap(std::uint32_t tsn) const;

  std::size_t mtu_;
  std::uint32_t receive_window_;
  std::size_t max_message_size_;
  std::uint64_t sack_delay_ms_;

  std::uint64_t cum_tsn_;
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
};

}  // namespace platform::webrtc::sctp
