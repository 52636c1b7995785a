// The audio lane's writer, settings and offers as the capacity probes see
// them, handed out by the hub (`hub->audio_writer()`): writer generations
// (starting, ready, stopped), audio offers counted within their 300 ms window
// and booked on completion, permission and setting changes, and whether the
// audio is quiet. The audio bookkeeping is `AudioCapacity`; what an offer or
// a writer change spoils (the book, the receipts, the outcomes, the plan) is
// the hub's.
//
//   const AudioOfferPlace place = hub->audio_writer().place_audio_offer(bytes, now);
//   hub->audio_writer().complete_audio_offer(place, bytes, now);
#pragma once

#include <cstdint>
#include <functional>

#include "host/viewer_feedback/dc_capacity/capacity_book.h"
#include "host/viewer_feedback/feedback/capacity_plan.h"

namespace tavric_host::feedback {

class SessionFeedback;

// Where an audio offer of `bytes` begun at `now` was counted.
struct AudioOfferPlace {
  std::uint32_t kind = 2;  // as AudioOfferKind
  dc_capacity::ProbeKey identity;
  std::uint64_t generation = 0;
};

class AudioWriterSteps {
 public:
  explicit AudioWriterSteps(SessionFeedback& hub) : hub_(hub) {}
  AudioWriterSteps(const AudioWriterSteps&) = delete;
  AudioWriterSteps& operator=(const AudioWriterSteps&) = delete;

  // An audio offer guard dropped unfinished (kind as AudioOfferKind).
  void abandon_audio_offer(std::uint32_t kind, const dc_capacity::ProbeKey& identity, std::uint64_t generation);
  // The audio writer started or stopped: offers begun before no longer
  // touch probe state, and every running probe and queued outcome ends.
  void invalidate_audio_writer_topology();
  void note_audio_permission(bool granted, Instant when);
  // Writer generations only move forward: a report for an older writer is
  // ignored. A new or stopped writer spoils the evidence gathered so far; a
  // ready writer starts the 600 ms hold before audio may ride along a probe.
  void note_audio_writer_starting(std::uint64_t generation);
  void note_audio_writer_ready(std::uint64_t generation, Instant now);
  void note_audio_writer_stopped(std::uint64_t generation);
  // Runs the controller's `publish` step under the hub's lock, so that the
  // hub's view and the copies the encoder reads change together. A change
  // (or any setting while audio is not observed) spoils the evidence.
  void apply_audio_setting_if_changed(const std::function<void()>& publish, bool changed, Instant now);
  // An audio write on the single lane spoils a probe that does not count
  // audio, and, unless mixed accounting covers audio, the capacity book.
  void note_wt_audio_write();
  AudioOfferPlace place_audio_offer(std::uint64_t bytes, Instant now);
  // Books a written offer against the evidence it was counted in, when the
  // audio writer topology has not changed since.
  void complete_audio_offer(const AudioOfferPlace& place, std::uint64_t bytes, Instant now);
  // No audio offer in flight and, with a live controller, audio disabled and
  // never written on WebTransport; without one, `audio_off`.
  bool wt_capacity_audio_quiet();

 private:
  SessionFeedback& hub_;
};

}  // namespace tavric_host::feedback
