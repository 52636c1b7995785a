// Capture-queue diagnostics of one capture run: what the callbacks are doing,
// a heartbeat block that proves the queue itself still runs, the verdict words
// that name a stall, the rule by which the watchdog rebuilds a stream that
// delivers no callbacks, and a one-shot process sample.
//
// From the health and stall lines an operator tells four cases apart: a
// blocked callback (heartbeat stops, entered > exited, the step names where),
// an upstream delivery failure (heartbeat runs, nothing enters), a content
// gate (callbacks finish, no submissions) and an encoder stall (submissions
// go on, no output).
//
// Counters are relaxed atomics: they are evidence for logs and a threshold
// rule, not synchronisation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/mac/dispatch/queue.h"

namespace tavric_host::capture_mac::diag {

// Steps of a capture callback.
namespace zc_op {
inline constexpr std::uint8_t IDLE = 0;
inline constexpr std::uint8_t ENTRY = 1;
inline constexpr std::uint8_t FLUSH_STASH = 2;
inline constexpr std::uint8_t VERIFY = 3;
inline constexpr std::uint8_t AV1_HANDOFF = 4;
inline constexpr std::uint8_t SCALED_LOCK = 5;
inline constexpr std::uint8_t SCALED_REBUILD = 6;  // reserved
inline constexpr std::uint8_t SCALED_SUBMIT = 7;
inline constexpr std::uint8_t FULL_LOCK = 8;
inline constexpr std::uint8_t FULL_SUBMIT = 9;
inline constexpr std::uint8_t CHROMA_HANDOFF = 10;
const char* name(std::uint8_t code) noexcept;
}  // namespace zc_op

inline constexpr std::uint32_t SHORT_DEADLINE_TICKS = 2;
inline constexpr std::uint64_t kNeverMs = ~std::uint64_t{0};
inline constexpr std::uint64_t kHeartbeatStaleMs = 2000;

struct Snapshot {
  std::uint64_t stream = 0;
  std::uint64_t entered = 0;
  std::uint64_t exited = 0;
  const char* step = "idle";
  std::uint64_t step_age_ms = 0;
  std::uint64_t heartbeat_age_ms = kNeverMs;
  std::uint64_t submits = 0;
};

class ZcDiag;

// The stall sampling the diagnostics of a capture run share: the program a
// stall runs (default "/usr/bin/sample"; tests put their own in place) and
// how many samplings started.
class StallSampling {
 public:
  void set_program(std::string path);
  std::string program() const;
  std::uint64_t started() const noexcept { return started_.load(); }
  void note_started() noexcept { started_.fetch_add(1, std::memory_order_relaxed); }

 private:
  mutable std::mutex mutex_;
  std::string program_ = "/usr/bin/sample";  // guarded by mutex_
  std::atomic<std::uint64_t> started_{0};
};

// Held by a capture callback from entry to exit.
class ZcCallbackGuard {
 public:
  explicit ZcCallbackGuard(ZcDiag& diag) : diag_(&diag) {}
  ZcCallbackGuard(ZcCallbackGuard&& o) noexcept : diag_(o.diag_) { o.diag_ = nullptr; }
  ZcCallbackGuard& operator=(ZcCallbackGuard&&) = delete;
  ~ZcCallbackGuard();

 private:
  ZcDiag* diag_;
};

class ZcDiag : public std::enable_shared_from_this<ZcDiag> {
 public:
  // Registers a recorder source; every counter starts at 0, the step idle.
  // A stall samples with `sampling` (none: a sampling of its own).
  static std::shared_ptr<ZcDiag> create(std::shared_ptr<StallSampling> sampling = nullptr);
  ~ZcDiag();
  ZcDiag(const ZcDiag&) = delete;
  ZcDiag& operator=(const ZcDiag&) = delete;

  ZcCallbackGuard enter(std::uint64_t stream);
  void set_op(std::uint8_t code);
  void add_submit() noexcept { submits_.fetch_add(1, std::memory_order_relaxed); }
  // Queues one heartbeat block unless one is already pending.
  void heartbeat(platform::mac::dispatch::Queue& queue);
  void begin_serving_episode() noexcept { serving_epoch_.fetch_add(1, std::memory_order_relaxed); }
  bool heartbeat_current_epoch() const noexcept;
  Snapshot snapshot() const;
  // Starts one process sample per diagnostic, on its own thread.
  void sample_once();

  std::uint64_t recorder_source() const noexcept { return recorder_source_; }
  bool heartbeat_pending() const noexcept { return hb_pending_.load(std::memory_order_relaxed); }

 private:
  friend class ZcCallbackGuard;
  ZcDiag() = default;
  void exit();

  std::shared_ptr<StallSampling> sampling_;
  std::uint64_t recorder_source_ = 0;
  std::atomic<std::uint64_t> stream_{0};
  std::atomic<std::uint64_t> entered_{0};
  std::atomic<std::uint64_t> exited_{0};
  std::atomic<std::uint8_t> op_{zc_op::IDLE};
  std::atomic<std::uint64_t> op_since_us_{0};
  std::atomic<std::uint64_t> submits_{0};
  std::atomic<std::uint64_t> heartbeat_us_{0};
  std::atomic<bool> hb_pending_{false};
  std::atomic<bool> sampled_{false};
  std::atomic<std::uint64_t> serving_epoch_{0};
  std::atomic<std::uint64_t> heartbeat_completed_epoch_{0};
};

// Verdict words of a stall line (ages in whole ms).
const char* zc_stall_verdict(std::uint64_t entered, std::uint64_t exited, std::uint64_t heartbeat_age_ms);

// What the watchdog knows at one zero-callback tick.
struct ZeroCallbackTick {
  bool is_display = true;
  std::size_t subscribers = 0;
  std::uint32_t dead_ticks = 0;  // consecutive zero-callback ticks, this one included
  std::uint32_t threshold = 0;
  bool request_pending = false;
  bool short_deadline_latch = false;
  // Why the retained idle path refuses this audience: none, "av1" or another reason.
  std::optional<std::string_view> idle_refusal;
  std::uint64_t stream_callbacks = 0;
  std::uint64_t entered = 0;
  std::uint64_t exited = 0;
  std::uint64_t heartbeat_age_ms = kNeverMs;
  bool responsive_idle_allowed = false;
  bool heartbeat_current_epoch = true;
};

bool zc_zero_callback_rebuild(const ZeroCallbackTick& t);

// True exactly on the first serving tick after idle.
class ResumeSlate {
 public:
  void mark_idle() noexcept { was_idle_ = true; }
  bool returned() noexcept { return std::exchange(was_idle_, false); }

 private:
  bool was_idle_ = false;
};

// The folder that receives the stall sample: next to `TAVRIC_LOG_FILE`, else
// `$HOME/Library/Logs`.
std::string stall_sample_folder(const char* log_file, const char* home);

}  // namespace tavric_host::capture_mac::diag
