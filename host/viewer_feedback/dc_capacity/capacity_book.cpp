/*
 * Keeps a map of units by id and takes each through reservation, start, completion and receipt,
 * then reduces the whole map to rates and time spans. The steps check one another: a unit
 * completes only after it has started, and its size can be normalized only before it completes. A
 * late or abandoned unit is marked failed and stays in the map, so it still counts in the totals
 * and spoils the evidence. Trials handed out by the book share its live flag, which drops to false
 * on a failure, an invalidation or the finish and is not raised again. A separate history of audio
 * offers yields a byte allowance.
 */
#include "host/viewer_feedback/dc_capacity/capacity_book.h"

#include <algorithm>
#include <limits>

namespace tavric_host::dc_capacity {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Tests against the room left above b, so the check itself cannot wrap.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint32_t sat_inc(std::uint32_t a) { return a == kU32Max ? a : a + 1; }

// b − a in µs, 0 when b is earlier.
std::uint64_t micros_between(Instant a, Instant b) {
  if (b <= a) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<Micros>(b - a).count());
}

// Framed size when the unit was normalized, else its physical size.
std::uint64_t measure(const Unit& u) { return u.normalization ? u.normalization->framed_bytes : u.bytes; }

// A 32-bit rate times the payload of up to 256 units can pass 64 bits, hence the wider type. The
// __extension__ keyword keeps pedantic builds from complaining about it.
__extension__ typedef unsigned __int128 u128;

std::uint32_t saturate_u32(u128 v) { return v > kU32Max ? kU32Max : static_cast<std::uint32_t>(v); }

}  // namespace

std::optional<DcCapacityBook> DcCapacityBook::create(ProbeKey key, std::uint64_t trial_id, std::uint32_t target_bps) {
  if (trial_id == 0 || target_bps == 0 || key.sid != 0) return std::nullopt;
  return DcCapacityBook(key, trial_id, target_bps);
}

DcCapacityBook::DcCapacityBook(ProbeKey key, std::uint64_t trial_id, std::uint32_t target_bps)
    : trial_id_(trial_id), key_(key), target_bps_(target_bps) {}

// The plain flag serves the book's own methods; the atomic is what trials can watch from other
// threads. Both must change, or a trial would go on reporting a dead book as current.
void DcCapacityBook::invalidate() {
  invalidated_ = true;
  live_->store(false, std::memory_order_release);
}

Unit* DcCapacityBook::find(UnitId id) {
  const auto it = units_.find(id);
  return it == units_.end() ? nullptr : &it->second;
}

