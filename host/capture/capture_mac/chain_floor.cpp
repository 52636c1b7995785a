#include "host/capture/capture_mac/chain_floor.h"

#include <algorithm>
#include <utility>

#include "host/capture/capture_mac/display.h"
#include "host/policy/adaptive/forced_key.h"
#include "host/policy/native_policy/book.h"

namespace tavric_host::capture_mac::chain {

ChainFloor::ChainFloor(std::uint32_t sid, const std::atomic<std::uint64_t>& generation, Clock clock)
    : sid_(sid), generation_(generation), clock_(std::move(clock)) {}

void ChainFloor::hand_tables(const std::shared_ptr<chain_api::ChainTables>& tables) {
  std::lock_guard lock(tables_mu_);
  tables_ = tables;
}

std::shared_ptr<chain_api::ChainTables> ChainFloor::handed_tables() const {
  std::lock_guard lock(tables_mu_);
  return tables_.lock();
}

chain_api::Dims ChainFloor::target(const Reads& reads, const Ask& ask) {
  // Read before the history's lock: the native book and the ladders take
  // locks of their own.
  const auto tables = handed_tables();
  const bool native_hold = tables && tables->native_book && tables->native_book->primary_native_startup_hold();
  const bool view_requested =
      (reads.hints.adaptive.load(std::memory_order_relaxed) || reads.hints.fit.load(std::memory_order_relaxed)) &&
      !native_hold;
  const adaptive::FloorInput in{
      .source_id = ask.generation,
      .src_w = ask.cap.first,
      .src_h = ask.cap.second,
      .logical = ask.logical,
      .target_w = ask.baseline.first,
      .target_h = ask.baseline.second,
      .rate_bps = reads.hints.target_bitrate.load(std::memory_order_relaxed),
      .adaptive_active = view_requested,
      .game_mode = tavric_host::game_mode::on(reads.game_mode),
      .floor_enabled = display::desktop_floor_enabled(),
      .geometry_hold = reads.ladders.startup_geometry_hold(sid_),
  };
  const adaptive::FloorInstant now = clock_ ? clock_() : adaptive::FloorInstant::clock::now();

  std::lock_guard lock(state_mu_);
  if (ask.generation != generation_.load(std::memory_order_relaxed)) return ask.baseline;
  const auto floor = state_.floor(in, now);
  // Noted under the history's lock, so the label follows the history's order.
  if (tables && tables->band) tables->band->note(adaptive::band_label(state_.band()));
  return compose_desktop_floor(ask.cap, ask.baseline, floor);
}

chain_api::Dims compose_desktop_floor(chain_api::Dims cap, chain_api::Dims baseline,
                                      std::optional<chain_api::Dims> floor) {
  if (!floor) return baseline;
  const auto [fw, fh] = *floor;
  const auto [bw, bh] = baseline;
  if (fw <= bw && fh <= bh) return *floor;
  if (fw > bw && fh > bh) return baseline;
  const auto [cw, ch] = cap;
  if (cw == 0 || ch == 0) return baseline;
  const double w = std::min(fw, bw);
  const double h = std::min(fh, bh);
  const double s = std::min({w / cw, h / ch, 1.0});
  if (s >= 0.999) return cap;
  return {std::min(adaptive::snap_floor_dimension(s * cw), cw), std::min(adaptive::snap_floor_dimension(s * ch), ch)};
}

}  // namespace tavric_host::capture_mac::chain
