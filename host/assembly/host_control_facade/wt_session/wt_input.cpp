/*
 * Passes a viewer's input batches to the input owner under the session's guard and returns whether
 * the owner accepted them. Acceptance and application are separate: the verdict is awaited here,
 * while a resize result arrives later over a oneshot channel and is translated for the control
 * side. The timestamped path also reports accepted batches through the session's callback.
 */
#include "host/assembly/host_control_facade/wt_session/internal/wt_input.h"

#include <utility>

#include "platform/runtime/task.h"

namespace tavric_host::host_control_facade {

namespace rt = platform::runtime;
namespace authority = control::authority;

// Any outcome other than a resize or a failure becomes ResizeNotApplied, so a batch that resized
// nothing still gets an answer.
authority::ResizeOutcome resize_outcome(const actor_input::ApplyOutcome& outcome) {
  if (const auto* resized = std::get_if<actor_input::Resized>(&outcome)) {
    return authority::ResizeApplied{resized->width, resized->height};
  }
  if (const auto* failed = std::get_if<actor_input::Failed>(&outcome)) return authority::ResizeRefused{failed->reason};
  return authority::ResizeNotApplied{};
}

namespace {
rt::Task<void> forward_resize(rt::oneshot::Receiver<actor_input::ApplyOutcome> applied,
                              rt::oneshot::Sender<authority::ResizeOutcome> reply) {
  auto outcome = co_await applied;
  // If the owner dropped its sender there is no outcome, and the reply is destroyed unsent.
  if (outcome) (void)reply.send(resize_outcome(*outcome));
}
}  // namespace

rt::Task<bool> SessionInput::submit_wait_received(std::vector<input::ClientMessage> batch, rt::Instant received_at,
                                                  std::uint32_t target_sid, bool click) {
  auto submitting = input_.submit_wait_received(guard_, target_sid, click, std::move(batch), std::nullopt, received_at);
  const bool accepted = co_await std::move(submitting) == actor_input::Verdict::Accepted;
  // Runs only after acceptance, and the callback may be empty.
  if (accepted && forwarded_) forwarded_();
  co_return accepted;
}

rt::Task<bool> SessionInput::submit_wait(std::vector<input::ClientMessage> batch,
                                         rt::oneshot::Sender<authority::ResizeOutcome> reply, std::uint32_t target_sid,
                                         bool click) {
  auto [tx, rx] = rt::oneshot::channel<actor_input::ApplyOutcome>();
  auto submitting = input_.submit_wait(std::move(tx), std::move(batch), guard_, target_sid, click);
  // Waits for the verdict only; the spawned task waits for the receipt.
  const bool accepted = co_await std::move(submitting) == actor_input::Verdict::Accepted;
  // The receipt comes later; a refused batch closes the viewer's reply.
  if (accepted) (void)rt::spawn(forward_resize(std::move(rx), std::move(reply)));
  co_return accepted;
}

}  // namespace tavric_host::host_control_facade
