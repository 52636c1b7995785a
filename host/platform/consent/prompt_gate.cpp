/*
 * Lets one consent prompt be open at a time and shares its outcome among the requests that match
 * it. request_consent() opens the prompt, joins the open one or denies at once. The opener spawns
 * prompt_driver(), which runs the handler against a time limit and sends the outcome over a watch
 * channel, where await_decision() picks it up for opener and joiners alike.
 */
#include "host/platform/consent/prompt_gate.h"

#include "platform/log/log.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::consent {
namespace {

namespace rt = platform::runtime;
constexpr const char* kTarget = "tavric_host::consent";

}  // namespace

// Held by shared pointer by the gate and by each detached driver, so it can outlive the gate. The
// handler slot is only referenced and must outlive them both.
struct PromptGate::State {
  struct InFlight {
    std::string key;
    OutcomeChannel outcome;
    std::uint64_t id = 0;
    RunToken run;
    bool offer_link = false;
  };

  State(const HandlerSlot& h, Runner r) : handlers(h), runner(std::move(r)) {}

  const HandlerSlot& handlers;
  Runner runner;
  std::mutex mutex;
  std::optional<InFlight> slot;
  std::uint64_t next_id = 0;

  // The id check makes a late call harmless: once a newer prompt has taken the slot, an older id
  // no longer matches and nothing is cleared.
  void clear(std::uint64_t id) {
    std::lock_guard lock(mutex);
    if (slot && slot->id == id) slot.reset();
  }
};

PromptGate::PromptGate(const HandlerSlot& handlers)
    : PromptGate(handlers, [&handlers](ConsentReq req) -> rt::Task<ConsentOutcome> {
        // ask_owner() blocks its thread for the whole dialog, so it runs on the blocking pool and
        // leaves the runtime free to serve timers and cancellation.
        auto job = [&handlers, req = std::move(req)] { return handlers.ask_owner(req); };
        auto joined = co_await rt::spawn_blocking(std::move(job));
        if (!joined) {
          TAVRIC_WARN(kTarget, "consent: handler panicked — denying");
          co_return Deny{};
        }
        co_return *joined;
      }) {}

PromptGate::PromptGate(const HandlerSlot& handlers, Runner runner)
    : state_(std::make_shared<State>(handlers, std::move(runner))) {}

void PromptGate::clear_slot(std::uint64_t id) { state_->clear(id); }

bool PromptGate::busy() const {
  std::lock_guard lock(state_->mutex);
  return state_->slot.has_value();
}

rt::Task<ConsentOutcome> await_decision(OutcomeChannel outcome, rt::CancellationToken cancel) {
  for (;;) {
    if (cancel.is_cancelled()) co_return Deny{};
    {
      // Marks the value as seen before waiting, so an outcome sent after this check still ends the
      // wait below.
      auto current = outcome.borrow_and_update();
      if (current->has_value()) co_return **current;
    }
    auto woke = co_await rt::select_biased(cancel.cancelled(), outcome.changed());
    if (woke.index() == 0) co_return Deny{};
    if (!std::get<1>(woke)) {
      // The sender is gone, but it may have sent its outcome just before, so the last value is
      // read once more.
      auto last = outcome.borrow();
      if (last->has_value()) co_return **last;
      co_return Deny{};  // the prompt ended without an outcome
    }
  }
}

rt::Task<void> PromptGate::prompt_driver(std::shared_ptr<State> state, ConsentReq req, rt::CancellationToken cancel,
                                         rt::watch::Sender<std::optional<ConsentOutcome>> tx, std::uint64_t id) {
  auto job = rt::spawn(state->runner(std::move(req)));
  const auto deadline = rt::now() + kPromptLimit;
  // The order sets the priority when several are ready: cancellation, then the time limit, then
  // the handler's answer. The first two leave the outcome at Deny.
  auto first = co_await rt::select_biased(cancel.cancelled(), rt::sleep_until(deadline), job);
  ConsentOutcome outcome = Deny{};
  const bool from_job = first.index() == 2;
  if (first.index() == 1) TAVRIC_INFO(kTarget, "consent: prompt timed out — denying");
  if (from_job) {
    auto& joined = std::get<2>(first);
    if (joined) {
      outcome = *joined;
    } else {
      TAVRIC_WARN(kTarget, "consent: handler panicked — denying");
    }
  }
  (void)tx.send(std::optional<ConsentOutcome>(outcome));
  // The handler is still showing its dialog: the gate stays busy until it returns.
  if (!from_job) (void)co_await job;
  state->clear(id);
}

rt::Task<ConsentOutcome> PromptGate::request_consent(ConsentReq req, RunToken run) {
  if (!state_->handlers.has_handler()) {
    TAVRIC_WARN(kTarget, "consent: no UI handler registered — denying (fail-safe)");
    co_return Deny{};
  }
  const std::string key = req.provider + ":" + req.subject;
  // Starts as busy, so an open prompt that fails the join test below ends in a denial without a
  // branch of its own.
  enum class Way { start, join, busy } way = Way::busy;
  std::optional<OutcomeChannel> outcome;
  std::optional<rt::watch::Sender<std::optional<ConsentOutcome>>> sender;
  std::uint64_t id = 0;
  {
    // Testing the slot and claiming it happen under one lock, so two simultaneous requests cannot
    // both start a prompt.
    std::lock_guard lock(state_->mutex);
    auto& slot = state_->slot;
    if (!slot) {
      auto [tx, rx] = rt::watch::channel<std::optional<ConsentOutcome>>(std::nullopt);
      id = ++state_->next_id;
      slot = State::InFlight{key, rx, id, run, req.offer_link};
      outcome = std::move(rx);
      sender.emplace(std::move(tx));
      way = Way::start;
    } else if (slot->key == key && slot->run.same_run(run) && slot->run.epoch() == run.epoch() &&
               slot->offer_link == req.offer_link && !slot->run.is_cancelled()) {
      // If the prompt has timed out while its dialog is still up, the channel already holds Deny
      // and the joiner gets that at once.
      outcome = slot->outcome;
      way = Way::join;
    }
  }
  if (way == Way::busy) {
    TAVRIC_INFO(kTarget, "consent: a prompt for another visitor (or a dead run) is open — denying (busy)",
                {"key", key});
    co_return Deny{};
  }
  if (way == Way::join) {
    TAVRIC_INFO(kTarget, "consent: joining the in-flight prompt for this visitor", {"key", key});
    co_return co_await await_decision(std::move(*outcome), run.cancellation());
  }
  // The slot is claimed but no driver exists yet to free it; returning without clearing it would
  // leave the gate busy for good.
  if (run.is_cancelled()) {
    state_->clear(id);
    co_return Deny{};
  }
  // Detached, so the driver still informs the joiners and frees the slot if this request is
  // dropped.
  rt::spawn(prompt_driver(state_, std::move(req), run.cancellation(), std::move(*sender), id)).detach();
  co_return co_await await_decision(std::move(*outcome), run.cancellation());
}

}  // namespace tavric_host::consent
