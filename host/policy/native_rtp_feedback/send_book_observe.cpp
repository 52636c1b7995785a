// Matching transport-wide feedback against the send book's records.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "host/policy/native_rtp_feedback/send_book.h"
#include "platform/webrtc/rtcp/packet.h"

namespace tavric_host::native_rtp_feedback {
namespace {

using platform::webrtc::rtcp::PacketStatus;
using platform::webrtc::rtcp::TransportFeedback;

// Turns one feedback packet into outcomes for the writes it names. observe has order_check reject
// duplicate, stale or malformed feedback and place its base time on a continuous clock, then walks
// the statuses and gives each usable one to match_report. That removes the matching record and
// updates repair events, the probe tally, the round trip, the counters and the DeliveryWindow. The
// order state in order_ persists between calls, so feedback must be passed in as it arrives.
constexpr std::int64_t kReferenceUnitUs = 64'000;
constexpr std::int64_t kDeltaUnitUs = 250;
// Equals the number of bits in FeedbackOrder::seen, which also keeps the shifts by older_by within
// range.
constexpr unsigned kStaleCounts = 64;

// `value` read as a signed 24-bit number.
std::int32_t signed24(std::int64_t value) {
  // Masking first lets differences wrap: a step from 8,388,607 to -8,388,608 is -16,777,215, whose
  // low 24 bits read as 1.
  const auto v = static_cast<std::uint32_t>(value) & 0xFF'FFFFU;
  return (v & 0x80'0000U) != 0 ? static_cast<std::int32_t>(v) - 0x100'0000 : static_cast<std::int32_t>(v);
}

std::string debug_text(const TransportFeedback& f) {
  std::string out = "TransportFeedback { sender_ssrc: " + std::to_string(f.sender_ssrc) +
                    ", media_ssrc: " + std::to_string(f.media_ssrc) +
                    ", base_sequence: " + std::to_string(f.base_sequence) +
                    ", reference_time: " + std::to_string(f.reference_time) +
                    ", feedback_count: " + std::to_string(f.feedback_count) + ", statuses: [";
  for (std::size_t i = 0; i < f.statuses.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(static_cast<unsigned>(f.statuses[i]));
  }
  out += "], deltas: [";
  for (std::size_t i = 0; i < f.deltas.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(f.deltas[i]);
  }
  return out + "] }";
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4U];
    out += kDigits[b & 0xFU];
  }
  return out;
}

}  // namespace

void SendBook::record_feedback(const TransportFeedback& feedback, Instant arrived_at) {
  const platform::webrtc::rtcp::Packet packet = feedback;
  const auto wire = platform::webrtc::rtcp::marshal_compound(std::span(&packet, 1));
  nlohmann::json data{{"decoded", debug_text(feedback)}, {"marshal_error", nullptr}, {"rtcp_hex", nullptr}};
  if (wire) {
    data["rtcp_hex"] = hex(*wire);
  } else {
    // A packet that cannot be marshalled is still logged, with its decoded text and the error in
    // place of the bytes.
    data["marshal_error"] = wire.error().message;
  }
  replay_->record(arrived_at, "feedback", data);
}

