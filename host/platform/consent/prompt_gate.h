// One owner prompt at a time: concurrent requests of the same visitor in
// the same serving run join the open prompt and share its answer; any other
// request is refused as busy while it is open. The handler runs off the
// runtime's workers under a 90-second limit; a cancelled run, the limit, a
// panicking handler or no handler at all answer `Deny`.
//
//   consent::PromptGate gate(slot);                 // one per process, built by the composition
//   consent::RunToken run;                          // one per serving run of remote access
//   auto outcome = co_await gate.request_consent(req, run);
//   run.cancel();                                   // every waiter of this run: Deny at once
//
// A dialog the owner leaves open keeps the gate busy after its 90 seconds,
// until the handler returns; a request that joins meanwhile gets the
// published Deny at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/runtime/cancel.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"

#include "host/platform/consent/consent.h"

namespace tavric_host::consent {

inline constexpr std::chrono::seconds kPromptLimit{90};

// One serving run of the remote-access side. Copies share the identity and
// the cancellation; the epoch is the authorisation state's.
class RunToken {
 public:
  RunToken() : identity_(std::make_shared<Identity>()) {}
  void cancel() const { cancel_.cancel(); }
  bool is_cancelled() const { return cancel_.is_cancelled(); }
  const platform::runtime::CancellationToken& cancellation() const { return cancel_; }
  std::uint64_t epoch() const { return epoch_; }
  void set_epoch(std::uint64_t epoch) { epoch_ = epoch; }
  bool same_run(const RunToken& other) const { return identity_ == other.identity_; }

 private:
  struct Identity {};
  std::shared_ptr<Identity> identity_;
  platform::runtime::CancellationToken cancel_;
  std::uint64_t epoch_ = 0;
};

using OutcomeChannel = platform::runtime::watch::Receiver<std::optional<ConsentOutcome>>;

// Returns the outcome once it is published; Deny when the run is cancelled
// first or the prompt ends without one.
platform::runtime::Task<ConsentOutcome> await_decision(OutcomeChannel outcome,
                                                       platform::runtime::CancellationToken cancel);

class PromptGate {
 public:
  // Runs one request to its outcome; the production one asks the slot's
  // handler on the blocking pool. A test gives one that waits on its own.
  using Runner = std::function<platform::runtime::Task<ConsentOutcome>(ConsentReq)>;

  explicit PromptGate(const HandlerSlot& handlers);
  PromptGate(const HandlerSlot& handlers, Runner runner);

  platform::runtime::Task<ConsentOutcome> request_consent(ConsentReq req, RunToken run);
  // Empties the slot if it still holds prompt `id`.
  void clear_slot(std::uint64_t id);
  bool busy() const;

 private:
  struct State;
  static platform::runtime::Task<void> prompt_driver(std::shared_ptr<State> state, ConsentReq req,
                                                     platform::runtime::CancellationToken cancel,
                                                     platform::runtime::watch::Sender<std::optional<ConsentOutcome>> tx,
                                                     std::uint64_t id);

  // Shared with the detached prompt drivers, which outlive a request.
  std::shared_ptr<State> state_;
};

}  // namespace tavric_host::consent
