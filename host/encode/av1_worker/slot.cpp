/*
 * Passes frames from a producer to a consumer through one optional work guarded by mu_. Staging
 * merges what the waiting work still owes into the new one before overwriting it, and taking moves
 * the work out along with the damage gathered since the last take. Times of large changes sit in a
 * separate list under history_mu_. Staging locks that mutex inside mu_, so nothing may take the
 * two in the opposite order.
 */
#include "host/encode/av1_worker/slot.h"

#include <cstdio>

#include "media-core/frame/wallclock.h"
#include "platform/env/env.h"

namespace tavric_host::av1_worker {
namespace {

bool stage_trace_rule(const platform::env::Value& v) { return v.is_set(); }
constinit platform::env::Switch<bool> kStageTrace("TAVRIC_STAGE_TRACE", stage_trace_rule);

// Real damage: no rectangles (unknown, so everything) or at least a
// thousandth of the frame.
bool real_damage(const media_core::frame::Frame& f) {
  if (f.damage_rects.empty()) return true;
  double area = 0;
  // Overlapping rectangles count twice. A 100×100 frame needs 10 damaged pixels: 10 × 1000 reaches
  // 10,000, while 9 × 1000 does not.
  for (const auto& r : f.damage_rects) area += static_cast<double>(r.width) * static_cast<double>(r.height);
  return area * 1000.0 >= static_cast<double>(f.width) * static_cast<double>(f.height);
}

}  // namespace

bool stage_trace_enabled() { return kStageTrace.get(); }

bool Av1Slot::stage(bool want_key, std::uint64_t /*now_us*/, std::uint64_t /*interval_us*/,
                    std::uint64_t /*last_stage_us*/, const Readback& readback) {
  std::unique_lock lock(mu_);
  const bool replaced_wanted_key = staged_ && staged_->want_kf;
  // Runs with mu_ held, so the callback must not call this slot's locking methods: the mutex is
  // not recursive.
  auto work = readback();
  if (!work) {
    if (stage_trace_enabled()) std::fprintf(stderr, "STAGE slot verdict=rejected\n");
    return false;
  }
  if (real_damage(work->frame)) {
    std::lock_guard history(history_mu_);
    history_.push_back(media_core::frame::wallclock_us());
    while (history_.size() > kStageHistory) history_.pop_front();
  }
  if (stage_trace_enabled()) {
    // Chosen before the merge below sets want_kf, or an inherited key would be traced as a plain
    // one. The want_key argument is used only here.
    const char* verdict = (want_key || work->want_kf) ? "key"
                          : replaced_wanted_key       ? "inherited-key"
                          : staged_                   ? "replaced"
                                                      : "staged";
    std::fprintf(stderr, "STAGE slot fid=%u verdict=%s\n", work->fid, verdict);
  }
  if (staged_) {
    // What the replaced work owed carries over: its key, its start-up token
    // (same source only) and its damage.
    if (staged_->want_kf) work->want_kf = true;
    if (!work->startup && staged_->gen == work->gen) work->startup = staged_->startup;
    if (staged_->frame.damage_rects.empty()) {
      // Stays set until the next take, even if later frames do list rectangles.
      damage_unknown_ = true;
    } else {
      gathered_.insert(gathered_.end(), staged_->frame.damage_rects.begin(), staged_->frame.damage_rects.end());
    }
  }
  staged_ = std::move(work);
  ++stages_;
  // Unlocked first so the woken thread does not block on mu_ at once.
  lock.unlock();
  ready_.notify_one();
  return true;
}

Av1Slot::StartupStage Av1Slot::stage_startup(std::uint64_t gen, std::pair<std::uint64_t, std::uint32_t> startup,
                                             const Readback& make) {
  StartupStage result = StartupStage::Nothing;
  {
    std::lock_guard lock(mu_);
    if (staged_ && staged_->gen == gen) {
      staged_->startup = startup;
      result = StartupStage::Attached;
    } else if (auto work = make()) {
      work->startup = startup;
      staged_ = std::move(work);
      ++stages_;
      result = StartupStage::Staged;
    }
  }
  if (result != StartupStage::Nothing) ready_.notify_one();
  return result;
}

std::optional<Av1Slot::Taken> Av1Slot::take() {
  std::lock_guard lock(mu_);
  if (!staged_) return std::nullopt;
  Taken taken{std::move(*staged_), std::exchange(gathered_, {}), std::exchange(damage_unknown_, false)};
  // Moving the value out leaves the optional engaged; without the reset the next take would return
  // a moved-from work.
  staged_.reset();
  return taken;
}

std::optional<Av1Slot::Taken> Av1Slot::take_if(const std::function<bool(const Av1Work&)>& ready) {
  std::lock_guard lock(mu_);
  if (!staged_ || !ready(*staged_)) return std::nullopt;
  Taken taken{std::move(*staged_), std::exchange(gathered_, {}), std::exchange(damage_unknown_, false)};
  staged_.reset();
  return taken;
}

std::uint64_t Av1Slot::stage_count() const {
  std::lock_guard lock(mu_);
  return stages_;
}

std::vector<std::uint64_t> Av1Slot::damage_history() const {
  // Needs only history_mu_, so a reader does not wait for a read-back running under mu_.
  std::lock_guard lock(history_mu_);
  return {history_.begin(), history_.end()};
}

}  // namespace tavric_host::av1_worker
