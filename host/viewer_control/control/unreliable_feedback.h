// The session's unreliable lane as the control task reads it: microphone
// packets go to the microphone capture, every other datagram is one viewer
// feedback message, decoded strictly and handed to the feedback handler
// (feedback_message.h) with the label "unreliable lane". An undecodable or
// empty datagram is dropped; nothing is answered. With the native feedback
// timing trace on, a "native_presented" datagram logs its dispatch start and
// its end (or "dispatch-invalid").
//
//   auto sink = std::make_shared<FeedbackLaneSink>(FeedbackLaneParts{.book = book, .seen_visible = flag, ...});
//   ControlTaskInputs inputs{..., .unreliable = sink};
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "host/viewer_control/control/control_task.h"
#include "host/viewer_control/control/feedback_message.h"

namespace tavric_host::control {

// Decodes one datagram and hands it to the feedback handler; true when the
// handler applied it (link feedback the book took).
bool read_unreliable_feedback(FeedbackContext& ctx, std::span<const std::uint8_t> datagram);

// What the reader task shares with the control task; each part is held for
// as long as the reader runs.
struct FeedbackLaneParts {
  std::shared_ptr<FeedbackBook> book;
  std::shared_ptr<std::atomic<bool>> seen_visible;
  // The key-frame gate the session shares with the control lane and the
  // host's other sessions; none: one of the lane's own.
  std::shared_ptr<KeyframeRequestGate> keyframes;
  std::shared_ptr<SecondaryKeyframes> secondary;
  std::shared_ptr<NativePresentation> native;
  // Forces the primary's next picture to be a key (a request of stream 0
  // the gate took, without a recovery actor); none: not forced.
  std::function<void()> primary_key;
  // Wall-clock microseconds; none: the host's wall clock.
  std::function<std::uint64_t()> now_us;
  // The owner the native feedback timing rows name (the session's).
  std::uint64_t diag_owner = 0;
  // The process-wide microphone capture: one whole packet and the session's
  // capture generation. None: packets are dropped.
  std::function<void(std::vector<std::uint8_t> packet, std::uint64_t generation)> microphone;
};

class FeedbackLaneSink final : public UnreliableSink {
 public:
  explicit FeedbackLaneSink(FeedbackLaneParts parts);

  void microphone(std::vector<std::uint8_t> packet, std::uint64_t generation) override;
  bool feedback(std::span<const std::uint8_t> datagram) override;

 private:
  FeedbackLaneParts parts_;
  FeedbackContext ctx_;
};

}  // namespace tavric_host::control
