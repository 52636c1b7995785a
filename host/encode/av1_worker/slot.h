// The one-slot mailbox between the capture callback and the AV1 worker: the
// callback reads a captured surface back into a BGRA frame only when the slot
// stages it, a newer staging replaces an older one (keeping its key request,
// its start-up token and its damage), and the worker takes the newest.
//
//   slot->stage(want_key, now_us, interval_us, last_stage_us, [&]() -> std::optional<Av1Work> {
//     return Av1Work::normal(fid, read_back(pb), want_key, gen);   // none: nothing staged
//   });
//   auto taken = slot->take();   // the worker: the work and what it replaced
//
// The read-back runs under the slot lock, so two stagings of one interval
// never overlap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "media-core/frame/frame.h"

namespace tavric_host::av1_worker {

inline constexpr std::size_t kStageHistory = 16;

// One staged frame.
struct Av1Work {
  // A warm start-up hand-off token (reservation, prior fid) the worker
  // validates when it accepts the work.
  std::optional<std::pair<std::uint64_t, std::uint32_t>> startup;
  media_core::frame::Frame frame;
  std::uint64_t gen = 0;
  std::uint32_t fid = 0;
  bool want_kf = false;

  static Av1Work normal(std::uint32_t fid, media_core::frame::Frame frame, bool want_kf, std::uint64_t gen) {
    return Av1Work{std::nullopt, std::move(frame), gen, fid, want_kf};
  }
};

class Av1Slot {
 public:
  using Readback = std::function<std::optional<Av1Work>()>;

  // Stages what `readback` yields (false, slot untouched, when it yields
  // nothing). `now_us`, `interval_us` and `last_stage_us` are the caller's
  // cadence inputs; the slot keeps its own wall-clock stage times.
  bool stage(bool want_key, std::uint64_t now_us, std::uint64_t interval_us, std::uint64_t last_stage_us,
             const Readback& readback);

  // A start-up hand-off for build `gen`: work of that build already staged
  // (a newer image) takes the token and keeps its frame id; otherwise what
  // `make` yields is staged. Either way the worker is woken.
  enum class StartupStage : std::uint8_t { Attached, Staged, Nothing };
  StartupStage stage_startup(std::uint64_t gen, std::pair<std::uint64_t, std::uint32_t> startup, const Readback& make);

  struct Taken {
    Av1Work work;
    // Rectangles of works replaced before this one was taken.
    std::vector<media_core::frame::DamageRect> gathered;
    // A replaced work had unknown damage.
    bool damage_unknown = false;
  };
  // The staged work with the damage it replaced (clearing both); none when
  // nothing waits.
  std::optional<Taken> take();
  // Waits until a work is staged or `stop` says so.
  template <typename Stop>
  std::optional<Taken> wait_take(Stop stop) {
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return staged_.has_value() || stop(); });
    }
    return take();
  }
  // The staged work when `ready` says it may go now (it sees the work under
  // the slot lock); none, leaving the work staged, otherwise.
  std::optional<Taken> take_if(const std::function<bool(const Av1Work&)>& ready);
  // Stagings so far; a waiter compares it to see a new one.
  std::uint64_t stage_count() const;
  // Waits at most `d` for a staging after the `seen`-th one, or for `notify`.
  template <typename Rep, typename Period>
  void wait_new_stage(std::uint64_t seen, std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    ready_.wait_for(lock, d, [&] { return stages_ != seen || woken_; });
    woken_ = false;
  }
  // Wakes a waiter at once (the worker then looks at its stop condition).
  void notify() {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    ready_.notify_all();
  }
  // Wall-clock µs of the last 16 stagings with real damage, oldest first.
  std::vector<std::uint64_t> damage_history() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::optional<Av1Work> staged_;
  std::uint64_t stages_ = 0;
  bool woken_ = false;
  std::vector<media_core::frame::DamageRect> gathered_;
  bool damage_unknown_ = false;
  mutable std::mutex history_mu_;
  std::deque<std::uint64_t> history_;
};

// `TAVRIC_STAGE_TRACE`: on when set (any value); read once. Staging lines go
// to standard error.
bool stage_trace_enabled();

}  // namespace tavric_host::av1_worker
