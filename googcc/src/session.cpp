#include "googcc/src/session.h"

#include <chrono>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "googcc/src/internal/session_state.h"
#include "googcc/src/lib/controller.h"
#include "platform/env/env.h"
#include "platform/runtime/thread.h"

namespace tavric_googcc::session {

namespace rt = platform::runtime;

namespace {

constexpr uint64_t kMaxSessionUs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

class ControllerEngine final : public Engine {
 public:
  explicit ControllerEngine(Controller controller) : controller_(std::move(controller)) {}
  ffi::Result<Response> execute(const PreparedCommand& prepared) override { return controller_.execute(prepared); }

 private:
  Controller controller_;
};

ffi::Result<std::unique_ptr<Engine>> make_controller() {
  ffi::Result<Controller> controller = Controller::create();
  if (!controller) return std::unexpected(controller.error());
  return std::make_unique<ControllerEngine>(std::move(*controller));
}

bool timing_switch() {
  const platform::env::Value value = platform::env::read("TAVRIC_NATIVE_GOOGCC_TIMING");
  return value.bytes() == std::optional<std::string_view>("1");
}

rt::Task<ffi::Result<Response>> submit_to(std::shared_ptr<internal::SessionState> state, PreparedCommand command) {
  internal::Common& common = *state->common;
  if (common.closed.load(std::memory_order_acquire)) co_return std::unexpected(closed());
  std::optional<uint64_t> submitted;
  if (common.timing) submitted = common.now();
  auto [reply_tx, reply_rx] = rt::oneshot::channel<internal::Reply>();
  internal::Message message =
      internal::CommandMessage{std::move(command), std::move(reply_tx), internal::ClockHold(common.runtime)};
  if (!(co_await state->sender.send(std::move(message))).has_value()) co_return std::unexpected(closed());
  auto reply = co_await reply_rx;
  if (!reply) co_return std::unexpected(closed());
  internal::Reply out = std::move(*reply);
  if (out && submitted) out->timing.submitted_us = submitted;
  co_return out;
}

rt::Task<ffi::Result<WireTurn>> acquire_turn(std::shared_ptr<internal::SessionState> state) {
  if (state->common->closed.load(std::memory_order_acquire)) co_return std::unexpected(closed());
  rt::Mutex<>::Guard guard = co_await state->wire_turn.lock();
  if (state->common->closed.load(std::memory_order_acquire)) co_return std::unexpected(closed());
  co_return WireTurn(std::make_unique<internal::WireTurnState>(internal::WireTurnState{state, std::move(guard)}));
}

rt::Task<void> wait_ended(rt::watch::Receiver<bool> ended) {
  for (;;) {
    const auto changed = co_await ended.changed();
    if (!changed) co_return;
  }
}

}  // namespace

ffi::Error closed() { return ffi::Error{3, "GoogCC session closed"}; }

namespace internal {

uint64_t Common::now() const {
  const rt::Duration elapsed = runtime.now() - epoch;
  if (elapsed.count() <= 0) return 0;
  const auto us = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  return us >= kMaxSessionUs ? kMaxSessionUs : us;
}

ffi::Result<rt::Instant> Common::instant_at(uint64_t us) const {
  const uint64_t seconds = us / 1'000'000;
  const uint64_t nanos = (us % 1'000'000) * 1'000;
  int64_t total = 0;
  const bool overflow = seconds > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
                        __builtin_mul_overflow(static_cast<int64_t>(seconds), int64_t{1'000'000'000}, &total) ||
                        __builtin_add_overflow(total, static_cast<int64_t>(nanos), &total);
  std::optional<rt::Instant> at;
  if (!overflow) at = rt::checked_add(epoch, rt::Duration(total));
  if (!at) return std::unexpected(invalid("deadline exceeds monotonic clock"));
  return *at;
}

void SessionState::close() const {
  common->closed.store(true, std::memory_order_release);
  (void)sender.try_send(CloseMessage{});
}

}  // namespace internal

WireTurn::WireTurn(std::unique_ptr<internal::WireTurnState> state) : state_(std::move(state)) {}
WireTurn::WireTurn(WireTurn&&) noexcept = default;
WireTurn& WireTurn::operator=(WireTurn&&) noexcept = default;
WireTurn::~WireTurn() = default;

rt::Task<ffi::Result<Session>> Session::create() { return create(make_controller); }

rt::Task<ffi::Result<Session>> Session::create(EngineFactory make_engine) {
  const rt::Handle runtime = rt::Handle::current();
  auto common = std::make_shared<internal::Common>(runtime, runtime.now(), timing_switch());
  auto [sender, inbox] = rt::mpsc::channel<internal::Message>(kInboxCapacity);
  auto [started_tx, started_rx] = rt::oneshot::channel<ffi::Result<void>>();
  auto [ended_tx, ended_rx] = rt::watch::channel<bool>(false);
  try {
    internal::ThreadStart start{std::move(ended_tx),   common,      std::move(make_engine), std::move(inbox),
                                std::move(started_tx), std::nullopt};
    start.start_hold.emplace(runtime);
    rt::spawn_thread("tavric-googcc", [start = std::move(start)]() mutable { internal::run_thread(std::move(start)); });
  } catch (const std::system_error& e) {
    co_return std::unexpected(ffi::Error{2, std::string("start GoogCC thread: ") + e.what()});
  }
  auto started = co_await started_rx;
  if (!started) co_return std::unexpected(closed());
  if (!*started) co_return std::unexpected(started->error());
  co_return Session(
      std::make_shared<internal::SessionState>(std::move(common), std::move(sender), std::move(ended_rx)));
}

rt::Task<ffi::Result<Response>> Session::submit(PreparedCommand command) const {
  return submit_to(state_, std::move(command));
}

uint64_t Session::now() const { return state_->common->now(); }

ffi::Result<TimeUs> Session::time_at(rt::Instant instant) const {
  const rt::Instant epoch = state_->common->epoch;
  if (instant < epoch) return std::unexpected(invalid("deadline precedes session epoch"));
  int64_t nanos = 0;
  if (__builtin_sub_overflow(instant.time_since_epoch().count(), epoch.time_since_epoch().count(), &nanos)) {
    return std::unexpected(invalid("deadline exceeds clock domain"));
  }
  return TimeUs::create(static_cast<uint64_t>(nanos / 1'000));
}

ffi::Result<rt::Instant> Session::instant_at(uint64_t us) const { return state_->common->instant_at(us); }
rt::Instant Session::epoch() const { return state_->common->epoch; }
void Session::close() const { state_->close(); }
bool Session::is_closed() const { return state_->common->closed.load(std::memory_order_acquire); }
bool Session::timing() const { return state_->common->timing; }
uint64_t Session::write_starts() const { return state_->common->write_starts.load(std::memory_order_acquire); }

rt::Task<ffi::Result<WireTurn>> Session::acquire_wire_turn() const { return acquire_turn(state_); }

rt::Task<ffi::Result<PhysicalWrite>> Session::start_write(command::WriteStart start) const {
  return start_write_on(*this, start);
}

rt::Task<ffi::Result<PhysicalWrite>> Session::start_write_on(Session self, command::WriteStart start) {
  ffi::Result<TimeUs> time = TimeUs::create(self.now());
  if (!time) co_return std::unexpected(time.error());
  ffi::Result<PreparedCommand> prepared = prepare(start, *time);
  if (!prepared) co_return std::unexpected(prepared.error());
  ffi::Result<Response> reply = co_await self.submit(std::move(*prepared));
  if (!reply) co_return std::unexpected(reply.error());
  co_return PhysicalWrite(std::move(self), std::move(*reply));
}

rt::Task<void> Session::finished() const { return wait_ended(state_->ended); }

PhysicalWrite::PhysicalWrite(PhysicalWrite&& other) noexcept
    : session_(std::move(other.session_)), start_(std::move(other.start_)), finished_(other.finished_) {
  other.session_.reset();
}

PhysicalWrite::~PhysicalWrite() {
  if (session_ && !finished_) session_->close();
}

rt::Task<ffi::Result<WriteAccounting>> PhysicalWrite::finish(command::Completion completion) {
  if (!session_) co_return std::unexpected(closed());
  const Session session = *session_;
  ffi::Result<TimeUs> time = TimeUs::create(session.now());
  if (!time) co_return std::unexpected(time.error());
  const bool accepted = start_.write_start_accepted.value_or(false);
  ffi::Result<PreparedCommand> prepared = accepted ? prepare(completion, *time) : prepare(command::ClockTick{}, *time);
  if (!prepared) co_return std::unexpected(prepared.error());
  ffi::Result<Response> reply = co_await session.submit(std::move(*prepared));
  if (!reply) co_return std::unexpected(reply.error());
  finished_ = true;
  co_return WriteAccounting{start_, std::move(*reply)};
}

}  // namespace tavric_googcc::session
