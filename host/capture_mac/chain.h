// The capture chain of one stream id as the encoder side sees it: the stream
// id, the source generation, the cooperative stop flag, the structural key
// request and the bookkeeping of the last emitted base unit.
//
// A chain lives for the whole process and is shared by the capture thread,
// the capture queue and VideoToolbox's output threads. The flags are atomics
// that order no other memory, so relaxed access is enough; the last key frame
// sits behind its own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "host/video_au/base_au.h"

namespace tavric_host::capture_mac::zc_sink {
class ZcSink;
}

namespace tavric_host::capture_mac::chain {

inline constexpr std::uint32_t NO_FID = 4294967295u;

// What a capture build captures: a display or a window.
struct SourceSel {
  enum class Kind : std::uint8_t { Display, Window };
  Kind kind = Kind::Display;
  std::uint32_t id = 0;
  friend bool operator==(const SourceSel&, const SourceSel&) = default;
};

// What a key frame of the current source cost, kept for the ladder's key
// budget: present only for a key of the current generation sent at a known
// applied rate.
struct KeyBudgetEvidence {
  std::uint32_t fid = 0;
  std::size_t bytes = 0;
  std::uint64_t src_gen = 0;
  std::optional<std::string> codec;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t applied_bps = 0;
  friend bool operator==(const KeyBudgetEvidence&, const KeyBudgetEvidence&) = default;
};

class CaptureChain {
 public:
  explicit CaptureChain(std::uint32_t sid) : sid_(sid) {}
  CaptureChain(const CaptureChain&) = delete;
  CaptureChain& operator=(const CaptureChain&) = delete;

  std::uint32_t sid() const noexcept { return sid_; }
  bool is_primary() const noexcept { return sid_ == 0; }

  // Bumped on every source change; sinks and outputs compare it with their
  // build generation.
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_relaxed); }
  void bump_generation() noexcept { generation_.fetch_add(1, std::memory_order_relaxed); }

  bool should_stop() const noexcept { return stop_.load(std::memory_order_relaxed); }
  void stop() noexcept { stop_.store(true, std::memory_order_relaxed); }

  // The structural key request: armed at creation so the first frame is a key.
  bool take_force_kf() noexcept { return force_kf_.exchange(false, std::memory_order_relaxed); }
  void arm_force_kf() noexcept { force_kf_.store(true, std::memory_order_relaxed); }
  bool force_kf() const noexcept { return force_kf_.load(std::memory_order_relaxed); }

  // The loss-recovery request (an LTR refresh), consumed by the next submission.
  bool take_recover() noexcept { return recover_.exchange(false, std::memory_order_relaxed); }
  void request_recover() noexcept { recover_.store(true, std::memory_order_relaxed); }
  // A key or recovery request is armed; consumes nothing.
  bool request_pending() const noexcept {
    return force_kf_.load(std::memory_order_relaxed) || recover_.load(std::memory_order_relaxed);
  }

  // The coded size of the base target for a capture size under `gen`: the
  // capture size itself unless a scaled target was set for that generation.
  std::pair<std::uint32_t, std::uint32_t> h264_target_dims(std::uint32_t width, std::uint32_t height,
                                                           std::uint64_t gen) const {
    std::lock_guard lock(target_mu_);
    if (target_ && target_->gen == gen) return {target_->width, target_->height};
    return {width, height};
  }
  void set_target_dims(std::uint64_t gen, std::uint32_t width, std::uint32_t height) {
    std::lock_guard lock(target_mu_);
    target_ = Target{gen, width, height};
  }

  // The chain's current zero-copy sink; a weak reference, so a stream that
  // dropped its sink also ends it here.
  std::shared_ptr<zc_sink::ZcSink> zc_sink() const {
    std::lock_guard lock(zc_sink_mu_);
    return zc_sink_.lock();
  }
  void set_zc_sink(std::weak_ptr<zc_sink::ZcSink> sink) {
    std::lock_guard lock(zc_sink_mu_);
    zc_sink_ = std::move(sink);
  }

  // Fid of the most recent base submission that carried a key request.
  std::atomic<std::uint32_t> last_kf_req_fid{NO_FID};
  // Wall-clock µs of the previous base unit; 0 = none yet.
  std::atomic<std::uint64_t> last_base_au_emit_us{0};
  std::atomic<bool> last_base_au_was_idr{false};

  // The last key frame, replayed to viewers that join. A new key frame makes
  // the previous key's budget evidence stale.
  void set_last_keyframe(video_au::BaseAu unit) {
    clear_key_budget();
    std::lock_guard lock(last_keyframe_mu_);
    last_keyframe_ = std::move(unit);
  }
  // Records what a key unit cost when it belongs to the current source and
  // its applied rate is known; otherwise forgets the evidence. A delta
  // changes nothing.
  void record_key_budget(const video_au::BaseAu& unit, std::optional<std::uint32_t> applied_bps) {
    if (!unit.is_key()) return;
    std::lock_guard lock(key_budget_mu_);
    if (!applied_bps || *applied_bps == 0 || unit.src_gen != generation()) {
      last_key_budget_.reset();
      return;
    }
    last_key_budget_ =
        KeyBudgetEvidence{unit.fid, unit.data.size(), unit.src_gen, unit.codec, unit.width, unit.height, *applied_bps};
  }
  std::optional<KeyBudgetEvidence> last_key_budget() const {
    std::lock_guard lock(key_budget_mu_);
    return last_key_budget_;
  }
  // Encoder replacements and path switches make the evidence stale.
  void clear_key_budget() {
    std::lock_guard lock(key_budget_mu_);
    last_key_budget_.reset();
  }
  std::optional<video_au::BaseAu> last_keyframe() const {
    std::lock_guard lock(last_keyframe_mu_);
    return last_keyframe_;
  }

 private:
  std::uint32_t sid_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> force_kf_{true};
  std::atomic<bool> recover_{false};
  struct Target {
    std::uint64_t gen = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  mutable std::mutex target_mu_;
  std::optional<Target> target_;
  mutable std::mutex zc_sink_mu_;
  std::weak_ptr<zc_sink::ZcSink> zc_sink_;
  mutable std::mutex key_budget_mu_;
  std::optional<KeyBudgetEvidence> last_key_budget_;
  mutable std::mutex last_keyframe_mu_;
  std::optional<video_au::BaseAu> last_keyframe_;
};

}  // namespace tavric_host::capture_mac::chain
