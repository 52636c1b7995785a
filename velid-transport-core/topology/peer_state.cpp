/*
 * Folds successive connection samples into smoothed figures and a locality level that resists
 * flapping, then copies them into a view. apply_sample updates the figures first and then runs
 * classify, which reads the fresh smoothed round trip and hands at most one candidate to propose,
 * the only place that changes the adopted level. to_view reads this state without changing it, and
 * with_declarations adjusts only the view, never the state behind it.
 */
#include "velid-transport-core/topology/peer_state.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velid_transport_core::topology {
namespace {

// Weight of the newest sample in each moving average: a smoothed 10000 us followed by a sample of
// 20000 us becomes 13000.
constexpr double kGain = 0.3;
constexpr std::uint32_t kAdoptAfter = 30;

// A counter that went backwards counts as no progress instead of wrapping to a huge unsigned
// difference.
std::uint64_t delta(std::uint64_t now, std::uint64_t before) { return now > before ? now - before : 0; }

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// Truncates a non-negative figure into an unsigned range.
template <typename T>
T truncate(double v) {
  // Written as a negation so that NaN, which fails every ordered comparison, also becomes 0.
  if (!(v > 0)) return 0;
  // For 64 bits the maximum rounds up to 2^64 as a double, so equality must saturate too: casting
  // that value would be undefined.
  if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

std::uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

void PeerTopoState::apply_sample(PeerSample s, WallTime wall, MonoTime mono) {
  ++samples_;
  last_measured_ = wall;
  if (const auto* relay = std::get_if<RelayPath>(&s.path)) {
    relay_url_ = relay->url;
    direct_addr_.reset();
    direct_ = false;
  } else if (const auto* direct = std::get_if<DirectPath>(&s.path)) {
    relay_url_.reset();
    direct_addr_ = direct->addr;
    direct_ = true;
  } else {
    relay_url_.reset();
    direct_addr_.reset();
    direct_ = false;
  }

  if (s.rtt.count() > 0) {
    const std::int64_t whole_us = s.rtt.count() / 1000;  // whole microseconds, as the figures are kept
    const double rtt = static_cast<double>(whole_us);
    // Zero means no estimate yet, so the first figure seeds the average instead of making it climb
    // from zero.
    srtt_ = srtt_ == 0 ? rtt : srtt_ + kGain * (rtt - srtt_);
    // Jitter averages the absolute step between consecutive round trips: from 0, a step of 1000 us
    // gives 300.
    if (prev_rtt_) jitter_ += kGain * (std::abs(rtt - *prev_rtt_) - jitter_);
    prev_rtt_ = rtt;
    // One window of bits per round trip: 125000 bytes over 20000 us give 50000000 bits per second.
    // An unknown window keeps the former ceiling.
    if (s.cwnd_bytes != 0) cwnd_ceiling_ = truncate<std::uint64_t>(static_cast<double>(s.cwnd_bytes) * 8 / (rtt / 1e6));
    // From 12000 to 18000 us held_since_ stays as it is, so a round trip wavering around the
    // threshold does not restart the period.
    if (srtt_ < 12'000 && !held_since_) {
      held_since_ = wall;
    } else if (srtt_ > 18'000) {
      held_since_.reset();
    }
  }

  const std::uint64_t bytes = sat_add(s.bytes_sent, s.bytes_received);
  // A sample with another path id only replaces the baseline, so the counters of two paths are
  // never subtracted from each other.
  if (baseline_ && baseline_->path_id == s.path_id) {
    const std::uint64_t sent = delta(s.sent_packets, baseline_->sent);
    if (sent > 0) {
      const double lost = static_cast<double>(delta(s.lost_packets, baseline_->lost));
      // With 10 of 1000 newly sent packets lost the sample is 10000 ppm, which moves an average of
      // 0 to 3000.
      loss_ppm_ += kGain * (lost / static_cast<double>(sent) * 1e6 - loss_ppm_);
    }
    congestion_events_ = sat_add(congestion_events_, delta(s.congestion_events, baseline_->congestion));
    const auto elapsed = mono - baseline_->at;
    if (elapsed >= std::chrono::milliseconds(100)) {
      const double secs = std::chrono::duration<double>(elapsed).count();
      throughput_ += kGain * (static_cast<double>(delta(bytes, baseline_->bytes)) * 8 / secs - throughput_);
    }
  }
  baseline_ = Baseline{s.path_id, s.sent_packets, s.lost_packets, s.congestion_events, bytes, mono};

  classify(s);
}

void PeerTopoState::classify(const PeerSample& s) {
  const double o = srtt_;
  const std::uint8_t cur = level_.value_or(kNoLevel);
  auto rtt_rule = [&] {
    if (o <= 0) return;
    // Staying at level 3 is easier than entering it: at 15000 us a peer on 3 is proposed 3 again,
    // while a peer on 4 is proposed 4.
    if (o < (cur == 3 ? 18'000.0 : 12'000.0)) {
      propose(3, "rtt under region threshold");
    } else {
      propose(4, "rtt above region threshold");
    }
  };
  const auto* direct = std::get_if<DirectPath>(&s.path);
  if (direct == nullptr) {
    rtt_rule();
    return;
  }
  const IpAddr& ip = direct->addr.ip;
  switch (classify_ip(ip)) {
    case kLoopback: propose(0, "loopback path"); return;
    case kPrivate:
      if (o <= 0) return;
      if (o < (cur == 1 ? 1'000.0 : 500.0)) {
        propose(1, "private path, rtt under LAN ceiling");
      } else {
        rtt_rule();
      }
      return;
    default:
      // A direct address equal to one of our own public ones gives level 2 without needing a round
      // trip.
      if (std::find(s.own_public_ips.begin(), s.own_public_ips.end(), ip) != s.own_public_ips.end()) {
        propose(2, "same public egress");
      } else {
        rtt_rule();
      }
  }
}

// The first candidate is adopted at once; after that a run of equal proposals is needed. Proposing
// the adopted level clears the run and a third level starts a new one, so at level 3, 29 proposals
// of 4 followed by one 3 count for nothing.
void PeerTopoState::propose(CoreLadderLevel level, const char* reason) {
  if (!level_) {
    level_ = level;
    reason_ = reason;
    return;
  }
  if (level == *level_) {
    reason_ = reason;
    pending_ = kNoLevel;
    pending_count_ = 0;
    return;
  }
  if (level != pending_) {
    pending_ = level;
    pending_count_ = 1;
    return;
  }
  if (++pending_count_ >= kAdoptAfter) {
    level_ = level;
    reason_ = reason;
    pending_ = kNoLevel;
    pending_count_ = 0;
  }
}

std::optional<CorePeerView> PeerTopoState::to_view(const std::string& node_id, bool connected, WallTime now) const {
  if (!level_ || !last_measured_) return std::nullopt;
  const auto age = now > *last_measured_ ? now - *last_measured_ : WallTime::duration::zero();
  // 15 samples give 0.5. Once the last sample is over a second old, the figure halves for each 60
  // seconds of age.
  double confidence = std::min(static_cast<double>(samples_) / 30.0, 0.99);
  const double age_s = std::chrono::duration<double>(age).count();
  if (age_s > 1.0) confidence *= std::exp2(-age_s / 60.0);
  CorePeerView v;
  v.node_id = node_id;
  v.level = *level_;
  v.level_reason = reason_;
  if (srtt_ > 0) v.rtt_us = truncate<std::uint64_t>(srtt_);
  if (samples_ > 1) v.jitter_us = truncate<std::uint64_t>(jitter_);
  v.loss_ppm = truncate<std::uint32_t>(loss_ppm_);
  v.throughput_bps = truncate<std::uint64_t>(throughput_);
  v.cwnd_ceiling_bps = cwnd_ceiling_;
  v.congestion_events = congestion_events_;
  v.samples = samples_;
  v.confidence_ppm = truncate<std::uint32_t>(confidence * 1e6);
  v.last_measured_unix_ms = unix_ms(*last_measured_);
  v.held_since_unix_ms = held_since_ ? unix_ms(*held_since_) : 0;
  v.direct = direct_;
  v.direct_addr = direct_addr_;
  v.relay_url = relay_url_;
  v.is_connected = connected;
  return v;
}

CorePeerView CorePeerView::with_declarations(const std::optional<locality::CoreDeclaredLocality>& own,
                                             const std::optional<locality::CoreDeclaredLocality>& peer) && {
  // Without an applicable bound the level, reason and flag stay, yet the peer's region and zone
  // below are still set or cleared.
  if (auto b = locality::bound_level(level, own, peer)) {
    level = b->level;
    level_reason = std::move(b->reason);
    level_declared = b->declared;
  }
  if (peer) {
    declared_region = peer->region;
    declared_zone = peer->zone;
  } else {
    declared_region.reset();
    declared_zone.reset();
  }
  return std::move(*this);
}

}  // namespace velid_transport_core::topology