// Bytes the target rate allows after the elapsed time, with a 5 ms head start so that a marker at
// time zero has some room. At 8,000,000 bps this gives 5,000 bytes at 0 ms, 105,000 at 100 ms, and
// stays at 300,000 from 295 ms on.
std::uint64_t DcCapacityBook::budget_bytes(Micros elapsed) const {
  const std::uint64_t us = std::min<std::uint64_t>(static_cast<std::uint64_t>(elapsed.count()), 295'000) + 5'000;
  return us * target_bps_ / 8'000'000;
}

// A unit reserved with a time counts as already started, so start() will refuse it later. Without
// one it waits for start(), and the window and budget are judged at `now` instead.
bool DcCapacityBook::reserve_inner(UnitId id, std::uint64_t bytes, std::optional<Instant> at, Instant now) {
  if (finished_ || invalidated_ || bytes < 1 || bytes > kMaxUnitBytes || units_.size() >= kMaxUnits) return false;
  if (units_.contains(id)) return false;
  if (budget_start_) {
    const Instant t = at.value_or(now);
    if (t >= *budget_start_ + kWindow) return false;
    // Only markers are held to the budget, but frames add to the same reserved total and so leave
    // less room for later markers. Overspending ends the whole book rather than just refusing the
    // unit: at 8,000,000 bps and 100 ms with 104,000 bytes reserved, a marker of 1,000 still fits
    // and one of 1,001 invalidates.
    if (id.kind == UnitId::Kind::ProbeMarker) {
      const Micros elapsed{std::min<std::uint64_t>(micros_between(*budget_start_, t), 300'000)};
      if (budget_bytes(elapsed) < sat_add(reserved_bytes_, bytes)) {
        invalidate();
        return false;
      }
    }
  }
  Unit unit;
  unit.started_at = at;
  unit.bytes = static_cast<std::uint32_t>(bytes);
  units_.emplace(id, unit);
  reserved_bytes_ = sat_add(reserved_bytes_, bytes);
  return true;
}

bool DcCapacityBook::start(UnitId id, Instant at) {
  Unit* unit = find(id);
  if (unit == nullptr || finished_ || unit->failed || unit->started_at) return false;
  // The window end is exclusive for starts, while complete() still accepts a time equal to it. A
  // late start fails the unit for good and ends derived trials, but does not set invalidated_, so
  // other units can still be reserved.
  if (frame_window_end_ && at >= *frame_window_end_) {
    unit->failed = true;
    live_->store(false, std::memory_order_release);
    return false;
  }
  unit->started_at = at;
  return true;
}

bool DcCapacityBook::complete(UnitId id, Instant at) {
  Unit* unit = find(id);
  if (unit == nullptr || finished_ || unit->failed || unit->completed_at || !unit->started_at ||
      at < *unit->started_at) {
    return false;
  }
  if (frame_window_end_ && at > *frame_window_end_) {
    unit->failed = true;
    live_->store(false, std::memory_order_release);
    return false;
  }
  unit->completed_at = at;
  return true;
}

// The first receipt wins and a repeat is refused. Completion is not required, so a receipt may be
// recorded before the unit's completion is.
bool DcCapacityBook::receipt(UnitId id, std::uint64_t stamp, Instant at) {
  Unit* unit = find(id);
  if (unit == nullptr || finished_ || unit->failed || stamp == 0 || unit->receipt) return false;
  unit->receipt = stamp;
  unit->receipt_at = at;
  return true;
}

// The unit is kept, so its id cannot be reserved again and its bytes stay in reserved_bytes_. This
// also works after the book has finished.
void DcCapacityBook::abandon(UnitId id) {
  if (Unit* unit = find(id)) {
    unit->failed = true;
    live_->store(false, std::memory_order_release);
  }
}

bool DcCapacityBook::contains(UnitId id) const {
  if (finished_ || invalidated_ || units_.empty()) return false;
  const auto it = units_.find(id);
  return it != units_.end() && !it->second.failed;
}

void DcCapacityBook::note_audio_offer(std::uint64_t bytes) {
  audio_offered_bytes_ = sat_add(audio_offered_bytes_, bytes);
  audio_offered_units_ = sat_inc(audio_offered_units_);
  audio_pending_ = sat_inc(audio_pending_);
}

void DcCapacityBook::complete_audio(std::uint64_t bytes, Instant at) {
  // A completion with no pending offer means the audio counts no longer match, so the book is
  // given up before the decrement could wrap below zero.
  if (audio_pending_ == 0) {
    invalidate();
    return;
  }
  audio_completed_units_ = sat_inc(audio_completed_units_);
  --audio_pending_;
  audio_completed_bytes_ = sat_add(audio_completed_bytes_, bytes);
  if (budget_start_ && at >= *budget_start_ + kWindow) invalidate();
}

// Units handed over in full whose receipt has not come. The order follows the hash map and carries
// no meaning.
std::vector<UnitId> DcCapacityBook::missing_handed_units() const {
  std::vector<UnitId> out;
  for (const auto& [id, unit] : units_) {
    if (unit.completed_at && !unit.failed && !unit.receipt) out.push_back(id);
  }
  return out;
}

DiagnosticCounts DcCapacityBook::diagnostic_counts() const {
  DiagnosticCounts d;
  for (const auto& [id, unit] : units_) {
    // The kind's numeric value is the array index, so a new kind needs a larger `kinds` array.
    // Failed units are counted here too.
    CapacityUnitCounts& c = d.kinds[static_cast<std::size_t>(id.kind)];
    c.offered_units = sat_inc(c.offered_units);
    c.offered_bytes = sat_add(c.offered_bytes, unit.bytes);
    if (unit.completed_at) {
      c.completed_units = sat_inc(c.completed_units);
      c.completed_bytes = sat_add(c.completed_bytes, unit.bytes);
    }
    if (unit.receipt) {
      c.receipted_units = sat_inc(c.receipted_units);
      c.receipted_bytes = sat_add(c.receipted_bytes, unit.bytes);
    }
  }
  d.audio_candidate = audio_candidate_.value_or(0);
  d.audio_offered_bytes = audio_offered_bytes_;
  d.audio_completed_bytes = audio_completed_bytes_;
  d.audio_offered_units = audio_offered_units_;
  d.audio_completed_units = audio_completed_units_;
  d.audio_pending = audio_pending_;
  d.invalidated = invalidated_;
  return d;
}

media_core::ladder::ProbeWindowEvidence DcCapacityBook::evidence() const {
  media_core::ladder::ProbeWindowEvidence e;
  e.trial_id = trial_id_;
  e.probe_id = key_.probe_id;
  e.target_bps = target_bps_;

  // An empty book or audio still pending can never count as fully receipted.
  bool all = !invalidated_ && audio_pending_ == 0 && !units_.empty();
  bool timely = true;
  const Unit* first_started = nullptr;
  const Unit* first_received = nullptr;
  std::optional<Instant> earliest_done, latest_done;
  std::uint64_t completed = 0, receipted = 0, last_stamp = 0;
  for (const auto& [id, u] : units_) {
    if (!u.started_at || !u.completed_at || !u.receipt || u.failed) all = false;
    // Both times are host times. A receipt recorded before the completion measures as 0 and is
    // timely.
    if (u.completed_at && u.receipt_at && micros_between(*u.completed_at, *u.receipt_at) > 1'000'000) timely = false;
    // On equal start times the larger unit is taken as the first, which makes the result
    // independent of map order and deducts the larger size below.
    if (u.started_at && (first_started == nullptr || *u.started_at < *first_started->started_at ||
                         (*u.started_at == *first_started->started_at && u.bytes > first_started->bytes))) {
      first_started = &u;
    }
    if (u.receipt) {
      receipted = sat_add(receipted, measure(u));
      last_stamp = std::max(last_stamp, *u.receipt);
      if (first_received == nullptr || *u.receipt < *first_received->receipt ||
          (*u.receipt == *first_received->receipt && measure(u) > measure(*first_received))) {
        first_received = &u;
      }
    }
    if (u.completed_at) {
      completed = sat_add(completed, u.bytes);
      earliest_done = earliest_done ? std::min(*earliest_done, *u.completed_at) : *u.completed_at;
      latest_done = latest_done ? std::max(*latest_done, *u.completed_at) : *u.completed_at;
    }
  }
  e.all_receipts = all;
  e.feedback_timely = all && timely;
  // The first unit opens the measured span, so its bytes are left out. Three receipted units of
  // 1,000 bytes stamped 10,000, 11,000 and 12,000 give 2,000 bytes over 2,000 µs. Saturation
  // covers a first-started unit that never completed and so may exceed the completed total.
  e.completed_bytes = sat_sub(completed, first_started ? first_started->bytes : 0);
  e.receipted_bytes = sat_sub(receipted, first_received ? measure(*first_received) : 0);
  if (latest_done && first_started) e.send_span_us = micros_between(*first_started->started_at, *latest_done);
  if (first_received) e.receive_span_us = sat_sub(last_stamp, *first_received->receipt);
  const std::uint64_t completion_span = latest_done ? micros_between(*earliest_done, *latest_done) : 0;
  // How much further apart the units arrived than they were completed: a receive span of 50 ms
  // against a completion span of 40 ms gives 10 ms. A train that arrived closer together gives 0.
  e.delay_growth_us = sat_sub(e.receive_span_us, completion_span);
  return e;
}

media_core::ladder::ProbeWindowEvidence DcCapacityBook::finish() && {
  finished_ = true;
  live_->store(false, std::memory_order_release);
  return evidence();
}

bool DcCapacityBook::normalize_dc_unit(UnitId id, SourceBinding binding, std::uint64_t physical, std::uint64_t framed,
                                       std::uint64_t payload, std::optional<DcCodecProfile> profile,
                                       SharedPredicate one, SharedPredicate two) {
  // An unset binding compares unequal to every binding, so normalization needs
  // set_source_binding() first. Sizes must nest as payload ≤ framed ≤ physical, and the 32-bit
  // limit on physical makes the later casts lossless.
  if (finished_ || invalidated_ || binding_ != binding || payload > framed || framed < 1 || framed > physical ||
      physical > kU32Max) {
    return false;
  }
  if (id.kind == UnitId::Kind::ProbeMarker) {
    if (profile || payload != 0) return false;
  } else if (!one || !two || payload == 0 || !profile) {
    return false;
  }
  Unit* unit = find(id);
  if (unit == nullptr || unit->completed_at || unit->failed || unit->normalization) return false;
  // Swaps the unit's estimate for its real size in the total: with 5,000 reserved, a unit going
  // from 1,000 to 1,200 leaves 5,200.
  reserved_bytes_ = unit->bytes > reserved_bytes_ ? physical : sat_add(reserved_bytes_ - unit->bytes, physical);
  unit->bytes = static_cast<std::uint32_t>(physical);
  unit->normalization = Normalization{std::move(profile), std::move(one), std::move(two),
                                      static_cast<std::uint32_t>(framed), static_cast<std::uint32_t>(payload)};
  // The real size may break a budget that the estimate met, so markers are checked again at their
  // start time. A false from here differs from the earlier refusals: the new sizes are already
  // stored and the book is invalidated.
  if (id.kind == UnitId::Kind::ProbeMarker && budget_start_) {
    const Instant started = unit->started_at.value_or(*budget_start_);
    const Micros elapsed{std::min<std::uint64_t>(micros_between(*budget_start_, started), 300'000)};
    if (budget_bytes(elapsed) < reserved_bytes_) {
      invalidate();
      return false;
    }
  }
  return true;
}

std::optional<NormalizedCapacity> DcCapacityBook::normalized_capacity() const {
  if (!binding_) return std::nullopt;
  const auto e = evidence();
  const auto demonstrated = e.demonstrated_bps();
  // At least 95 % of the target must be demonstrated, so a target of 10,000,000 needs 9,500,000.
  // The 64-bit operands keep the products from overflowing.
  if (!demonstrated || std::uint64_t{*demonstrated} * 100 < std::uint64_t{target_bps_} * 95) return std::nullopt;

  NormalizedCapacity out;
  u128 payload_sum = 0, physical_sum = 0;
  for (const auto& [id, u] : units_) {
    // Markers are left out of the payload and physical sums, yet their bytes remain in the
    // evidence behind `demonstrated`.
    if (id.kind == UnitId::Kind::ProbeMarker) continue;
    if (!u.normalization || !u.normalization->profile || !u.normalization->one || !u.normalization->two) {
      return std::nullopt;
    }
    payload_sum += u.normalization->payload_bytes;
    physical_sum += u.bytes;
    const DcCodecProfile& p = *u.normalization->profile;
    const auto same_flag = std::ranges::find(out.profiles, p.flag, &DcCodecProfile::flag);
    if (same_flag == out.profiles.end()) {
      out.profiles.push_back(p);
    } else if (*same_flag != p) {
      return std::nullopt;
    }
    out.ones.push_back(u.normalization->one);
    out.twos.push_back(u.normalization->two);
  }
  // Refuses a probe without frames, and guarantees a non-zero divisor for payload_bps.
  if (payload_sum == 0 || payload_sum > physical_sum || physical_sum > kU64Max) return std::nullopt;
  std::ranges::stable_sort(out.profiles, {}, [](const DcCodecProfile& p) { return p.flag != 0; });

  std::optional<Instant> latest;
  const Unit* first_started = nullptr;
  const Unit* first_received = nullptr;
  // Picks the first units by the same rules as evidence(). The two must stay in step, because the
  // payload deducted here is divided by the spans computed there.
  for (const auto& [id, u] : units_) {
    if (u.receipt_at) latest = latest ? std::max(*latest, *u.receipt_at) : *u.receipt_at;
    if (u.started_at && (first_started == nullptr || *u.started_at < *first_started->started_at ||
                         (*u.started_at == *first_started->started_at && u.bytes > first_started->bytes))) {
      first_started = &u;
    }
    if (u.receipt && (first_received == nullptr || *u.receipt < *first_received->receipt ||
                      (*u.receipt == *first_received->receipt && measure(u) > measure(*first_received)))) {
      first_received = &u;
    }
  }
  if (!latest) return std::nullopt;
  const auto payload_of = [](const Unit* u) -> u128 {
    return u && u->normalization ? u->normalization->payload_bytes : 0;
  };
  // Bytes over microseconds to bits per second: 25,000 bytes in 40,000 µs give 5,000,000. A zero
  // span counts as 1 µs to avoid dividing by zero, and the result is capped at 32 bits.
  const auto rate = [&](u128 bytes, std::uint64_t span) {
    const u128 less = bytes;
    return saturate_u32(less * 8'000'000 / std::max<std::uint64_t>(span, 1));
  };
  const u128 after_start = payload_sum - std::min(payload_sum, payload_of(first_started));
  const u128 after_receipt = payload_sum - std::min(payload_sum, payload_of(first_received));

  out.latest_receipt_at = *latest;
  out.valid_until = *latest + std::chrono::seconds(5);
  out.binding = *binding_;
  out.trial_id = trial_id_;
  out.payload_bytes = static_cast<std::uint64_t>(payload_sum);
  out.physical_bytes = static_cast<std::uint64_t>(physical_sum);
  out.key = key_;
  out.demonstrated_bps = *demonstrated;
  // Scales the demonstrated rate by the payload's share of the frames' physical bytes: 10,000,000
  // with 90,000 of 100,000 bytes gives 9,000,000.
  out.payload_bps = saturate_u32(u128{*demonstrated} * payload_sum / physical_sum);
  out.rate_bound_bps = std::min(rate(after_start, e.send_span_us), rate(after_receipt, e.receive_span_us));
  out.profile_count = out.profiles.size();
  return out;
}

std::optional<DcSourceTrial> DcCapacityBook::source_trial(
    std::uint64_t trial_id, std::uint32_t target_bps, std::uint64_t plan_revision, TrialWindow window,
    std::shared_ptr<const std::function<bool()>> predicate) const {
  if (finished_ || invalidated_ || trial_id != trial_id_ || target_bps != target_bps_ ||
      plan_revision != plan_revision_ || !binding_) {
    return std::nullopt;
  }
  // A failed unit has already lowered the live flag, so a trial made now would never be current.
  if (std::ranges::any_of(units_, [](const auto& entry) { return entry.second.failed; })) return std::nullopt;
  return DcSourceTrial{window,    live_, std::move(predicate), *binding_, trial_id_, geometry_,
                       recovery_, key_,  target_bps_};
}

bool DcSourceTrial::binding_current() const {
  // The lock fails once the book is gone, and otherwise keeps the flag alive for the read. The
  // predicate is called only while the book is live, and a missing predicate counts as not
  // current.
  const auto flag = live.lock();
  if (!flag || !flag->load(std::memory_order_acquire)) return false;
  return binding_predicate && (*binding_predicate)();
}

TrialWindow TrialWindow::starting_at(Instant t) {
  return TrialWindow{t, t + kWindow, t + std::chrono::milliseconds(1500)};
}

void AudioOfferHistory::note(Instant t, std::uint64_t bytes, Instant now) {
  if (!enabled) return;
  if (bytes == 0 || bytes > kU32Max) {
    offers_.clear();
    reset_at_ = now;
    return;
  }
  // Keeps 50 ms more than the 600 ms that allowance() sums, so that an offer old enough to pass
  // its span test can still be at the front.
  offers_.emplace_back(t, static_cast<std::uint32_t>(bytes));
  while (!offers_.empty() && t - offers_.front().first > std::chrono::milliseconds(650)) offers_.pop_front();
  // Too many offers drop the whole history, not just the oldest, and allowance() then gives
  // nothing for 600 ms.
  if (offers_.size() > 128) {
    offers_.clear();
    reset_at_ = now;
  }
}

std::optional<std::uint64_t> AudioOfferHistory::allowance(Instant now) const {
  using std::chrono::milliseconds;
  if (!enabled || !reset_at_ || now - *reset_at_ < milliseconds(600)) return std::nullopt;
  // Splits the last 600 ms into halves and allows the busier half plus the largest single offer:
  // halves of 12,000 and 15,000 with a largest offer of 1,500 give 16,500.
  std::uint64_t older = 0, newer = 0, largest = 0;
  for (const auto& [t, bytes] : offers_) {
    if (t < now - milliseconds(600) || t > now) continue;
    (t < now - milliseconds(300) ? older : newer) += bytes;
    largest = std::max<std::uint64_t>(largest, bytes);
  }
  // Zero means no audio was offered, unlike the empty result, which means it cannot be judged.
  // Returning here also ensures that front() and back() below have an element to read.
  if (older == 0 && newer == 0) return 0;
  // The history must span the whole window and still be running.
  if (now - offers_.front().first < milliseconds(600) || now - offers_.back().first > milliseconds(60)) {
    return std::nullopt;
  }
  if (older == 0 || newer == 0) return std::nullopt;
  return std::max(older, newer) + largest;
}

}  // namespace tavric_host::dc_capacity
