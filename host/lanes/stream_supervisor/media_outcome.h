// Why a session's media loop ended, what a forwarder's end means in the
// reference mode, and how the estimator's and the audio child's teardown
// outcomes fold into the session's final result.
//
// At teardown the loop reaps the estimator, then the audio child (2 s each);
// when the loop ended with `Stopped`, the estimator's folded error wins, then
// the audio's, then a lane failure the latch still reports.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "host/lanes/lane_pump/audio.h"
#include "host/lanes/stream_supervisor/child.h"
#include "host/lanes/stream_supervisor/error.h"
#include "host/lanes/stream_supervisor/forwarder_set.h"
#include "host/viewer_feedback/link_tick/estimator_end.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"

namespace tavric_host::stream_supervisor {

struct MediaOutcome {
  struct Stopped {
    bool operator==(const Stopped&) const = default;
  };
  struct Fatal {
    std::string text;
    bool operator==(const Fatal&) const = default;
  };
  struct Estimator {
    std::expected<link_tick::EstimatorEnd, std::string> end;  // or the join error
    bool operator==(const Estimator&) const = default;
  };
  struct Audio {
    std::string text;
    bool operator==(const Audio&) const = default;
  };
  struct Primary {
    ForwarderEnd end;
    bool operator==(const Primary&) const = default;
  };
  struct Secondary {
    std::uint32_t sid = 0;
    bool transport = false;
    std::string why;
    bool operator==(const Secondary&) const = default;
  };
  struct ControlGone {
    bool operator==(const ControlGone&) const = default;
  };
  struct Reconcile {
    Error error;
    bool operator==(const Reconcile&) const = default;
  };
  // The tag is the index, in this order.
  std::variant<Stopped, Fatal, Estimator, Audio, Primary, Secondary, ControlGone, Reconcile> value;
  bool operator==(const MediaOutcome&) const = default;
};

Result fold_audio_end(const ChildOutcome<lane_pump::audio::AudioEnd>& outcome);
Result fold_estimator_end(const ChildOutcome<link_tick::EstimatorEnd>& outcome);

// What the session's media loop asks of its owner: the next change of the
// viewer's desired streams, how to apply it, what a forwarder's end means and
// how to stop every forwarder at teardown.
class MediaConsequences {
 public:
  virtual ~MediaConsequences() = default;
  // None once the request source has ended.
  virtual platform::runtime::Task<std::optional<DesiredSubs>> next_request() = 0;
  // An error ends the loop as `Reconcile`.
  virtual platform::runtime::Task<Result> apply(DesiredSubs request) = 0;
  // None: the session goes on.
  virtual std::optional<MediaOutcome> completed(const Completion& done) = 0;
  // Stops every live forwarder; the first error met.
  virtual platform::runtime::Task<Result> shutdown() = 0;
  // When the request source ended: `Stopped` if the owner's session stop
  // signal is set, else `ControlGone`.
  virtual bool stop_requested() const = 0;
};

// The reference mode's consequences; owns the session's set.
class ReferenceMediaConsequences final : public MediaConsequences {
 public:
  // Marks a secondary stream failed (its chain closed) at the given
  // generation.
  using MarkFailed = std::function<void(std::uint32_t sid, std::string_view reason, std::uint32_t confirm_gen)>;

  ReferenceMediaConsequences(std::unique_ptr<ForwarderSet> set, MarkFailed mark_failed)
      : set_(std::move(set)), mark_failed_(std::move(mark_failed)) {}
  // `desired` carries the viewer's wanted streams; the revision of every
  // fully applied publication goes out on `applied`, then `wake` is notified
  // (the link estimator's wake-up), when given.
  ReferenceMediaConsequences(std::unique_ptr<ForwarderSet> set, MarkFailed mark_failed,
                             platform::runtime::watch::Receiver<DesiredSubs> desired,
                             platform::runtime::watch::Sender<std::uint64_t> applied,
                             std::shared_ptr<platform::runtime::Notify> wake = nullptr)
      : set_(std::move(set)),
        mark_failed_(std::move(mark_failed)),
        desired_(std::move(desired)),
        applied_(std::move(applied)),
        wake_(std::move(wake)) {}

  ForwarderSet& set() noexcept { return *set_; }
  // Waits until the desired value changes, marks it seen and yields a copy;
  // none once its sender is gone (or without a desired channel).
  platform::runtime::Task<std::optional<DesiredSubs>> next_request() override;
  // Reconciles the set with the request's streams; on success publishes its
  // revision (skipped without a receiver) and wakes `wake` once.
  platform::runtime::Task<Result> apply(DesiredSubs request) override;
  // A completion from a superseded forwarder or for a stream no longer live
  // changes nothing.
  std::optional<MediaOutcome> completed(const Completion& done) override;
  // Stops the live streams in ascending order; keeps the first error.
  platform::runtime::Task<Result> shutdown() override;
  // The reference mode never reports a stop: an ended request source is
  // `ControlGone`.
  bool stop_requested() const override { return false; }

 private:
  std::unique_ptr<ForwarderSet> set_;
  MarkFailed mark_failed_;
  std::optional<platform::runtime::watch::Receiver<DesiredSubs>> desired_;
  std::optional<platform::runtime::watch::Sender<std::uint64_t>> applied_;
  std::shared_ptr<platform::runtime::Notify> wake_;
};

}  // namespace tavric_host::stream_supervisor
