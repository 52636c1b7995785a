#include "host/lanes/lane_pump/audio_ctrl.h"

#include <limits>

#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/log/log.h"
#include "platform/runtime/panic.h"

namespace tavric_host::lane_pump::audio {

std::shared_ptr<AudioCtrl> AudioCtrl::create(Clock clock, std::shared_ptr<std::atomic<std::uint64_t>> host_stamp) {
  return std::shared_ptr<AudioCtrl>(new AudioCtrl(std::move(clock), std::move(host_stamp)));
}

AudioCtrl::AudioCtrl(Clock clock, std::shared_ptr<std::atomic<std::uint64_t>> host_stamp)
    : clock_(std::move(clock)), host_stamp_(std::move(host_stamp)) {
  if (!clock_) clock_ = [] { return platform::runtime::now(); };
}

platform::runtime::Instant AudioCtrl::now() const { return clock_(); }

std::shared_ptr<feedback::SessionFeedback> AudioCtrl::hub() const {
  if (!bound_.load(std::memory_order_acquire)) return nullptr;
  return hub_.lock();
}

void AudioCtrl::apply(bool enabled, std::uint32_t kbps) {
  std::lock_guard lock(settings_mutex_);
  const bool agreed = agreed_bitrate(kbps);
  // A new bitrate while audio stays off is only remembered: nothing is
  // encoded at it, so it is no change the lane or the hub must see.
  const bool changed = enabled != settings_.enabled || (settings_.enabled && agreed && kbps != settings_.bitrate);
  if (changed) {
    if (settings_.revision == std::numeric_limits<std::uint64_t>::max()) {
      platform::runtime::panic("audio settings revision exhausted");
    }
    ++settings_.revision;
    revision_copy_.store(settings_.revision, std::memory_order_release);
  }
  const auto publish = [&] {
    enabled_copy_.store(enabled, std::memory_order_release);
    if (agreed) bitrate_copy_.store(kbps, std::memory_order_relaxed);
  };
  // While audio stays off only the copies and the stored bitrate change; the
  // hub has nothing to re-check.
  auto h = changed || settings_.enabled ? hub() : nullptr;
  if (h) {
    h->audio_writer().apply_audio_setting_if_changed(publish, changed, now());
  } else {
    publish();
  }
  settings_.enabled = enabled;
  if (agreed) settings_.bitrate = kbps;
  if (!agreed && kbps != 0) TAVRIC_WARN(kAudioTarget, "audio: rejected non-agreed bitrate request", {"kbps", kbps});
}

AudioSettings AudioCtrl::settings_snapshot() const {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

native_audio::AgreedAudio AudioCtrl::agreed_audio() const {
  const AudioSettings s = settings_snapshot();
  return {.revision = s.revision, .enabled = s.enabled, .kbps = s.bitrate};
}

void AudioCtrl::bind_wt_capacity(const std::shared_ptr<feedback::SessionFeedback>& hub) {
  bool first = false;
  std::call_once(bound_once_, [&] {
    hub_ = hub;
    bound_.store(true, std::memory_order_release);
    first = true;
  });
  if (!first || !hub) return;
  std::lock_guard lock(writer_mutex_);
  if (generation_ == 0) return;
  hub->audio_writer().note_audio_writer_starting(generation_);
  if (ready_) hub->audio_writer().note_audio_writer_ready(generation_, now());
}

std::uint64_t AudioCtrl::start_capacity_audio_writer() {
  std::lock_guard lock(writer_mutex_);
  generation_ = generation_ == 0 || generation_ == std::numeric_limits<std::uint64_t>::max() ? 1 : generation_ + 1;
  ready_ = false;
  if (auto h = hub()) h->audio_writer().note_audio_writer_starting(generation_);
  return generation_;
}

void AudioCtrl::ready_capacity_audio_writer(std::uint64_t generation) {
  std::lock_guard lock(writer_mutex_);
  if (generation != generation_) return;
  ready_ = true;
  if (auto h = hub()) h->audio_writer().note_audio_writer_ready(generation, now());
}

void AudioCtrl::writer_stopped(std::uint64_t generation) {
  std::lock_guard lock(writer_mutex_);
  if (generation != generation_) return;
  ready_ = false;
  if (auto h = hub()) h->audio_writer().note_audio_writer_stopped(generation);
}

AudioCtrl::WriteGuard AudioCtrl::wt_audio_write() {
  writes_in_flight_.fetch_add(1);
  if (auto h = hub()) h->audio_writer().note_wt_audio_write();
  return WriteGuard(*this);
}

AudioCtrl::WriteGuard::~WriteGuard() {
  if (ctrl_ != nullptr) ctrl_->writes_in_flight_.fetch_sub(1);
}

std::optional<feedback::AudioOfferGuard> AudioCtrl::begin_capacity_audio_offer(std::uint64_t bytes) {
  auto h = hub();
  if (!h) return std::nullopt;
  return feedback::begin_audio_offer(std::move(h), bytes, now());
}

std::uint64_t AudioCtrl::wt_audio_writes() const {
  const std::int64_t n = writes_in_flight_.load();
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

}  // namespace tavric_host::lane_pump::audio
