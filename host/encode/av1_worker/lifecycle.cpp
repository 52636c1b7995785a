/*
 * Decides when an AV1 encoder's keys and settle refreshes count as such. A settle refresh's id
 * enters a set at submission and leaves when its unit comes out, when it is discarded or when the
 * set is emptied; figures for those units gather under a second lock until taken. IdleKeyArm has
 * no lock, so its calls must not overlap.
 */
#include "host/encode/av1_worker/lifecycle.h"

#include <algorithm>

#include <fmt/format.h>

namespace tavric_host::av1_worker {

std::optional<std::int32_t> GopPolicy::intra_period() const {
  switch (kind) {
    case Kind::Default: return std::nullopt;
    case Kind::AdaptiveNoPeriodic: return -1;
    case Kind::NativeFinite: return period;
  }
  // Reached only by a value outside the named kinds, which is treated as Default.
  return std::nullopt;
}

std::string debug_string(const GopPolicy& gop) {
  switch (gop.kind) {
    case GopPolicy::Kind::Default: return "Default";
    case GopPolicy::Kind::AdaptiveNoPeriodic: return "AdaptiveNoPeriodic";
    case GopPolicy::Kind::NativeFinite:
      return fmt::format("NativeFinite {{ reservation: {}, period: {} }}", gop.reservation, gop.period);
  }
  return "Default";
}

GopPolicy keep_creation_gop(const std::optional<CreationGop>& previous, const GopPolicy& requested, bool live_rates) {
  // With reservation 7 going from period 239 to a requested 149, the result keeps 239 and so
  // compares equal to the previous policy. If any condition fails, the request passes through
  // unchanged.
  if (previous && previous->gop.kind == GopPolicy::Kind::NativeFinite &&
      requested.kind == GopPolicy::Kind::NativeFinite && previous->gop.reservation == requested.reservation &&
      previous->live_rates && live_rates) {
    return GopPolicy::native_finite(requested.reservation, previous->gop.period);
  }
  return requested;
}

void SettleOrigins::reserve(std::uint32_t fid) {
  std::lock_guard lock(origins_mu_);
  switch (overflow_) {
    case SettleOriginOverflow::MacClearBeforeInsert:
      // The test is "greater than", so the set reaches 257 ids; the next reserve empties it and
      // leaves 1. Units of the emptied ids are then no longer flagged by consume.
      if (origins_.size() > kLimit) origins_.clear();
      break;
  }
  origins_.insert(fid);
}

bool SettleOrigins::consume(std::uint32_t fid, bool key) {
  std::lock_guard lock(origins_mu_);
  // The erase comes first so that a key also uses up its id; with the operands swapped, a key
  // would leave it behind.
  return origins_.erase(fid) == 1 && !key;
}

void SettleOrigins::discard(std::uint32_t fid) {
  std::lock_guard lock(origins_mu_);
  origins_.erase(fid);
}

void SettleOrigins::clear() {
  std::lock_guard lock(origins_mu_);
  origins_.clear();
}

std::size_t SettleOrigins::size() const {
  std::lock_guard lock(origins_mu_);
  return origins_.size();
}

namespace {

void widen(std::optional<std::pair<std::uint32_t, std::uint32_t>>& range, std::uint32_t v) {
  if (!range) {
    // The first value sets both ends; starting from zero would pin the minimum at 0.
    range.emplace(v, v);
    return;
  }
  range->first = std::min(range->first, v);
  range->second = std::max(range->second, v);
}

}  // namespace

void SettleOrigins::note_settle_au(std::uint32_t qp, std::uint64_t bytes, std::uint32_t preset) {
  std::lock_guard lock(stats_mu_);
  stats_.aus += 1;  // unsigned: wraps
  stats_.bytes += bytes;
  widen(stats_.qp, qp);
  widen(stats_.preset, preset);
}

SettleAus SettleOrigins::take_settle_aus() {
  std::lock_guard lock(stats_mu_);
  // Reading and resetting under one lock means a unit noted at the same time lands in this take or
  // the next, never in both or neither.
  return std::exchange(stats_, SettleAus{});
}

IdleKeyResult IdleKeyArm::try_submit(const IdleKeyFacts& facts, const std::function<SubmitOutcome()>& submit) {
  // The still is tested for presence before its generation is read, and an early return leaves the
  // arm as it was.
  if (!armed_ || !facts.ready || facts.staged || !facts.still || facts.still->generation != facts.current_generation) {
    return {};
  }
  const SubmitOutcome outcome = submit();
  if (outcome.kind != SubmitOutcome::Kind::Submitted) return {IdleKeyResult::Kind::Refused, {}};
  // Cleared only after acceptance, so a failed or skipped submission can be tried again on a later
  // call.
  armed_ = false;
  return {IdleKeyResult::Kind::Submitted, *facts.still};
}

std::uint64_t av1_retained_capture_us(std::optional<std::uint64_t> retained_us,
                                      const std::function<std::uint64_t()>& wallclock_us) {
  // The clock is called only when nothing was retained; a retained time of 0 still counts as a
  // time.
  return retained_us ? *retained_us : wallclock_us();
}

}  // namespace tavric_host::av1_worker
