// The message loop's handlers for viewer activity that is neither media nor
// feedback: input in the reference mode (to the injector through
// `forward_input`), "dictation" (onto the session's dictation queue) and the
// XR shell's "xrlog" lines (at most 20 a second, cut to size).
//
//   ActivityMessages activity({.input = &forward, .dictation = dictation_tx, .last_input_us = &last});
//   Flow f = activity.dictation(message);   // a full queue ends the loop: "dictation queue full"
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "host/viewer_control/control/input_classify.h"
#include "host/viewer_control/control_authority/flow.h"
#include "host/viewer_control/dictation/command.h"
#include "host/viewer_control/input/client_message.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/mpsc.h"

namespace tavric_host::control {

using authority::Flow;

inline constexpr std::uint32_t kXrLogPerWindow = 20;
inline constexpr std::size_t kXrLogKindChars = 40;
inline constexpr std::size_t kXrLogTextChars = 600;

struct ActivityContext {
  // The session's way to the injector; none: input is dropped.
  const ForwardContext* input = nullptr;
  // The session's dictation queue (8 commands); none: the queue is gone.
  std::optional<platform::runtime::mpsc::Sender<dictation::Command>> dictation;
  // Raised (never lowered) to the wall-clock µs of the last queued input.
  std::atomic<std::uint64_t>* last_input_us = nullptr;
  std::function<std::uint64_t()> now_us;
  std::function<platform::runtime::Instant()> clock = [] { return platform::runtime::now(); };
  std::uint64_t cid = 0;
};

class ActivityMessages {
 public:
  explicit ActivityMessages(ActivityContext ctx) : ctx_(std::move(ctx)) {}

  // Reference-mode input the loop admitted (`may_act`).
  Flow input(input::ClientMessage& message);
  // Queued without waiting (the loop then gives the session's worker a turn
  // before it reads on); a full or closed queue ends the loop.
  Flow dictation(input::ClientMessage& message);
  Flow xr_log(const input::ClientMessage& message);

 private:
  ActivityContext ctx_;
  std::optional<platform::runtime::Instant> xr_window_;
  std::uint32_t xr_count_ = 0;
};

}  // namespace tavric_host::control
