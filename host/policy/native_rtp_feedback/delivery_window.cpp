#include "host/policy/native_rtp_feedback/delivery_window.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "host/policy/native_rtp_feedback/switches.h"
#include "platform/log/log.h"

namespace tavric_host::native_rtp_feedback {
namespace {

constexpr std::string_view kWindowTarget = "tavric_host::native_rtp_feedback";
constexpr double kMinTrainSpanUs = 20'000;
constexpr double kMinWindowSpanUs = 100'000;
constexpr double kStretchUs = 15'000;
constexpr double kGrowthMs = 15;
constexpr std::uint64_t kMinPackets = 20;
constexpr std::uint32_t kLowProbeRate = 1'000'000;
constexpr std::uint16_t kTimingEventLimit = 512;

double us_of(Duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
std::int64_t whole_us(Duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

bool sent_before(const DeliveryWindow::ProbePacket& a, const DeliveryWindow::ProbePacket& b) {
  return a.sent_at != b.sent_at ? a.sent_at < b.sent_at : a.ordinal < b.ordinal;
}

}  // namespace

void DeliveryWindow::feedback(bool newest, std::uint8_t feedback_count) {
  if (!timing_.active) {
    if (!feedback_timing_diag()) return;
    timing_ = Timing{};
    timing_.active = true;
    timing_.reports = 1;
  } else if (timing_.reports != std::numeric_limits<std::uint32_t>::max()) {
    timing_.reports += 1;
  }
  if (!newest && timing_.late_reports != std::numeric_limits<std::uint32_t>::max()) timing_.late_reports += 1;
  if (!timing_.first_feedback) timing_.first_feedback = feedback_count;
  timing_.last_feedback = feedback_count;
}

void DeliveryWindow::timing_endpoints(const ReceivedReport& r) {
  Timing& t = timing_;
  if (!t.base_sent) {
    t.base_sent = r.sent_at;
    t.base_arrival = r.arrival_us;
  }
  const std::int64_t transit = (r.arrival_us - *t.base_arrival) - whole_us(r.sent_at - *t.base_sent);
  t.min_transit_us = std::min(t.min_transit_us.value_or(transit), transit);
  t.max_transit_us = std::max(t.max_transit_us.value_or(transit), transit);
  if (!t.first_seq) t.first_seq = r.seq;
  t.last_seq = r.seq;
  t.earliest_sent = std::min(t.earliest_sent.value_or(r.sent_at), r.sent_at);
  t.latest_sent = std::max(t.latest_sent.value_or(r.sent_at), r.sent_at);
  t.earliest_arrival = std::min(t.earliest_arrival.value_or(r.arrival_us), r.arrival_us);
  t.latest_arrival = std::max(t.latest_arrival.value_or(r.arrival_us), r.arrival_us);
  if (t.prev_sent) {
    if (r.sent_at < *t.prev_sent) {
      if (t.send_reversals != std::numeric_limits<std::uint32_t>::max()) t.send_reversals += 1;
    } else {
      t.max_send_gap_us = std::max(t.max_send_gap_us, whole_us(r.sent_at - *t.prev_sent));
    }
    if (r.arrival_us < *t.prev_arrival) {
      if (t.arrival_reversals != std::numeric_limits<std::uint32_t>::max()) t.arrival_reversals += 1;
    } else {
      t.max_arrival_gap_us = std::max(t.max_arrival_gap_us, r.arrival_us - *t.prev_arrival);
    }
  }
  t.prev_sent = r.sent_at;
  t.prev_arrival = r.arrival_us;
}

void DeliveryWindow::extend_train(Train& train, TrainSums& sums, Instant sent_at, std::int64_t arrival_us,
                                  std::uint64_t bytes) {
  if (train.open && (sent_at < train.last_sent || sent_at - train.last_sent > kTrainGap)) finish_train(train, sums);
  if (!train.open) {
    train = Train{.open = true,
                  .first_arrival_us = arrival_us,
                  .last_arrival_us = arrival_us,
                  .bits = 0,
                  .packets = 1,
                  .first_sent = sent_at,
                  .last_sent = sent_at};
    return;
  }
  train.last_sent = sent_at;
  train.last_arrival_us = arrival_us;
  train.bits += static_cast<double>(bytes) * 8;
  train.packets += 1;
}

void DeliveryWindow::finish_train(Train& train, TrainSums& sums) {
  if (!train.open) return;
  const std::int64_t arrival_span = train.last_arrival_us - train.first_arrival_us;
  const Duration send_span = train.last_sent - train.first_sent;
  if (train.packets >= kTrainPackets && arrival_span >= 0 && send_span >= kTrainGap) {
    const double send_us = us_of(send_span);
    const auto arrival_us = static_cast<double>(arrival_span);
    sums.bits += train.bits;
    sums.span_us += std::max(send_us, arrival_us);
    sums.send_span_us += send_us;
    sums.packets += train.packets - 1;
    sums.counted += 1;
    const double stretch_ms = (arrival_us - send_us) / 1000;
    sums.min_stretch_ms = std::min(sums.min_stretch_ms.value_or(stretch_ms), stretch_ms);
    if (arrival_us - send_us > kStretchUs) {
      sums.stretched_packets += train.packets - 1;
      sums.stretched_bits += train.bits;
      sums.stretched_arrival_span_us += arrival_us;
    }
  }
  train = Train{};
}

void DeliveryWindow::probe_received(const ReceivedReport& r) {
  if (r.probe_id == 0 || r.probe_id < probe_.id) return;
  if (r.probe_id > probe_.id) probe_ = Probe{.id = r.probe_id, .rate_bps = r.probe_rate_bps};
  const ProbePacket packet{
      .ordinal = r.ordinal, .network_bytes = r.network_bytes, .arrival_us = r.arrival_us, .sent_at = r.sent_at};
  probe_.received += 1;
  if (!probe_.first || sent_before(packet, *probe_.first)) probe_.first = packet;
  if (!probe_.last || sent_before(*probe_.last, packet)) probe_.last = packet;
  if (probe_.packets.size() < kProbePacketLimit) {
    probe_.packets.push_back(packet);
  } else {
    probe_.overflow = true;
  }
}

void DeliveryWindow::received(const ReceivedReport& r) {
  if (!r.filler) totals_.media_bytes += r.network_bytes;
  if (timing_.active) timing_endpoints(r);
  extend_train(train_, sums_, r.sent_at, r.arrival_us, r.network_bytes);
  probe_received(r);
  totals_.any_report = true;
  totals_.received += 1;
  totals_.received_bytes += r.network_bytes;
  const ProbePacket packet{
      .ordinal = r.ordinal, .network_bytes = r.network_bytes, .arrival_us = r.arrival_us, .sent_at = r.sent_at};
  if (!totals_.earliest || r.sent_at < totals_.earliest->sent_at ||
      (r.sent_at == totals_.earliest->sent_at && r.arrival_us < totals_.earliest->arrival_us)) {
    totals_.earliest = packet;
  }
  if (!totals_.latest || r.sent_at > totals_.latest->sent_at ||
      (r.sent_at == totals_.latest->sent_at && r.arrival_us > totals_.latest->arrival_us)) {
    totals_.latest = packet;
  }
}

void DeliveryWindow::lost(bool /*filler*/, std::uint32_t probe_id, std::uint32_t probe_rate_bps) {
  totals_.any_report = true;
  totals_.lost += 1;
  if (probe_id == 0 || probe_id < probe_.id) return;
  if (probe_id > probe_.id) probe_ = Probe{.id = probe_id, .rate_bps = probe_rate_bps};
  probe_.lost += 1;
}

std::optional<ProbeEvidence> DeliveryWindow::low_probe_evidence(const std::vector<ProbePacket>& sorted) const {
  const double rate = probe_.rate_bps;
  bool continuous = true;
  double bits = 0;
  std::uint64_t max_bytes = sorted.front().network_bytes;
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const ProbePacket& prev = sorted[i - 1];
    const ProbePacket& cur = sorted[i];
    bits += static_cast<double>(cur.network_bytes) * 8;
    max_bytes = std::max(max_bytes, cur.network_bytes);
    if (!continuous) continue;
    const double gap = us_of(cur.sent_at - prev.sent_at);
    const double allowed =
        std::max(2.0 * static_cast<double>(std::max(cur.network_bytes, prev.network_bytes)) * 8e6 / rate, 20'000.0);
    if (cur.sent_at < prev.sent_at || gap > allowed) {
      continuous = false;
      if (low_probe_diag()) {
        TAVRIC_INFO(kWindowTarget, "native low probe first continuity rejection (SendBook before-write timestamps)",
                    {"probe_id", probe_.id}, {"packet_index", static_cast<std::uint64_t>(i)},
                    {"rate_bps", probe_.rate_bps}, {"gap_us", gap}, {"allowed_us", allowed},
                    {"ordered", cur.sent_at >= prev.sent_at}, {"previous_network_bytes", prev.network_bytes},
                    {"network_bytes", cur.network_bytes}, {"send_span_us", us_of(cur.sent_at - sorted.front().sent_at)},
                    {"arrival_gap_us", cur.arrival_us - prev.arrival_us});
      }
    }
  }
  const double s = us_of(sorted.back().sent_at - sorted.front().sent_at);
  const auto a = static_cast<double>(sorted.back().arrival_us - sorted.front().arrival_us);
  const double required = std::ceil(250'000.0 / (static_cast<double>(max_bytes) * 8e6 / rate + 2'000));
  double measured = 0;
  if (!(a < 0 || !continuous || s < 250'000) && !probe_.overflow &&
      static_cast<double>(sorted.size() - 1) >= required) {
    measured = bits * 1e6 / std::max(s, a);
  }
  if (low_probe_diag()) {
    TAVRIC_INFO(kWindowTarget, "native low probe cumulative evidence (SendBook before-write timestamps)",
                {"probe_id", probe_.id}, {"rate_bps", probe_.rate_bps},
                {"packets", static_cast<std::uint64_t>(sorted.size())}, {"received", probe_.received},
                {"lost", probe_.lost}, {"continuous", continuous}, {"send_us", s}, {"receive_us", a},
                {"min_intervals", required}, {"raw_bps", std::max(s, a) > 0 ? bits * 1e6 / std::max(s, a) : 0.0},
                {"credited_bps", measured});
  }
  ProbeEvidence e{.delivered_bps = measured,
                  .span_us = std::max(s, a),
                  .received = probe_.received,
                  .lost = probe_.lost,
                  .group_span_us = s,
                  .probe_id = probe_.id};
  return e;
}

std::optional<ProbeEvidence> DeliveryWindow::probe_evidence() const {
  if (!totals_.any_report || probe_.id == 0) return std::nullopt;
  std::optional<ProbeEvidence> e;
  bool trains_stretched = true;
  std::vector<ProbePacket> sorted = probe_.packets;
  std::sort(sorted.begin(), sorted.end(), sent_before);
  const bool low = probe_.rate_bps > 0 && probe_.rate_bps < kLowProbeRate;
  if (low && !sorted.empty()) {
    e = low_probe_evidence(sorted);
  } else {
    Train train;
    TrainSums sums;
    for (const ProbePacket& p : sorted) extend_train(train, sums, p.sent_at, p.arrival_us, p.network_bytes);
    finish_train(train, sums);
    double measured = 0;
    if (!probe_.overflow && sums.packets >= kMinPackets && sums.span_us >= kMinTrainSpanUs) {
      measured = sums.bits * 1e6 / sums.span_us;
    }
    trains_stretched = sums.counted > 0 && sums.min_stretch_ms.value_or(0) > kGrowthMs;
    e = ProbeEvidence{.delivered_bps = measured,
                      .span_us = sums.span_us,
                      .received = probe_.received,
                      .lost = probe_.lost,
                      .group_span_us = sums.send_span_us,
                      .probe_id = probe_.id};
  }
  if (probe_.first && probe_.last) {
    e->delay_growth_ms = (static_cast<double>(probe_.last->arrival_us - probe_.first->arrival_us) -
                          us_of(probe_.last->sent_at - probe_.first->sent_at)) /
                         1000;
  }
  if (e->delivered_bps > 0 && e->delay_growth_ms > kGrowthMs && probe_.received >= kMinPackets &&
      (low || trains_stretched)) {
    e->capacity_bps = e->delivered_bps;
  }
  return e;
}

std::optional<DeliveryEvidence> DeliveryWindow::take_all(Instant now) {
  finish_train(train_, sums_);
  std::optional<ProbeEvidence> probe = probe_evidence();
  const Timing timing = timing_;
  const Totals totals = totals_;
  const TrainSums sums = sums_;
  timing_ = Timing{};
  totals_ = Totals{};
  sums_ = TrainSums{};

  DeliveryEvidence e{.probe = probe, .at = now, .received = totals.received, .lost = totals.lost};
  if (totals.received < kMinPackets && totals.lost >= 5) return e;
  if (totals.received == 0) {
    if (totals.lost == 0 && !probe) return std::nullopt;
    e.sparse = true;
    return e;
  }
  if (now - totals.latest->sent_at > std::chrono::seconds(2)) return std::nullopt;
  e.at = totals.earliest->sent_at;
  const double s = us_of(totals.latest->sent_at - totals.earliest->sent_at);
  const auto a = static_cast<double>(totals.latest->arrival_us - totals.earliest->arrival_us);
  const double span = std::max(s, a);
  if (totals.received < kMinPackets || span < kMinWindowSpanUs) {
    e.sparse = true;
    return e;
  }
  const std::uint64_t counted_bytes = totals.received_bytes > totals.earliest->network_bytes
                                          ? totals.received_bytes - totals.earliest->network_bytes
                                          : 0;
  const double bits = static_cast<double>(counted_bytes) * 8;
  e.delivered_bps = bits * 1e6 / span;
  e.sent_bps = bits * 1e6 / std::max(s, 1.0);
  const double share =
      static_cast<double>(totals.media_bytes) / static_cast<double>(std::max<std::uint64_t>(totals.received_bytes, 1));
  e.media_delivered_bps = share * e.delivered_bps;
  e.media_sent_bps = share * e.sent_bps;
  e.delay_growth_ms = (a - s) / 1000;
  e.trains_span_us = sums.span_us;
  const bool trains_measured = sums.packets >= kMinPackets && sums.span_us >= kMinWindowSpanUs;
  if (trains_measured) e.trains_bps = sums.bits * 1e6 / sums.span_us;
  const bool growing = e.delay_growth_ms > kGrowthMs;
  if (!stretched_subset()) {
    if (trains_measured && growing && sums.stretched_packets == sums.packets) e.acked_bps = e.trains_bps;
  } else if (sums.stretched_packets >= kMinPackets && growing && sums.stretched_arrival_span_us >= kMinWindowSpanUs) {
    e.acked_bps = sums.stretched_bits * 1e6 / sums.stretched_arrival_span_us;
  }
  if (timing.active && feedback_timing_diag() && totals.lost == 0 && std::abs(e.delay_growth_ms) > 30 &&
      timing_events_ < kTimingEventLimit) {
    timing_events_ += 1;
    const auto ago_ms = [&](const std::optional<Instant>& at) {
      return at ? std::chrono::duration<double, std::milli>(now - *at).count() : 0.0;
    };
    TAVRIC_INFO(
        kWindowTarget, "native TWCC timing endpoints (interceptor-entry sends)", {"received", totals.received},
        {"lost", totals.lost}, {"delay_growth_ms", e.delay_growth_ms}, {"send_span_us", s}, {"arrival_span_us", a},
        {"first_sent_ago_ms", ago_ms(timing.earliest_sent)}, {"last_sent_ago_ms", ago_ms(timing.latest_sent)},
        {"first_arrival_us", timing.earliest_arrival.value_or(0)},
        {"last_arrival_us", timing.latest_arrival.value_or(0)},
        {"first_seq", static_cast<std::uint64_t>(timing.first_seq.value_or(0))},
        {"last_seq", static_cast<std::uint64_t>(timing.last_seq.value_or(0))},
        {"first_feedback", static_cast<std::uint64_t>(timing.first_feedback.value_or(0))},
        {"last_feedback", static_cast<std::uint64_t>(timing.last_feedback.value_or(0))}, {"reports", timing.reports},
        {"late_reports", timing.late_reports}, {"send_reversals", timing.send_reversals},
        {"arrival_reversals", timing.arrival_reversals},
        {"ordered_send_span_us", timing.earliest_sent ? us_of(*timing.latest_sent - *timing.earliest_sent) : 0.0},
        {"ordered_arrival_span_us",
         timing.earliest_arrival ? *timing.latest_arrival - *timing.earliest_arrival : std::int64_t{0}},
        {"min_transit_delta_us", timing.min_transit_us.value_or(0)},
        {"max_transit_delta_us", timing.max_transit_us.value_or(0)}, {"max_send_gap_us", timing.max_send_gap_us},
        {"max_arrival_gap_us", timing.max_arrival_gap_us});
  }
  return e;
}

Duration probe_group_window(std::uint32_t rate_bps) {
  constexpr std::uint64_t kGroupBitNanos = 655'360ULL * 1'000'000'000ULL;
  const auto ns = kGroupBitNanos / std::max<std::uint32_t>(rate_bps, 1);
  constexpr Duration kCap = std::chrono::milliseconds(300);
  return ns >= static_cast<std::uint64_t>(kCap.count()) ? kCap : Duration(static_cast<Duration::rep>(ns));
}

std::uint64_t probe_loss_threshold(std::uint64_t packets, double loss_ratio) {
  if (packets == 0) return 3;
  const double p = std::clamp(std::isnan(loss_ratio) ? 0.0 : loss_ratio, 0.0, 0.5);
  const auto n = static_cast<double>(packets);
  // The terms are carried as logarithms: (1 − p)^n underflows a double
  // for a thousand-odd packets at high loss, which would stall the sum at 0.
  const double step_ratio = std::log(p) - std::log(std::max(1.0 - p, 1e-12));
  double log_term = n * std::log1p(-p);
  double cumulative = 0;
  std::uint64_t k = packets;
  for (std::uint64_t i = 0; i < packets; ++i) {
    cumulative += std::exp(log_term);
    if (cumulative >= 0.99) {
      k = i;
      break;
    }
    const auto fi = static_cast<double>(i);
    log_term += std::log(n - fi) - std::log(fi + 1) + step_ratio;
  }
  const auto two_percent = static_cast<std::uint64_t>(std::floor(0.02 * n)) + 1;
  return std::max({std::uint64_t{3}, two_percent, k + 1});
}

namespace {

bool is_ipv4(std::string_view s) {
  int parts = 0;
  while (true) {
    const std::size_t dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || ec != std::errc{} || end != part.data() + part.size() || value > 255) {
      return false;
    }
    parts += 1;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

}  // namespace

std::uint64_t transport_overhead(std::string_view pair) {
  std::string_view local = pair.substr(0, pair.find(" <-> "));
  constexpr std::string_view kLocal = "(local) ";
  if (local.starts_with(kLocal)) local.remove_prefix(kLocal.size());
  std::array<std::string_view, 3> words{};
  for (std::string_view& word : words) {
    const std::size_t start = local.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    local.remove_prefix(start);
    const std::size_t end = local.find_first_of(" \t");
    word = local.substr(0, end);
    local.remove_prefix(end == std::string_view::npos ? local.size() : end);
  }
  const auto [protocol, type, address] = words;
  const std::size_t colon = address.find(':');
  const std::uint64_t ip = colon != std::string_view::npos && !is_ipv4(address.substr(0, colon)) ? 40 : 20;
  const std::uint64_t transport = protocol.starts_with("tcp") ? 22 : 8;
  return ip + transport + (type == "relay" ? 4 : 0);
}

void RtcpHeard::heard(Instant at) {
  std::lock_guard lock(mutex_);
  if (!last_ || at > *last_) last_ = at;
}

std::optional<Instant> RtcpHeard::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

}  // namespace tavric_host::native_rtp_feedback
