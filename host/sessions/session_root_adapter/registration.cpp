/*
 * Turns a session registration into a booked root: the egress slot, the quality slot if there is a
 * quality handle, and the completers' port are gathered into one set of inputs that the root's
 * coroutine takes over. The matching runtime half goes back to the caller. The attachment and the
 * book's stop signal arrive later, as arguments of the booked body.
 */
#include "host/sessions/session_root_adapter/registration.h"

#include <string>
#include <utility>

#include "platform/runtime/panic.h"

namespace tavric_host::session_root_adapter {

dispatch::SessionTaskRuntime ProductionRoots::register_root(dispatch::SessionRootRegistration registration) {
  // Reaping goes first because booking a lease that is still in the book is fatal, even if its
  // root has already ended.
  roots_.reap_finished();
  auto stop = roots_.stop_signal();
  auto supervised = dispatch::SupervisedSessionTask::make();
  auto reserved = egress_.reserve(registration.session, registration.task);
  if (!reserved) rt::panic("one egress reservation per registered root: " + reserved.error());
  std::optional<actor_quality::PolicyRegistration> quality;
  if (quality_) quality.emplace(quality_->reserve(registration.session, registration.task));

  // The book's root body is copyable; the root's own inputs are taken once,
  // by the one run of the body.
  struct Held {
    std::optional<RootInputs> inputs;
  };
  auto held = std::make_shared<Held>();
  // The receiver made here is a placeholder whose sender is gone at once; the body replaces it
  // with the book's receiver.
  held->inputs.emplace(RootInputs{registration.task, registration.session, registration.startup,
                                  rt::oneshot::channel<RootAttachment>().second, std::move(*reserved),
                                  std::move(quality), std::move(supervised.port), stop,
                                  RootReports::of(registration.lifecycle, std::move(registration.transport))});
  RootRunner runner = run_root_;
  roots_.book_root(registration.task, registration.session,
                   [held, runner](rt::oneshot::Receiver<RootAttachment> attachment,
                                  std::shared_ptr<stream_supervisor::StopSignal> roots_stop) -> rt::Task<void> {
                     // Moving the inputs into the coroutine frame ties the egress and quality
                     // slots to the root's task, not to copies of the body.
                     RootInputs inputs = std::move(*held->inputs);
                     held->inputs.reset();
                     inputs.attachment = std::move(attachment);
                     inputs.roots_stop = std::move(roots_stop);
                     // Out of the co_await operand (scripts/check_coawait.py says why).
                     auto root = runner(std::move(inputs));
                     co_await std::move(root);
                   });
  return std::move(supervised.runtime);
}

}  // namespace tavric_host::session_root_adapter
