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
#include <mutex>
#include <optional>

#include "host/video_au/base_au.h"

namespace tavric_host::capture_mac::chain {

inline constexpr std::uint32_t NO_FID = 4294967295u;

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

  // Fid of the most recent base submission that carried a key request.
  std::atomic<std::uint32_t> last_kf_req_fid{NO_FID};
  // Wall-clock µs of the previous base unit; 0 = none yet.
  std::atomic<std::uint64_t> last_base_au_emit_us{0};
  std::atomic<bool> last_base_au_was_idr{false};

  // The last key frame, replayed to viewers that join.
  void set_last_keyframe(video_au::BaseAu unit) {
    std::lock_guard lock(last_keyframe_mu_);
    last_keyframe_ = std::move(unit);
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
  mutable std::mutex last_keyframe_mu_;
  std::optional<video_au::BaseAu> last_keyframe_;
};

}  // namespace tavric_host::capture_mac::chain
