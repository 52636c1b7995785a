// What a capacity probe must know of the session's audio: the offers in
// flight and the offer history (behind one lock with the audio writer's
// generations), the writer topology's generation, the viewer's last audio
// permission and the audio lane's controller. The steps that also touch the
// probe state (a writer change, a permission flip) are the hub's; this only
// keeps the values. Each hub owns one; its locks are taken alone or last.
//
//   if (audio.writer_starting(generation)) ...   // the history stops counting
//   auto allowance = audio.with_offers([now](auto& h) { return h.allowance(now); });
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "host/viewer_feedback/dc_capacity/capacity_book.h"

namespace tavric_host::feedback {

// What the hub reads of the session's audio lane controller.
class AudioCtrlView {
 public:
  virtual ~AudioCtrlView() = default;
  virtual bool audio_enabled() const = 0;
  // Audio writes on the WebTransport carrier in progress now.
  virtual std::uint64_t wt_audio_writes() const = 0;
};

class AudioCapacity {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  std::atomic<std::uint64_t>& offers_in_flight() noexcept { return offers_in_flight_; }
  bool offer_in_flight() const noexcept { return offers_in_flight_.load(std::memory_order_acquire) != 0; }
  std::uint64_t topology_generation() const noexcept { return topology_generation_.load(); }
  // Advances the topology generation; offers begun before belong to the old
  // one.
  std::uint64_t invalidate_topology() noexcept { return topology_generation_.fetch_add(1) + 1; }
  template <typename F>
  auto with_offers(F&& f) {
    std::lock_guard lock(offers_mutex_);
    return std::forward<F>(f)(offers_);
  }

  // Writer generations only move forward. A newer writer starting: the
  // history stops counting until it is ready (true when it moved).
  bool writer_starting(std::uint64_t generation);
  // The writer is ready: the history restarts empty at `now`.
  void writer_ready(std::uint64_t generation, Instant now);
  // The latest writer stopped (true when `generation` is it).
  bool writer_stopped(std::uint64_t generation);
  // (latest writer generation seen, the ready writer).
  std::pair<std::uint64_t, std::optional<std::uint64_t>> writer_generations();

  // Records the viewer's permission; true when it flipped.
  bool note_permission(bool granted, Instant when);
  // Granted, and noted at most 60 ms before `now`.
  bool permission_fresh(Instant now);

  // Set once; false when already set.
  bool set_ctrl(std::weak_ptr<const AudioCtrlView> ctrl);
  // The controller while it lives; none before one is set.
  std::shared_ptr<const AudioCtrlView> ctrl();

 private:
  std::atomic<std::uint64_t> offers_in_flight_{0};
  std::mutex offers_mutex_;
  dc_capacity::AudioOfferHistory offers_;
  std::uint64_t latest_writer_ = 0;            // under offers_mutex_
  std::optional<std::uint64_t> ready_writer_;  // under offers_mutex_
  std::atomic<std::uint64_t> topology_generation_{0};
  std::mutex permission_mutex_;
  std::optional<std::pair<bool, Instant>> permission_;
  std::mutex ctrl_mutex_;
  std::optional<std::weak_ptr<const AudioCtrlView>> ctrl_;
};

}  // namespace tavric_host::feedback
