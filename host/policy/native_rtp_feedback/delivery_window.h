// Delivery evidence from transport-wide feedback. The send book matches each
// feedback report to the write it covers and hands the pair (when it was
// written, when it arrived) to the session's DeliveryWindow; at each
// evaluation the RTP controller closes the window with `take_all` and gets
// the rates, spans and counts the rate recovery works from.
//
// Arrival times are the feedback's clock in µs (reference time × 64,000 plus
// the receive deltas); send times are the book's `sent_at` instants. A train
// is a run of packets each sent at most 20 ms after the one before; it counts
// when it holds at least 20 packets over at least 20 ms of sending.
//
//   DeliveryWindow window;
//   book.observe(feedback, arrival, window);     // fills it
//   if (auto evidence = window.take_all(now)) recovery.evaluate(*evidence);
//
// Also here: the probe and transport arithmetic of the send path
// (`ProbeTally::tail_interval` lives with the tally in send_book.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/runtime/clock.h"

namespace tavric_host::native_rtp_feedback {

using platform::runtime::Duration;
using platform::runtime::Instant;

struct ProbeEvidence {
  std::optional<double> capacity_bps;
  double delivered_bps = 0;
  double span_us = 0;
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  double delay_growth_ms = 0;
  double group_span_us = 0;
  std::uint32_t probe_id = 0;
  friend bool operator==(const ProbeEvidence&, const ProbeEvidence&) = default;
};

struct DeliveryEvidence {
  std::optional<double> acked_bps;
  std::optional<ProbeEvidence> probe;
  Instant at{};
  double trains_bps = 0;
  double trains_span_us = 0;
  double delivered_bps = 0;
  double sent_bps = 0;
  double media_delivered_bps = 0;
  double media_sent_bps = 0;
  double delay_growth_ms = 0;
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  bool sparse = false;
  friend bool operator==(const DeliveryEvidence&, const DeliveryEvidence&) = default;
};

// One received report, as the book hands it over.
struct ReceivedReport {
  std::uint16_t seq = 0;
  Instant sent_at{};
  std::int64_t arrival_us = 0;
  std::uint64_t network_bytes = 0;
  bool filler = false;
  std::uint32_t probe_id = 0;
  std::uint32_t probe_rate_bps = 0;
  std::uint64_t ordinal = 0;
};

class DeliveryWindow {
 public:
  static constexpr Duration kTrainGap = std::chrono::milliseconds(20);
  static constexpr std::uint64_t kTrainPackets = 20;
  static constexpr std::size_t kProbePacketLimit = 8192;

  // Once per accepted feedback packet; `newest` is false for a reordered one.
  void feedback(bool newest, std::uint8_t feedback_count);
  void received(const ReceivedReport& report);
  void lost(bool filler, std::uint32_t probe_id, std::uint32_t probe_rate_bps);

  // Closes the window: the evidence of what it collected (none when there is
  // nothing to report). The probe part and the diagnostics count stay.
  std::optional<DeliveryEvidence> take_all(Instant now);

  bool active() const noexcept { return timing_.active; }
  std::uint64_t received_packets() const noexcept { return totals_.received; }
  std::uint64_t lost_packets() const noexcept { return totals_.lost; }

  struct ProbePacket {
    std::uint64_t ordinal = 0;
    std::uint64_t network_bytes = 0;
    std::int64_t arrival_us = 0;
    Instant sent_at{};
  };

  // A run of packets being gathered into a train, and the counted trains' sums.
  struct Train {
    bool open = false;
    std::int64_t first_arrival_us = 0, last_arrival_us = 0;
    double bits = 0;
    std::uint64_t packets = 0;
    Instant first_sent{}, last_sent{};
  };
  struct TrainSums {
    double bits = 0, span_us = 0;
    std::uint64_t packets = 0;
    double stretched_bits = 0, stretched_arrival_span_us = 0;
    std::uint64_t stretched_packets = 0;
    std::uint64_t counted = 0;
    std::optional<double> min_stretch_ms;
    double send_span_us = 0;
  };
  // Adds `packet` to the train in `train`, closing it into `sums` first when
  // the packet was sent before it or more than 20 ms after its last packet.
  static void extend_train(Train& train, TrainSums& sums, Instant sent_at, std::int64_t arrival_us,
                           std::uint64_t bytes);
  static void finish_train(Train& train, TrainSums& sums);

 private:
  struct Timing {
    bool active = false;
    std::uint32_t reports = 0, late_reports = 0;
    std::optional<std::uint8_t> first_feedback, last_feedback;
    std::optional<std::uint16_t> first_seq, last_seq;
    std::optional<Instant> earliest_sent, latest_sent, base_sent, prev_sent;
    std::optional<std::int64_t> earliest_arrival, latest_arrival, base_arrival, prev_arrival;
    std::optional<std::int64_t> min_transit_us, max_transit_us;
    std::uint32_t send_reversals = 0, arrival_reversals = 0;
    std::int64_t max_send_gap_us = 0, max_arrival_gap_us = 0;
  };
  struct Totals {
    std::uint64_t received = 0, lost = 0, received_bytes = 0, media_bytes = 0;
    std::optional<ProbePacket> earliest, latest;
    bool any_report = false;
  };
  struct Probe {
    std::uint32_t id = 0, rate_bps = 0;
    std::uint64_t received = 0, lost = 0;
    std::vector<ProbePacket> packets;
    bool overflow = false;
    std::optional<ProbePacket> first, last;
  };

  void timing_endpoints(const ReceivedReport& report);
  void probe_received(const ReceivedReport& report);
  std::optional<ProbeEvidence> probe_evidence() const;
  std::optional<ProbeEvidence> low_probe_evidence(const std::vector<ProbePacket>& sorted) const;
  void log_timing(const DeliveryEvidence& evidence, Instant now);

  Timing timing_;
  Totals totals_;
  Train train_;
  TrainSums sums_;
  Probe probe_;
  std::uint16_t timing_events_ = 0;
};

// Bits of a probe's group (655,360) at `rate_bps`, at most 300 ms.
Duration probe_group_window(std::uint32_t rate_bps);
// How many of `packets` probe packets may be lost at `loss_ratio` before
// the loss is more than chance (99 %): at least 3 and 2 % + 1.
std::uint64_t probe_loss_threshold(std::uint64_t packets, double loss_ratio);
// IP plus UDP or TCP overhead of the selected candidate pair, from the
// stack's description "(local) <proto> <type> <address> ... <-> <remote>":
// 20 or 40 (IPv6), 8 or 22 (TCP), and 4 more through a relay.
std::uint64_t transport_overhead(std::string_view pair);

// When RTCP was last heard on a native session; written from the RTCP read
// path, read by the controller.
class RtcpHeard {
 public:
  // Keeps the latest instant; an earlier one is ignored.
  void heard(Instant at);
  std::optional<Instant> last() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Instant> last_;
};

}  // namespace tavric_host::native_rtp_feedback
