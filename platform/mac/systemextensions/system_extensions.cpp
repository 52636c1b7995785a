/*
 * Plays the system's side of extension activation from a script. Submitting records the identifier
 * and queues a block, which later puts the scripted questions and outcome to the request's
 * delegate. One mutex guards the script, the records and the delegate reference of every request.
 * It is not held while a delegate runs, so a delegate may call back into these functions.
 */
#include "platform/mac/systemextensions/system_extensions.h"

#include <future>
#include <mutex>
#include <utility>

namespace platform::mac::systemextensions {

namespace {

struct Model {
  std::mutex mu;
  testing::Script script;
  std::vector<std::string> submitted;
  std::vector<ReplacementAction> answers;
};

Model& model() {
  static Model m;
  return m;
}

testing::Script current_script() {
  Model& m = model();
  std::lock_guard lock(m.mu);
  return m.script;
}

void answer(const std::shared_ptr<Request>& request, const testing::Script& script) {
  // This owning pointer keeps the delegate alive through all the calls below; if it is already
  // gone, nothing is delivered or recorded.
  std::shared_ptr<RequestDelegate> delegate = request->delegate();
  if (!delegate) return;
  if (script.installed) {
    const ExtensionProperties ext{request->identifier(), "new"};
    const ReplacementAction action = delegate->action_for_replacing(*request, *script.installed, ext);
    // Locked only after the delegate has answered: the mutex is not recursive, and
    // Request::delegate() takes it too.
    Model& m = model();
    std::lock_guard lock(m.mu);
    m.answers.push_back(action);
  }
  if (script.needs_approval) delegate->needs_user_approval(*request);
  // A result wins over an error when both are scripted; with neither, the request stays without an
  // outcome.
  if (script.result) {
    delegate->did_finish(*request, *script.result);
  } else if (script.error) {
    delegate->did_fail(*request, *script.error);
  }
}

}  // namespace

std::shared_ptr<Request> Request::activation(std::string identifier, std::shared_ptr<dispatch::Queue> queue) {
  if (auto raised = current_script().raise_on_create) throw ObjcException(*raised);
  return std::make_shared<Request>(std::move(identifier), std::move(queue));
}

void Request::set_delegate(std::weak_ptr<RequestDelegate> delegate) {
  std::lock_guard lock(model().mu);
  delegate_ = std::move(delegate);
}

std::shared_ptr<RequestDelegate> Request::delegate() const {
  std::lock_guard lock(model().mu);
  return delegate_.lock();
}

Manager& Manager::shared() {
  static Manager manager;
  return manager;
}

void Manager::submit(const std::shared_ptr<Request>& request) {
  testing::Script script = current_script();
  if (script.raise_on_submit) throw ObjcException(*script.raise_on_submit);
  {
    Model& m = model();
    std::lock_guard lock(m.mu);
    m.submitted.push_back(request->identifier());
  }
  // The block owns the request and the script as it stood at submission, so a later script or
  // reset does not change this answer.
  request->queue()->async([request, script = std::move(script)] { answer(request, script); });
}

namespace testing {

void reset() {
  Model& m = model();
  std::lock_guard lock(m.mu);
  m.script = {};
  m.submitted.clear();
  m.answers.clear();
}

void script(Script s) {
  Model& m = model();
  std::lock_guard lock(m.mu);
  m.script = std::move(s);
}

std::vector<std::string> submitted() {
  Model& m = model();
  std::lock_guard lock(m.mu);
  return m.submitted;
}

std::vector<ReplacementAction> replacement_answers() {
  Model& m = model();
  std::lock_guard lock(m.mu);
  return m.answers;
}

// Relies on the queue running blocks in order. The wait also keeps `done` alive until the block
// has used it.
void drain(dispatch::Queue& queue) {
  std::promise<void> done;
  std::future<void> delivered = done.get_future();
  queue.async([&done] { done.set_value(); });
  delivered.wait();
}

}  // namespace testing

}  // namespace platform::mac::systemextensions