// Rejections return before order_ is touched, so refused feedback only moves a counter and cannot
// disturb how later feedback is judged.
std::optional<SendBook::Accepted> SendBook::order_check(const TransportFeedback& feedback, Instant arrived_at) {
  const std::uint8_t c = feedback.feedback_count;
  const std::int32_t r = signed24(feedback.reference_time);
  Accepted accepted{.newest = true, .base_us = std::int64_t{r} * kReferenceUnitUs};
  unsigned older_by = 0;
  if (order_.has_last) {
    const std::uint8_t l = order_.last_count;
    if (c == l) {
      counters_.feedback_duplicate += 1;
      return std::nullopt;
    }
    const std::int32_t reference_step = signed24(std::int64_t{r} - order_.last_reference);
    // The signed 8-bit difference orders counts across their wrap: 3 after 250 is +9 and therefore
    // newer, while 250 after 3 is -9 and older. A difference of 128 reads as -128, so it falls
    // into the older branch and is stale.
    if (static_cast<std::int8_t>(static_cast<std::uint8_t>(c - l)) > 0) {
      if (reference_step < 0) {
        counters_.feedback_stale += 1;
        return std::nullopt;
      }
    } else {
      accepted.newest = false;
      older_by = static_cast<std::uint8_t>(l - c);
      if (older_by >= kStaleCounts) {
        counters_.feedback_stale += 1;
        return std::nullopt;
      }
      // Bit older_by of seen marks whether that count was already accepted, so a reordered packet
      // is applied once.
      if (((order_.seen >> older_by) & 1U) != 0) {
        counters_.feedback_duplicate += 1;
        return std::nullopt;
      }
    }
    // Adding the signed step to the last unwrapped base keeps arrival times continuous when the
    // 24-bit reference wraps. A reordered packet gets a negative or zero step in the usual case
    // and lands earlier on the same clock.
    accepted.base_us = order_.last_base_us + std::int64_t{reference_step} * kReferenceUnitUs;
  }
  const auto received =
      static_cast<std::size_t>(std::count_if(feedback.statuses.begin(), feedback.statuses.end(), [](PacketStatus s) {
        return s == PacketStatus::small_delta || s == PacketStatus::large_delta;
      }));
  // observe reads one delta for each received status without a bounds check, so this equality must
  // hold before the feedback is accepted.
  if (received != feedback.deltas.size()) {
    counters_.feedback_malformed += 1;
    return std::nullopt;
  }
  counters_.feedback_accepted += 1;
  if (!order_.has_last) {
    order_.seen = 1;
  } else if (accepted.newest) {
    const unsigned step = static_cast<std::uint8_t>(c - order_.last_count);
    // A shift by 64 or more is undefined for a 64-bit value, so such a jump clears the history
    // instead. A step of 2 moves the old newest count to bit 2 and leaves bit 1 clear for the
    // skipped one.
    order_.seen = (step >= 64 ? 0 : order_.seen << step) | 1U;
  } else {
    order_.seen |= std::uint64_t{1} << older_by;
  }
  // Reordered feedback leaves the reference point alone; moving it back would make later packets
  // be compared with an old count.
  if (accepted.newest) {
    order_.has_last = true;
    order_.last_count = c;
    order_.last_reference = r;
    order_.last_base_us = accepted.base_us;
    order_.newest_at = arrived_at;
  }
  return accepted;
}

