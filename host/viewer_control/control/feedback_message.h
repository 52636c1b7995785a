// The one handler for what the viewer reports it received, decoded or
// presented, and for its requests to repair the picture: "link_fb", the
// probe, capacity and presentation receipts, "request_chroma_keyframe" and
// "request_keyframe". It writes into the session's feedback book and turns
// key-frame requests into key frames on the capture chain, or into recovery
// evidence for the actor. Called from the control loop ("control lane") and
// the unreliable-lane reader ("unreliable lane"); the label only shows in
// log lines. Nothing is answered to the viewer: refusals are counted and
// logged.
//
//   FeedbackContext ctx{.book = &book, .seen_visible = flag.get(), .keyframes = gate.get(), ...};
//   if (read_feedback_message(ctx, std::move(message), "control lane")) ++applied;
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "host/viewer_control/control/feedback_book.h"
#include "host/viewer_control/control/keyframe.h"
#include "host/viewer_control/input/client_message.h"

namespace tavric_host::control {

// `book` and `now_us` are required; without them nothing is handled.
struct FeedbackContext {
  FeedbackBook* book = nullptr;
  // Raised when a key frame of stream 0 is requested.
  std::atomic<bool>* seen_visible = nullptr;
  KeyframeRequestGate* keyframes = nullptr;
  // Absent: requests for other streams are dropped as for a stream that is
  // not live.
  SecondaryKeyframes* secondary = nullptr;
  // Absent unless the session has a native presentation.
  NativePresentation* native = nullptr;
  // Stream 0 without a recovery actor: forces the primary's next picture to
  // be a key once the gate takes a request. Absent: the request only raises
  // `seen_visible`.
  std::function<void()> primary_key;
  // Wall-clock microseconds.
  std::function<std::uint64_t()> now_us;
  // Who the native feedback timing rows name as their owner (the session).
  std::uint64_t diag_owner = 0;
};

// True only for "link_fb" feedback the book applied.
bool read_feedback_message(FeedbackContext& ctx, input::ClientMessage message, std::string_view lane);

}  // namespace tavric_host::control
