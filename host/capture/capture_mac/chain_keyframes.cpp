#include "host/capture/capture_mac/chain_keyframes.h"

#include <utility>

namespace tavric_host::capture_mac::chain {

std::optional<video_au::BaseAu> KeyframeBook::last_keyframe() const {
  std::lock_guard lock(last_keyframe_mu_);
  return last_keyframe_;
}

void KeyframeBook::set_last_keyframe(video_au::BaseAu unit) {
  clear_key_budget();
  std::lock_guard lock(last_keyframe_mu_);
  last_keyframe_ = std::move(unit);
}

void KeyframeBook::record_key_budget(const video_au::BaseAu& unit, std::optional<std::uint32_t> applied_bps) {
  record_key_budget_session(unit, applied_bps, std::nullopt);
}

void KeyframeBook::record_key_budget_session(const video_au::BaseAu& unit, std::optional<std::uint32_t> applied_bps,
                                             std::optional<std::uint64_t> session) {
  // Held across the session check so a new AV1 session cannot interleave
  // with a late record of the old one.
  std::lock_guard lock(key_budget_mu_);
  if (session && *session != av1_budget_session_.load(std::memory_order_acquire)) return;
  if (!unit.is_key()) return;
  if (!applied_bps || *applied_bps == 0 || unit.src_gen != generation_.load(std::memory_order_relaxed)) {
    last_key_budget_.reset();
    return;
  }
  last_key_budget_ =
      KeyBudgetEvidence{unit.fid, unit.data.size(), unit.src_gen, unit.codec, unit.width, unit.height, *applied_bps};
}

std::uint64_t KeyframeBook::begin_av1_budget_session() {
  std::lock_guard lock(key_budget_mu_);
  last_key_budget_.reset();
  return av1_budget_session_.fetch_add(1, std::memory_order_acq_rel) + 1;
}

std::optional<KeyBudgetEvidence> KeyframeBook::last_key_budget() const {
  std::lock_guard lock(key_budget_mu_);
  return last_key_budget_;
}

void KeyframeBook::clear_key_budget() {
  std::lock_guard lock(key_budget_mu_);
  last_key_budget_.reset();
}

}  // namespace tavric_host::capture_mac::chain
