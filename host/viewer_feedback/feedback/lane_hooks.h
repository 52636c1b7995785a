// What a forwarder lane reads of its session beside the lane table: whether
// the session ended, the base-media mark with the viewer's latest activity,
// the session's recovery cut as the lane sees it and the lane admission
// check. Each hub owns one; its lock is
// only ever held alone, and the bound hooks run with it released.
//
//   hooks.bind_lane_admission([](std::uint32_t sid, std::uint32_t epoch) { return sid == 0; });
//   if (hooks.lane_admitted(sid, epoch)) write_unit();
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace tavric_host::feedback {

class LaneHooks {
 public:
  // The session ended: the lanes stop reading the hooks (route, recovery
  // cut). Closing is for good.
  void close() noexcept { closed_.store(true, std::memory_order_release); }
  bool is_closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  // The base-media mark (wall µs): raised by atomic maximum, never lowered.
  void raise_base_media_mark(std::uint64_t wallclock_us) noexcept;
  std::uint64_t base_media_mark() const noexcept { return base_media_mark_.load(std::memory_order_acquire); }
  // The viewer's latest activity (wall µs, 0: none): raised to `now_us`
  // when the control loop forwards a viewer input, and with the base-media
  // mark, which a lane raises when it queues a base frame that counts as
  // activity; never lowered.
  void note_activity(std::uint64_t now_us) noexcept;
  std::uint64_t latest_activity_us() const noexcept {
    return std::max(latest_activity_us_.load(std::memory_order_acquire), base_media_mark());
  }

  // The session's recovery cut as one lane sees it, from the hook the link
  // tick binds (once; false when already bound). None while unbound or once
  // the session is closed.
  struct LaneCut {
    std::uint64_t cut_count = 0;
    std::uint64_t sctp_inflight_bytes = 0;
    std::uint64_t sctp_cwnd_bytes = 0;
    bool operator==(const LaneCut&) const = default;
  };
  using RecoveryCutHook = std::function<std::optional<LaneCut>(std::uint32_t sid, std::uint32_t epoch)>;
  bool bind_recovery_cut(RecoveryCutHook hook);
  std::optional<LaneCut> recovery_cut(std::uint32_t sid, std::uint32_t epoch);

  // Passes while the admission word is set, otherwise asks the admission
  // function (bound once; false when already bound); without a function
  // every lane is admitted.
  void set_lane_admission_word(bool set) noexcept { admission_word_.store(set, std::memory_order_release); }
  bool bind_lane_admission(std::function<bool(std::uint32_t sid, std::uint32_t epoch)> admits);
  bool lane_admitted(std::uint32_t sid, std::uint32_t epoch);

 private:
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> base_media_mark_{0};
  std::atomic<std::uint64_t> latest_activity_us_{0};
  std::atomic<bool> admission_word_{false};
  std::mutex mutex_;
  RecoveryCutHook recovery_cut_hook_;
  std::function<bool(std::uint32_t, std::uint32_t)> lane_admission_;
};

}  // namespace tavric_host::feedback
