// The hub's view of the session's audio lane: writer generations, setting
// and permission changes, and the audio offers counted against the running
// capacity evidence.
#include <chrono>

#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/feedback/switches.h"

namespace tavric_host::feedback {
namespace {

constexpr auto kOfferWindow = std::chrono::milliseconds(300);

bool within_window(std::optional<Instant> start, Instant now) { return start && now < *start + kOfferWindow; }

// Empties the offer history; a ready writer's 600 ms hold starts again now.
void restart_history(dc_capacity::AudioOfferHistory& history, Instant now) {
  if (history.enabled) history.note(now, 0, now);
}

}  // namespace

void AudioWriterSteps::note_audio_writer_starting(std::uint64_t generation) {
  std::lock_guard topology(hub_.topology_lock_);
  const bool moved = hub_.audio_.writer_starting(generation);
  if (moved && hub_.capabilities_.observed_audio_flag_enabled(hub_.context_.game_mode_on()))
    invalidate_audio_writer_topology();
}

void AudioWriterSteps::note_audio_writer_ready(std::uint64_t generation, Instant now) {
  std::lock_guard topology(hub_.topology_lock_);
  hub_.audio_.writer_ready(generation, now);
}

void AudioWriterSteps::note_audio_writer_stopped(std::uint64_t generation) {
  std::lock_guard topology(hub_.topology_lock_);
  if (!hub_.audio_.writer_stopped(generation)) return;
  if (hub_.capabilities_.observed_audio_flag_enabled(hub_.context_.game_mode_on())) invalidate_audio_writer_topology();
}

void AudioWriterSteps::note_audio_permission(bool granted, Instant when) {
  if (!hub_.capabilities_.observed_audio_flag_enabled(hub_.context_.game_mode_on())) return;
  std::lock_guard topology(hub_.topology_lock_);
  if (!hub_.audio_.note_permission(granted, when)) return;
  // Evidence gathered under the other permission no longer describes the lane.
  hub_.audio_.invalidate_topology();
  hub_.audio_.with_offers([when](dc_capacity::AudioOfferHistory& history) { restart_history(history, when); });
  bool had_book = false;
  {
    std::lock_guard lock(hub_.capacity_book_mutex_);
    if (hub_.capacity_book_) {
      hub_.capacity_book_->invalidate();
      had_book = true;
    }
  }
  if (had_book) hub_.plans_.set_plan(std::nullopt);
  hub_.outcomes_.clear();
}

void AudioWriterSteps::apply_audio_setting_if_changed(const std::function<void()>& publish, bool changed, Instant now) {
  std::lock_guard topology(hub_.topology_lock_);
  publish();
  if (!changed && hub_.capabilities_.observed_audio_flag_enabled(hub_.context_.game_mode_on())) return;
  hub_.audio_.invalidate_topology();
  hub_.audio_.with_offers([now](dc_capacity::AudioOfferHistory& history) { restart_history(history, now); });
  bool had_book = false;
  {
    std::lock_guard lock(hub_.capacity_book_mutex_);
    if (hub_.capacity_book_) {
      hub_.capacity_book_->invalidate();
      had_book = true;
    }
  }
  bool ended = false;
  {
    std::lock_guard lock(hub_.wt_probe_mutex_);
    if (hub_.wt_probe_.state() == wt_probe_diag::ProbeReceipts::State::Capacity) {
      hub_.wt_probe_.finish_capacity();
      ended = true;
    }
  }
  if (ended || had_book) hub_.plans_.set_plan(std::nullopt);
  hub_.outcomes_.clear();
}

void AudioWriterSteps::note_wt_audio_write() {
  std::lock_guard topology(hub_.topology_lock_);
  bool dropped = false;
  {
    std::lock_guard lock(hub_.wt_probe_mutex_);
    if (hub_.wt_probe_.state() == wt_probe_diag::ProbeReceipts::State::Capacity && !hub_.wt_probe_.audio()) {
      hub_.wt_probe_.finish_capacity();
      dropped = true;
    }
  }
  if (!hub_.capabilities_.mixed_audio_candidate(hub_.context_.game_mode_on())) {
    std::lock_guard lock(hub_.capacity_book_mutex_);
    if (hub_.capacity_book_) {
      hub_.capacity_book_.reset();
      dropped = true;
    }
  }
  if (dropped) hub_.plans_.set_plan(std::nullopt);
}

AudioOfferPlace AudioWriterSteps::place_audio_offer(std::uint64_t bytes, Instant now) {
  std::lock_guard topology(hub_.topology_lock_);
  AudioOfferPlace place;
  place.generation = hub_.audio_.topology_generation();
  if (hub_.capabilities_.mixed_audio_candidate(hub_.context_.game_mode_on())) {
    std::lock_guard lock(hub_.capacity_book_mutex_);
    if (hub_.capacity_book_) {
      auto& book = *hub_.capacity_book_;
      const std::optional<Instant> window = book.budget_window_start();
      if (!window || within_window(window, now)) {
        place.kind = 0;
        place.identity = book.key();
      }
      const std::optional<std::uint64_t> allowance = book.audio_allowance();
      if (allowance && within_window(window, now)) {
        book.note_audio_offer(bytes);
        if (bytes == 0 || *allowance < book.diagnostic_counts().audio_offered_bytes) book.invalidate();
      }
    }
  }
  if (hub_.capabilities_.wt_single_audio_flag_enabled(hub_.context_.game_mode_on())) {
    std::lock_guard lock(hub_.wt_probe_mutex_);
    auto& audio = hub_.wt_probe_.audio();
    if (hub_.wt_probe_.state() == wt_probe_diag::ProbeReceipts::State::Capacity && audio &&
        within_window(audio->start, now)) {
      audio->value = audio->value > UINT64_MAX - bytes ? UINT64_MAX : audio->value + bytes;
      if (audio->pending != UINT32_MAX) ++audio->pending;
      if (bytes == 0 || audio->allowance < audio->value) audio->failed = true;
      place.kind = 1;
      const auto& key = hub_.wt_probe_.key();
      place.identity = dc_capacity::ProbeKey{key.sid, key.epoch, key.probe_id};
    }
  }
  return place;
}

void AudioWriterSteps::complete_audio_offer(const AudioOfferPlace& place, std::uint64_t bytes, Instant now) {
  std::lock_guard topology(hub_.topology_lock_);
  if (!hub_.capabilities_.observed_audio_flag_enabled(hub_.context_.game_mode_on()) ||
      place.generation != hub_.audio_.topology_generation())
    return;
  if (place.kind == 0) {
    std::lock_guard lock(hub_.capacity_book_mutex_);
    if (hub_.capacity_book_ && hub_.capacity_book_->key() == place.identity)
      hub_.capacity_book_->complete_audio(bytes, now);
  } else if (place.kind == 1) {
    std::lock_guard lock(hub_.wt_probe_mutex_);
    const auto& key = hub_.wt_probe_.key();
    auto& audio = hub_.wt_probe_.audio();
    if (hub_.wt_probe_.state() != wt_probe_diag::ProbeReceipts::State::Idle && key.sid == place.identity.sid &&
        key.epoch == place.identity.epoch && key.probe_id == place.identity.probe_id && audio) {
      if (audio->pending == 0) {
        audio->failed = true;
      } else {
        --audio->pending;
        if (!within_window(audio->start, now)) audio->failed = true;
      }
    }
  }
  hub_.audio_.with_offers([now, bytes](dc_capacity::AudioOfferHistory& history) { history.note(now, bytes, now); });
}

}  // namespace tavric_host::feedback
