// The per-session control of the Opus audio lane: whether audio is sent and
// at which agreed bitrate (48, 64, 96 or 128 kbit/s), published as lock-free
// copies for the encoder stage, and the lane writer's generations and writes
// in flight, forwarded to the session's feedback hub once one is bound.
//
//   auto ctrl = AudioCtrl::create();
//   ctrl->apply(true, 64);                        // the viewer asked for 64 kbit/s
//   WtAudioWriterGuard writer(ctrl, ctrl->start_capacity_audio_writer());
//   { auto w = ctrl->wt_audio_write(); ... write INIT ... }
//   ctrl->ready_capacity_audio_writer(writer.generation());
//
// Lock order: the settings lock or the writer lock, then the hub's locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "host/policy/native_audio/settings_view.h"
#include "host/viewer_feedback/feedback/audio_capacity.h"
#include "host/viewer_feedback/feedback/guards.h"
#include "host/viewer_feedback/feedback/session_feedback_fwd.h"
#include "platform/runtime/clock.h"

namespace tavric_host::lane_pump::audio {

inline constexpr std::string_view kAudioTarget = "tavric_host::pump_b3::audio";

// 48, 64, 96 or 128.
constexpr bool agreed_bitrate(std::uint32_t kbps) noexcept {
  return kbps == 48 || kbps == 64 || kbps == 96 || kbps == 128;
}

struct AudioSettings {
  std::uint64_t revision = 1;
  bool enabled = true;
  std::uint32_t bitrate = 96;
  bool operator==(const AudioSettings&) const = default;
};

class AudioCtrl final : public feedback::AudioCtrlView, public native_audio::AudioSettingsView {
 public:
  using Clock = std::function<platform::runtime::Instant()>;

  // Starts at (1, true, 96) with no hub. The clock stamps what the hub is
  // told (the runtime's clock unless given).
  // `host_stamp`: the host's stamp of the last audio write of any session,
  // moved with this session's own; none keeps only the session's.
  static std::shared_ptr<AudioCtrl> create(Clock clock = {},
                                           std::shared_ptr<std::atomic<std::uint64_t>> host_stamp = nullptr);
  AudioCtrl(const AudioCtrl&) = delete;
  AudioCtrl& operator=(const AudioCtrl&) = delete;

  // A settings request; a bitrate of 0 carries none. A bitrate outside the
  // agreed set keeps the previous one (with a warning); the enabled part
  // applies all the same. Fatal "audio settings revision exhausted" when
  // the revision has no room left.
  void apply(bool enabled, std::uint32_t kbps);
  AudioSettings settings_snapshot() const;
  // The same settings, as a native session's audio negotiation reads them.
  native_audio::AgreedAudio agreed_audio() const override;

  // Binds the hub (the first binding wins) and replays the writer state to it.
  void bind_wt_capacity(const std::shared_ptr<feedback::SessionFeedback>& hub);

  // A lane writer starts: its generation (never 0; wraps to 1).
  std::uint64_t start_capacity_audio_writer();
  // The writer of `generation` wrote and flushed its INIT; ignored for an older writer.
  void ready_capacity_audio_writer(std::uint64_t generation);

  // One lane write (an INIT or one chunk's packets) is in progress while it lives.
  class WriteGuard {
   public:
    explicit WriteGuard(const AudioCtrl& ctrl) noexcept : ctrl_(&ctrl) {}
    WriteGuard(WriteGuard&& other) noexcept : ctrl_(std::exchange(other.ctrl_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard();

   private:
    const AudioCtrl* ctrl_;
  };
  WriteGuard wt_audio_write();

  // A capacity offer for a frame of `bytes` about to be written; none without a hub.
  std::optional<feedback::AudioOfferGuard> begin_capacity_audio_offer(std::uint64_t bytes);
  // The instant offers are completed at.
  platform::runtime::Instant now() const;

  // What the encoder stage reads, without a lock.
  bool enabled_copy() const noexcept { return enabled_copy_.load(std::memory_order_relaxed); }
  std::uint32_t bitrate_copy() const noexcept { return bitrate_copy_.load(std::memory_order_relaxed); }
  std::uint64_t revision_copy() const noexcept { return revision_copy_.load(std::memory_order_acquire); }
  std::int64_t writes_in_flight() const noexcept { return writes_in_flight_.load(); }
  // Wall-clock time (µs) of the last packet message the lane wrote; 0 = never.
  std::uint64_t last_audio_write_us() const noexcept { return last_write_us_.load(std::memory_order_relaxed); }
  void note_audio_write(std::uint64_t wall_us) noexcept {
    last_write_us_.store(wall_us, std::memory_order_relaxed);
    if (host_stamp_) host_stamp_->store(wall_us, std::memory_order_relaxed);
  }

  // What the hub reads.
  bool audio_enabled() const override { return enabled_copy_.load(std::memory_order_acquire); }
  std::uint64_t wt_audio_writes() const override;

 private:
  friend class WtAudioWriterGuard;
  AudioCtrl(Clock clock, std::shared_ptr<std::atomic<std::uint64_t>> host_stamp);
  std::shared_ptr<feedback::SessionFeedback> hub() const;
  void writer_stopped(std::uint64_t generation);
  // For tests of the wrap: the generation the next start follows.
  friend struct AudioCtrlTestAccess;

  Clock clock_;
  mutable std::mutex settings_mutex_;
  AudioSettings settings_;
  std::mutex writer_mutex_;
  std::uint64_t generation_ = 0;
  bool ready_ = false;
  std::once_flag bound_once_;
  std::weak_ptr<feedback::SessionFeedback> hub_;
  std::atomic<bool> bound_{false};
  std::atomic<std::uint64_t> revision_copy_{1};
  std::atomic<bool> enabled_copy_{true};
  std::atomic<std::uint32_t> bitrate_copy_{96};
  mutable std::atomic<std::int64_t> writes_in_flight_{0};
  std::atomic<std::uint64_t> last_write_us_{0};
  const std::shared_ptr<std::atomic<std::uint64_t>> host_stamp_;
};

// Owned by one lane writer run for its whole life; dropping it reports that
// writer stopped, unless a newer writer has started since.
class WtAudioWriterGuard {
 public:
  WtAudioWriterGuard(std::shared_ptr<AudioCtrl> ctrl, std::uint64_t generation) noexcept
      : ctrl_(std::move(ctrl)), generation_(generation) {}
  WtAudioWriterGuard(WtAudioWriterGuard&& other) noexcept = default;
  WtAudioWriterGuard& operator=(WtAudioWriterGuard&&) = delete;
  WtAudioWriterGuard(const WtAudioWriterGuard&) = delete;
  WtAudioWriterGuard& operator=(const WtAudioWriterGuard&) = delete;
  ~WtAudioWriterGuard() {
    if (ctrl_) ctrl_->writer_stopped(generation_);
  }
  std::uint64_t generation() const noexcept { return generation_; }

 private:
  std::shared_ptr<AudioCtrl> ctrl_;
  std::uint64_t generation_;
};

}  // namespace tavric_host::lane_pump::audio
