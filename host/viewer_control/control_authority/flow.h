// How one viewer control message was handled, as the control authority and
// the message loop's handlers answer it. The common answers are synchronous
// and allocate nothing; a handler that has to wait (an actor commit, a reply
// route) answers `wait` with the task the loop awaits before it reads the
// next frame.
//
//   Flow decide(ClientMessage& m) {
//     if (!m.is<ClientMessage::Claim>()) return Flow::not_handled();
//     if (queue_full) return Flow::end("claim queue full");
//     return Flow::handled();
//   }
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "platform/runtime/task.h"

namespace tavric_host::control::authority {

// A reason of the host's to end the session's control; its text is what the
// control task logs.
struct ControlError {
  std::string text;
  bool operator==(const ControlError&) const = default;
};

using ControlResult = std::expected<void, ControlError>;

class Flow {
 public:
  enum class Kind : std::uint8_t { handled, not_handled, wait, end };

  static Flow handled() { return Flow(Kind::handled); }
  // The message comes back to the caller (the loop acts on it itself).
  static Flow not_handled() { return Flow(Kind::not_handled); }
  static Flow end(std::string text) {
    Flow f(Kind::end);
    f.error_ = ControlError{std::move(text)};
    return f;
  }
  // Awaiting the task finishes the message; its error ends the loop.
  static Flow wait(platform::runtime::Task<ControlResult> task) {
    Flow f(Kind::wait);
    f.task_.emplace(std::move(task));
    return f;
  }

  Kind kind() const noexcept { return kind_; }
  const ControlError& error() const noexcept { return error_; }
  // Only for `wait`; once.
  platform::runtime::Task<ControlResult> take_task() { return std::move(*task_); }

 private:
  explicit Flow(Kind kind) : kind_(kind) {}

  Kind kind_;
  ControlError error_;
  std::optional<platform::runtime::Task<ControlResult>> task_;
};

}  // namespace tavric_host::control::authority
