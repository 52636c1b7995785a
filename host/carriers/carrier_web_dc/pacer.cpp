#include "host/carriers/carrier_web_dc/pacer.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <string>

#include "host/carriers/carrier_web_dc/admission.h"
#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::carrier_web_dc {

namespace rt = platform::runtime;

namespace {

constexpr auto kServiceRateFresh = std::chrono::milliseconds(50);

void saturating_decrement(std::atomic<std::uint64_t>& v) {
  std::uint64_t cur = v.load(std::memory_order_acquire);
  while (cur > 0 && !v.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel)) {
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

double parse_positive(std::optional<std::string_view> text, double fallback) {
  if (!text) return fallback;
  std::string_view s = *text;
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return fallback;
  double v = 0.0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc{} || end != s.data() + s.size()) return fallback;
  if (!std::isfinite(v) || v <= 0.0) return fallback;
  return v;
}

PacerSettings read_pacer_settings() {
  PacerSettings s;
  auto pace = platform::env::read("TAVRIC_DC_PACE");
  s.armed = pace.text().has_value() && *pace.text() != "0";
  s.gain = parse_positive(platform::env::read("TAVRIC_DC_PACE_GAIN").text(), kDefaultPaceGain);
  s.burst_ms = parse_positive(platform::env::read("TAVRIC_DC_PACE_BURST_MS").text(), kDefaultPaceBurstMs);
  return s;
}

std::optional<PacerFigures> published_figures(const PacerGauges& gauges) {
  const std::uint64_t published = gauges.PUBLISHED_US.load(std::memory_order_relaxed);
  if (gauges.LIVE.load(std::memory_order_acquire) == 0 || published == 0) return std::nullopt;
  return PacerFigures{.rate_kbps = gauges.RATE_KBPS.load(std::memory_order_relaxed),
                      .slept_ms = gauges.SLEPT_MS.load(std::memory_order_relaxed),
                      .bucket_bytes = gauges.BUCKET_BYTES.load(std::memory_order_relaxed),
                      .paced_kb = gauges.PACED_KB.load(std::memory_order_relaxed),
                      .published_us = published};
}

std::shared_ptr<DcPacer> DcPacer::create(const std::shared_ptr<AssociationAdmission>& admission, bool armed,
                                         double gain, double burst_ms,
                                         std::shared_ptr<const chain_api::ChainHints> hints,
                                         std::shared_ptr<PacerGauges> gauges) {
  return std::shared_ptr<DcPacer>(new DcPacer(admission, armed, gain, burst_ms, std::move(hints), std::move(gauges)));
}

DcPacer::DcPacer(std::weak_ptr<AssociationAdmission> admission, bool armed, double gain, double burst_ms,
                 std::shared_ptr<const chain_api::ChainHints> hints, std::shared_ptr<PacerGauges> gauges)
    : admission_(std::move(admission)),
      hints_(hints ? std::move(hints) : std::make_shared<const chain_api::ChainHints>()),
      gauges_(gauges ? std::move(gauges) : std::make_shared<PacerGauges>()),
      gain_(gain),
      burst_ms_(burst_ms),
      enabled_(armed) {
  const rt::Instant now = rt::now();
  // No writer holds the bucket yet: the lock is free.
  if (auto b = bucket_.try_lock()) {
    (*b)->last_refill = now;
    (*b)->last_report = now;
  }
  if (enabled_) gauges_->LIVE.fetch_add(1, std::memory_order_acq_rel);
}

DcPacer::~DcPacer() {
  if (enabled_) saturating_decrement(gauges_->LIVE);
}

void DcPacer::enhancement_lane_closed() noexcept { saturating_decrement(enhancement_lanes_); }

double DcPacer::rate_bytes_per_s(BucketState& bucket) {
  const std::uint32_t target = hints_->target_bitrate.load(std::memory_order_relaxed);
  if (target == 0) return 0.0;
  const std::uint32_t chroma = enhancement_lanes() > 0 ? hints_->chroma_bitrate.load(std::memory_order_relaxed) : 0;
  const rt::Instant now = rt::now();
  if (!bucket.service_rate_at || now - *bucket.service_rate_at >= kServiceRateFresh) {
    auto admission = admission_.lock();
    bucket.service_rate = admission ? admission->service_bytesps() : std::nullopt;
    bucket.service_rate_at = now;
  }
  const double media = (static_cast<double>(target) + static_cast<double>(chroma)) / 8.0;
  double rate = gain_ * media;
  if (bucket.service_rate && *bucket.service_rate > 0)
    rate = gain_ * std::min(media, static_cast<double>(*bucket.service_rate));
  return std::max(rate, kPaceFloorBytesPerS);
}

}  // namespace tavric_host::carrier_web_dc