void SendBook::match_report(std::uint16_t seq, bool received, std::int64_t arrival_us, bool newest, Instant arrived_at,
                            DeliveryWindow& window) {
  const auto it = records_.find(seq);
  if (!newest && it != records_.end() && it->second.sent_at >= order_.newest_at) {
    // A reordered feedback cannot speak for writes made after the newest one.
    counters_.reports_unmatched += 1;
    return;
  }
  if (it == records_.end()) {
    if (received) {
      // A repair reported lost earlier and found now.
      const auto neg = std::find_if(negatives_.begin(), negatives_.end(), [&](const NegativeRepairFeedback& n) {
        return n.transport_seq == seq && arrived_at - n.sent_at <= kRecordLife;
      });
      // Taking the entry out means the correction is sent once. The report still counts as
      // unmatched, because its record went with the earlier loss report.
      if (neg != negatives_.end()) {
        const NegativeRepairFeedback n = *neg;
        negatives_.erase(neg);
        push_repair_event(RepairFeedbackEvent{.observed_at = arrived_at,
                                              .obligation = n.identity.obligation,
                                              .source = n.identity.source,
                                              .attempt = n.identity.attempt,
                                              .osn = n.identity.osn,
                                              .klass = n.identity.klass,
                                              .transport_seq = seq,
                                              .physical_seq = n.physical_seq,
                                              .received = true});
      }
    }
    counters_.reports_unmatched += 1;
    return;
  }
  // Copied because erasing the record invalidates the iterator. Removal also settles each write
  // once: a repeated report for the number finds no record.
  const Sent rec = it->second;
  records_.erase(it);
  if (rec.repair) {
    const RepairIdentity& id = rec.repair->identity;
    push_repair_event(RepairFeedbackEvent{.observed_at = arrived_at,
                                          .obligation = id.obligation,
                                          .source = id.source,
                                          .attempt = id.attempt,
                                          .osn = id.osn,
                                          .klass = id.klass,
                                          .transport_seq = seq,
                                          .physical_seq = rec.repair->physical_seq,
                                          .received = received});
    // Remembers the loss so that a later feedback can still turn it into a received event. When
    // the list is full the loss event has already been pushed, and only that later correction is
    // given up.
    if (!received && negatives_.size() < kNegativeLimit) {
      negatives_.push_back(NegativeRepairFeedback{
          .sent_at = rec.sent_at, .identity = id, .transport_seq = seq, .physical_seq = rec.repair->physical_seq});
    }
  }
  // Coverage means reported, not delivered, so losses count too. It is tallied before the lateness
  // check, so a late report still helps complete the probe.
  if (tally_.probe_id != 0 && rec.probe == tally_.probe_id) {
    tally_.covered_packets += 1;
    tally_.last_covered_sent_at = std::max(tally_.last_covered_sent_at.value_or(rec.sent_at), rec.sent_at);
    tally_.last_covered_at = arrived_at;
  }
  if (received) repair_rtt.sample(arrived_at, rec.sent_at);
  // Late reports stop here, after serving repairs, probe coverage and the round trip, and stay out
  // of the delivery figures and the window. A report exactly 2 seconds after the send is not late.
  if (arrived_at - rec.sent_at > kLateReport) {
    counters_.reports_late += 1;
    return;
  }
  if (received) {
    if (rec.klass == PhysicalClass::Original) delivered_original_payload_ += rec.payload_bytes;
    if (rec.filler) {
      filler_delivered_.packets += 1;
      filler_delivered_.bytes += rec.network_bytes;
    }
    window.received(ReceivedReport{.seq = seq,
                                   .sent_at = rec.sent_at,
                                   .arrival_us = arrival_us,
                                   .network_bytes = rec.network_bytes,
                                   .filler = rec.filler,
                                   .probe_id = rec.probe,
                                   .probe_rate_bps = rec.probe_rate_bps,
                                   .ordinal = rec.ordinal});
  } else {
    if (rec.filler) counters_.lost_filler += 1;
    window.lost(rec.filler, rec.probe, rec.probe_rate_bps);
  }
}

void SendBook::observe(const TransportFeedback& feedback, Instant arrived_at, DeliveryWindow& window) {
  // Runs before the order check, so even refused feedback expires old entries.
  std::erase_if(negatives_, [&](const NegativeRepairFeedback& n) { return arrived_at - n.sent_at > kRecordLife; });
  // Logged before order_check, so the replay also holds the feedback that is refused.
  if (replay_) record_feedback(feedback, arrived_at);
  const std::optional<Accepted> accepted = order_check(feedback, arrived_at);
  if (!accepted) return;
  window.feedback(accepted->newest, feedback.feedback_count);
  std::int64_t arrival_us = accepted->base_us;
  std::size_t delta = 0;
  for (std::size_t i = 0; i < feedback.statuses.size(); ++i) {
    // The cast wraps the 16-bit number: base 65535 with i = 1 gives 0.
    const auto seq = static_cast<std::uint16_t>(feedback.base_sequence + i);
    const PacketStatus status = feedback.statuses[i];
    const bool received = status == PacketStatus::small_delta || status == PacketStatus::large_delta;
    if (!received && status != PacketStatus::not_received) continue;  // reserved
    // Deltas accumulate from one received packet to the next: from base 64,000, deltas 4 and 8
    // give 65,000 and 67,000 µs. Lost and reserved statuses use up no delta, matching the count in
    // order_check.
    if (received) arrival_us += std::int64_t{feedback.deltas[delta++]} * kDeltaUnitUs;
    match_report(seq, received, arrival_us, accepted->newest, arrived_at, window);
  }
}

}  // namespace tavric_host::native_rtp_feedback
