// The data-channel send pacer of one association: spreads the video bytes
// the lane writers put into the association over time, at a rate derived
// from the target bitrates published on the hints of the chains the session
// is served from (plus the chroma lane's while one is alive) and the
// association's measured service rate, so that a large key frame leaves at a
// rate the path can carry instead of as one burst.
//
//   auto pacer = DcPacer::create(admission, settings.armed, settings.gain, settings.burst_ms, hints);
//   auto bucket = co_await pacer->lock_bucket();
//   double rate = pacer->rate_bytes_per_s(*bucket);     // 0: nothing is paced
//
// The pacing wait (the token bucket) runs in the writers' message send
// path; this is the pacer's state, its rate and the gauges it publishes into
// (one set the host's pacers share).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "host/media/chain_api/chain_hints.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/mutex.h"

namespace tavric_host::carrier_web_dc {

class AssociationAdmission;

inline constexpr double kDefaultPaceGain = 1.25;
inline constexpr double kDefaultPaceBurstMs = 25.0;
inline constexpr double kPaceFloorBytesPerS = 100000.0;

struct PacerSettings {
  bool armed = false;
  double gain = kDefaultPaceGain;
  double burst_ms = kDefaultPaceBurstMs;
};

// A finite number greater than 0 in decimal notation (sign and exponent
// allowed, white space around ignored), else `fallback`.
double parse_positive(std::optional<std::string_view> text, double fallback);
// TAVRIC_DC_PACE (armed unless unset, not text, or exactly "0"),
// TAVRIC_DC_PACE_GAIN and TAVRIC_DC_PACE_BURST_MS, read now.
PacerSettings read_pacer_settings();

// The pacers' gauges, one set the pacers given it share (the composition
// makes one for its host): how many armed pacers are live, and the last
// figures a pacer published (once a second at most).
struct PacerGauges {
  std::atomic<std::uint64_t> LIVE{0};
  std::atomic<std::uint64_t> RATE_KBPS{0};
  std::atomic<std::uint64_t> SLEPT_MS{0};
  std::atomic<std::uint64_t> BUCKET_BYTES{0};
  std::atomic<std::uint64_t> PACED_KB{0};
  std::atomic<std::uint64_t> PUBLISHED_US{0};
};

// What the gauges last published, as the session's link tick writes its
// "dc pacer" row: none until an armed pacer is live and one has published.
struct PacerFigures {
  std::uint64_t rate_kbps = 0;
  std::uint64_t slept_ms = 0;
  std::uint64_t bucket_bytes = 0;
  std::uint64_t paced_kb = 0;
  std::uint64_t published_us = 0;  // wall clock
  bool operator==(const PacerFigures&) const = default;
};
std::optional<PacerFigures> published_figures(const PacerGauges& gauges);

struct BucketState {
  std::optional<std::uint64_t> service_rate;
  std::optional<platform::runtime::Instant> service_rate_at;
  platform::runtime::Instant last_refill{};
  platform::runtime::Instant last_report{};
  double tokens = 0.0;
  std::uint64_t waited_us = 0;
  std::uint64_t paced_bytes = 0;
  bool initialised = false;
};

class DcPacer {
 public:
  // `hints`: where the target bitrates are read; none gives the pacer hints
  // of its own (no target: nothing is paced). `gauges`: where it publishes;
  // none gives it gauges of its own.
  static std::shared_ptr<DcPacer> create(const std::shared_ptr<AssociationAdmission>& admission, bool armed,
                                         double gain, double burst_ms,
                                         std::shared_ptr<const chain_api::ChainHints> hints = nullptr,
                                         std::shared_ptr<PacerGauges> gauges = nullptr);
  ~DcPacer();
  DcPacer(const DcPacer&) = delete;
  DcPacer& operator=(const DcPacer&) = delete;

  bool enabled() const noexcept { return enabled_; }
  PacerGauges& gauges() const noexcept { return *gauges_; }
  double gain() const noexcept { return gain_; }
  double burst_ms() const noexcept { return burst_ms_; }

  // One writer at a time computes or waits on the bucket.
  auto lock_bucket() { return bucket_.lock(); }
  auto try_lock_bucket() { return bucket_.try_lock(); }
  // With the bucket lock held: bytes per second, 0 when nothing is paced.
  double rate_bytes_per_s(BucketState& bucket);

  // Live chroma (enhancement) writers holding this pacer.
  void enhancement_lane_opened() noexcept { enhancement_lanes_.fetch_add(1, std::memory_order_acq_rel); }
  void enhancement_lane_closed() noexcept;
  std::uint64_t enhancement_lanes() const noexcept { return enhancement_lanes_.load(std::memory_order_acquire); }

 private:
  DcPacer(std::weak_ptr<AssociationAdmission> admission, bool armed, double gain, double burst_ms,
          std::shared_ptr<const chain_api::ChainHints> hints, std::shared_ptr<PacerGauges> gauges);
  std::weak_ptr<AssociationAdmission> admission_;
  std::shared_ptr<const chain_api::ChainHints> hints_;
  std::shared_ptr<PacerGauges> gauges_;
  platform::runtime::Mutex<BucketState> bucket_;
  const double gain_;
  const double burst_ms_;
  std::atomic<std::uint64_t> enhancement_lanes_{0};
  const bool enabled_;
};

}  // namespace tavric_host::carrier_web_dc
