// The ledger's side of a completed physical write.
#include <algorithm>
#include <limits>

#include "host/policy/native_rtp_feedback/send_book.h"
#include "platform/log/log.h"

namespace tavric_host::native_rtp_feedback {
namespace {

// Settles the book's figures once the transport has taken a packet. completed_write replaces the
// SRTP overhead assumed at send time with the measured one, corrects the sums that counted the
// packet at the old size, then updates the header, efficiency, class and credit figures. Without a
// record under that sequence number, only the session-wide figures change. offer_original is
// separate: it fills or empties the armed capture.
constexpr std::string_view kCompletionTarget = "tavric_host::native_rtp_feedback";
constexpr std::uint64_t kLargestSrtpOverhead = 64;  // larger differences are not SRTP's
constexpr double kEfficiencyDecay = 0.99609375;     // 255/256 per write

// `value` moved by `to - from`, saturating at 0 and at the largest value.
std::uint64_t shifted(std::uint64_t value, std::uint64_t from, std::uint64_t to) {
  if (to >= from) {
    const std::uint64_t up = to - from;
    // Compares against the remaining headroom because value + up could wrap. Downwards, moving 3
    // from 1244 to 1238 gives 0, not a huge unsigned number.
    return value > std::numeric_limits<std::uint64_t>::max() - up ? std::numeric_limits<std::uint64_t>::max()
                                                                  : value + up;
  }
  const std::uint64_t down = from - to;
  return value > down ? value - down : 0;
}

}  // namespace

void SendBook::completed_write(Instant now, std::uint16_t twcc_seq, const WriteOutcome& outcome) {
  Sent* rec = record(twcc_seq);
  if (outcome.written >= outcome.rtp_bytes) {
    const std::uint64_t measured = outcome.written - outcome.rtp_bytes;
    if (measured <= kLargestSrtpOverhead && measured != srtp_bytes) {
      TAVRIC_INFO(kCompletionTarget, "native RTP SRTP overhead measured", {"srtp_bytes", measured},
                  {"was", srtp_bytes});
      // Must be computed before srtp_bytes is overwritten, since it rebuilds the size assumed at
      // send: 1200 RTP bytes + 16 + 28 = 1244. If 10 bytes are measured, the packet becomes 1238
      // and each sum below that holds it drops by 6. A record with any other size is left alone.
      const std::uint64_t at_send = outcome.rtp_bytes + srtp_bytes + transport_bytes;
      srtp_bytes = measured;
      if (rec != nullptr && rec->network_bytes == at_send) {
        const std::uint64_t now_bytes = outcome.rtp_bytes + measured + transport_bytes;
        if (rec->filler) filler_written_.bytes = shifted(filler_written_.bytes, at_send, now_bytes);
        if (tally_.probe_id != 0 && rec->probe == tally_.probe_id) {
          tally_.sent_bytes = shifted(tally_.sent_bytes, at_send, now_bytes);
        }
        if (tally_.probe_id != 0 && rec->cost_booked_to == tally_.probe_id) {
          tally_.booked_bytes = shifted(tally_.booked_bytes, at_send, now_bytes);
        }
        rec->network_bytes = now_bytes;
      }
    }
  }
  if (rec != nullptr) rec->payload_bytes = outcome.payload_bytes;
  // Uses srtp_bytes after the update above, so a packet that changed the measurement is already
  // counted at its new size.
  const std::uint64_t network = outcome.rtp_bytes + srtp_bytes + transport_bytes;
  const bool media = outcome.klass == PhysicalClass::Original || outcome.klass == PhysicalClass::Rtx;
  if (media && outcome.payload_bytes > 0) {
    header_bytes = std::max(outcome.rtp_bytes > outcome.payload_bytes ? outcome.rtp_bytes - outcome.payload_bytes : 0,
                            header_floor);
    // Both sums decay by the same factor, so their ratio is an average weighted towards recent
    // writes. Starting from zero, one write of 1200 payload bytes in 1264 stores 949,367.
    efficiency_payload_ = efficiency_payload_ * kEfficiencyDecay + static_cast<double>(outcome.payload_bytes);
    efficiency_network_ = efficiency_network_ * kEfficiencyDecay + static_cast<double>(network);
    if (efficiency_network_ > 0) {
      efficiency_ppm_->store(static_cast<std::uint32_t>(efficiency_payload_ / efficiency_network_ * 1'000'000.0));
    }
  }
  add_class_bytes(outcome.klass, network);
  if (outcome.klass == PhysicalClass::Rtx && credit) credit->charge_rtx(now, network);
}

void SendBook::offer_original(std::uint64_t key, std::uint32_t ssrc, std::uint32_t timestamp,
                              const std::function<CanonicalOriginal()>& copy) {
  if (!capture_ || capture_key_ != key || ssrc != capture_ssrc_ || timestamp != capture_timestamp_) return;
  if (capture_->original) {
    // Resetting also disarms the capture, so further originals with this key stop at the check
    // above until begin_capture arms it again.
    capture_.reset();  // the capture holds one original only
  } else {
    capture_->original = copy();
  }
}

}  // namespace tavric_host::native_rtp_feedback
