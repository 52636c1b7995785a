// The session thread: owns the engine, answers commands one at a time, and
// runs a clock tick by itself at the probe deadline the last reply named.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "googcc/src/cpu_time.h"
#include "googcc/src/internal/session_state.h"
#include "googcc/src/lib/command.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_googcc::session::internal {

namespace rt = platform::runtime;

namespace {

// A probe deadline fell due on the session's clock. The hold keeps that
// clock still until the thread has run the step and armed the next timer.
struct Wake {
  uint64_t generation = 0;
  ClockHold hold;
};

rt::Task<void> deadline_timer(rt::Instant at, uint64_t generation, rt::mpsc::UnboundedSender<Wake> wakes,
                              rt::Handle runtime) {
  co_await rt::sleep_until(at);
  (void)wakes.send(Wake{generation, ClockHold(std::move(runtime))});
}

template <typename T>
void put_first(std::vector<T>& carried, std::vector<T>& own) {
  if (carried.empty()) return;
  carried.insert(carried.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  own = std::move(carried);
  carried.clear();
}

template <typename T>
void append(std::vector<T>& carried, std::vector<T>& more) {
  carried.insert(carried.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

class Loop {
 public:
  Loop(std::shared_ptr<Common> common, Engine& engine, rt::mpsc::Receiver<Message> inbox)
      : common_(std::move(common)), engine_(engine), inbox_(std::move(inbox)) {
    auto [wake_tx, wake_rx] = rt::mpsc::unbounded_channel<Wake>();
    wake_tx_.emplace(std::move(wake_tx));
    wake_rx_.emplace(std::move(wake_rx));
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() { timer_.reset(); }

  rt::Task<void> run();

 private:
  bool due_now() const;
  bool run_command(CommandMessage& message);
  bool deadline_step();
  void set_deadline(std::optional<uint64_t> deadline);

  std::shared_ptr<Common> common_;
  Engine& engine_;
  rt::mpsc::Receiver<Message> inbox_;
  std::optional<rt::mpsc::UnboundedSender<Wake>> wake_tx_;
  std::optional<rt::mpsc::Receiver<Wake>> wake_rx_;
  std::optional<uint64_t> deadline_;
  uint64_t generation_ = 0;
  std::optional<rt::AbortOnDrop<void>> timer_;
  std::vector<uint64_t> carried_returns_;
  std::vector<probe::ProbeEvent> carried_probe_events_;
  std::vector<probe::PaddingEvent> carried_padding_events_;
};

bool Loop::due_now() const {
  if (!deadline_) return false;
  const ffi::Result<rt::Instant> at = common_->instant_at(*deadline_);
  return at.has_value() && *at <= common_->runtime.now();
}

rt::Task<void> Loop::run() {
  for (;;) {
    if (common_->closed.load(std::memory_order_acquire)) co_return;
    if (due_now()) {
      // Past due already: no timer will wake us, so hold the clock here.
      const ClockHold hold(common_->runtime);
      if (!deadline_step()) co_return;
      continue;
    }
    auto event = co_await rt::select_biased(wake_rx_->recv(), inbox_.recv());
    if (event.index() == 0) {
      std::optional<Wake>& wake = std::get<0>(event);
      if (!wake || wake->generation != generation_ || !deadline_) continue;  // stale
      if (!deadline_step()) co_return;
      continue;
    }
    std::optional<Message>& message = std::get<1>(event);
    if (!message || std::holds_alternative<CloseMessage>(*message)) co_return;
    if (!run_command(std::get<CommandMessage>(*message))) co_return;
  }
}

bool Loop::run_command(CommandMessage& message) {
  // Completed empty: the submitter hears that the session closed.
  if (common_->closed.load(std::memory_order_acquire) || message.reply.is_closed()) return false;
  const std::string& line = message.command.line();
  const bool write_start = line.size() >= 2 && line.starts_with("S ");
  const uint64_t now = common_->now();
  cpu_time::CpuTime before;
  if (common_->timing) before = cpu_time::thread_cpu_time_ns();
  Reply reply = [&]() -> Reply {
    const ffi::Result<TimeUs> time = TimeUs::create(now);
    if (!time) return std::unexpected(time.error());
    const ffi::Result<PreparedCommand> restamped = message.command.at_processing_time(*time);
    if (!restamped) return std::unexpected(restamped.error());
    return engine_.execute(*restamped);
  }();
  if (common_->timing && reply) {
    const cpu_time::CpuTime after = cpu_time::thread_cpu_time_ns();
    reply->timing.finished_us = common_->now();
    reply->timing.cpu_ns = after.ns - before.ns;
    reply->timing.cpu_valid = before.valid && after.valid && after.ns >= before.ns;
  }
  if (write_start && reply) common_->write_starts.fetch_add(1, std::memory_order_seq_cst);
  if (reply) {
    set_deadline(reply->next_probe_deadline_us);
    put_first(carried_returns_, reply->returned_emission_ids);
    put_first(carried_probe_events_, reply->probe_events);
    put_first(carried_padding_events_, reply->padding_events);
  }
  const bool fatal = !reply && reply.error().code > 1;
  // The timer for the new deadline is armed before the reply lets the clock go.
  const bool delivered = message.reply.send(std::move(reply)).has_value();
  return delivered && !fatal;
}

bool Loop::deadline_step() {
  const ffi::Result<TimeUs> time = TimeUs::create(common_->now());
  if (!time) return false;
  const ffi::Result<PreparedCommand> tick = prepare(command::ClockTick{}, *time);
  if (!tick) return false;
  ffi::Result<Response> reply = engine_.execute(*tick);
  if (!reply || !reply->emissions.empty()) return false;
  if (carried_returns_.size() + reply->returned_emission_ids.size() > kMaxCarriedReturnedEmissions ||
      carried_probe_events_.size() + reply->probe_events.size() > kMaxCarriedProbeEvents ||
      carried_padding_events_.size() + reply->padding_events.size() > kMaxCarriedPaddingEvents) {
    return false;
  }
  set_deadline(reply->next_probe_deadline_us);
  append(carried_returns_, reply->returned_emission_ids);
  append(carried_probe_events_, reply->probe_events);
  append(carried_padding_events_, reply->padding_events);
  return true;
}

void Loop::set_deadline(std::optional<uint64_t> deadline) {
  if (deadline == deadline_ && (timer_.has_value() || !deadline)) return;
  ++generation_;
  timer_.reset();
  deadline_ = deadline;
  if (!deadline) return;
  const ffi::Result<rt::Instant> at = common_->instant_at(*deadline);
  // Beyond the clock it never falls due; one already due runs at the next turn.
  if (!at || *at <= common_->runtime.now()) return;
  timer_.emplace(common_->runtime.spawn(deadline_timer(*at, generation_, *wake_tx_, common_->runtime)));
}

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Everything but the end signal; returns once the engine is destroyed.
void serve(ThreadStart& start) {
  ffi::Result<std::unique_ptr<Engine>> engine = start.make_engine();
  start.make_engine = nullptr;
  if (!engine) {
    (void)start.started.send(std::unexpected(engine.error()));
    return;
  }
  std::optional<rt::Runtime> runtime;
  try {
    runtime.emplace(rt::RuntimeOptions{.flavor = rt::Flavor::current_thread});
  } catch (...) {
    (void)start.started.send(std::unexpected(ffi::Error{2, failure_text(std::current_exception())}));
    return;
  }
  const bool listening = start.started.send(ffi::Result<void>{}).has_value();
  start.start_hold.reset();
  if (listening) {
    // Queued commands (and their holds) go with the loop's inbox, before the
    // runtime and the engine, all on this thread.
    Loop loop(start.common, **engine, std::move(*start.inbox));
    start.inbox.reset();
    runtime->block_on(loop.run());
  }
  start.inbox.reset();
  runtime.reset();
  engine->reset();
}

}  // namespace

void run_thread(ThreadStart start) {
  serve(start);
  start.common.reset();
  start.start_hold.reset();
  start.inbox.reset();
  // `start.ended` goes last: whoever waits for the end finds nothing left running.
}

}  // namespace tavric_googcc::session::internal
