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

#include "host/pump_b3/audio.h"
#include "host/pump_b3/link_tick/estimator_end.h"
#include "host/stream_supervisor/child.h"
#include "host/stream_supervisor/error.h"
#include "host/stream_supervisor/forwarder_set.h"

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
    std::expected<pump_b3::link_tick::EstimatorEnd, std::string> end;  // or the join error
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

Result fold_audio_end(const ChildOutcome<pump_b3::audio::AudioEnd>& outcome);
Result fold_estimator_end(const ChildOutcome<pump_b3::link_tick::EstimatorEnd>& outcome);

// The reference mode's meaning of a forwarder's end; owns the session's set.
class ReferenceMediaConsequences {
 public:
  // Marks a secondary stream failed (its chain closed) at the given
  // generation.
  using MarkFailed = std::function<void(std::uint32_t sid, std::string_view reason, std::uint32_t confirm_gen)>;

  ReferenceMediaConsequences(std::unique_ptr<ForwarderSet> set, MarkFailed mark_failed)
      : set_(std::move(set)), mark_failed_(std::move(mark_failed)) {}

  ForwarderSet& set() noexcept { return *set_; }
  // None: the session goes on. A completion from a superseded forwarder or
  // for a stream no longer live changes nothing.
  std::optional<MediaOutcome> completed(const Completion& done);

 private:
  std::unique_ptr<ForwarderSet> set_;
  MarkFailed mark_failed_;
};

}  // namespace tavric_host::stream_supervisor
