// The shared, asynchronous front to one congestion controller. The
// controller lives on a dedicated thread ("tavric-googcc") that creates it,
// runs its commands one at a time in arrival order and destroys it; any task
// on any thread may hold the session and submit commands through a bounded
// inbox of 64 messages (a full inbox makes `submit` wait).
//
// The session's clock is the runtime that creates it: session time 0 is that
// runtime's `now()` at creation, and every command is restamped with the
// session time at which the thread starts it. While a command is queued or
// running it holds that runtime's clock, so a virtual-time runtime cannot jump
// ahead while the controller works; a probe deadline the controller asks for
// is a timer on that runtime, so in tests it falls due by ordinary sleeps.
//
//   auto session = co_await session::Session::create();       // ffi::Result
//   auto reply = co_await session->submit(*prepare(command::ClockTick{}, *TimeUs::create(session->now())));
//
// The session closes itself (fail-closed) whenever the host's view and the
// controller's state could part: an error reply with a code above 1, a reply
// its submitter abandoned, a physical write dropped unfinished, a deadline
// step that fails or would pile up output. A closed session stays closed; its
// owner creates a new one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "googcc/src/lib/command.h"
#include "googcc/src/lib/ffi.h"
#include "googcc/src/lib/response.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"

namespace tavric_googcc::session {

inline constexpr size_t kInboxCapacity = 64;
// What deadline steps may hand on to the next reply before the session ends.
inline constexpr size_t kMaxCarriedReturnedEmissions = 64;
inline constexpr size_t kMaxCarriedProbeEvents = 8;
inline constexpr size_t kMaxCarriedPaddingEvents = 8;

// What the session thread drives: the typed controller, or a scripted
// stand-in in tests. Made, used and destroyed on the session thread only.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual ffi::Result<Response> execute(const PreparedCommand& prepared) = 0;
};
using EngineFactory = std::function<ffi::Result<std::unique_ptr<Engine>>()>;

ffi::Error closed();

namespace internal {
struct SessionState;
struct WireTurnState;
}  // namespace internal

// One physical write at a time per session; dropping it lets the next one in.
class WireTurn {
 public:
  explicit WireTurn(std::unique_ptr<internal::WireTurnState> state);
  WireTurn(WireTurn&&) noexcept;
  WireTurn& operator=(WireTurn&&) noexcept;
  ~WireTurn();

 private:
  std::unique_ptr<internal::WireTurnState> state_;
};

struct WriteAccounting {
  Response start;
  Response completion;
};

class PhysicalWrite;

// A share of the session: copies are the same session. The last share
// dropped closes it.
class Session {
 public:
  // Starts the thread and creates the controller on it. Must be awaited on
  // the runtime whose clock the session keeps.
  static platform::runtime::Task<ffi::Result<Session>> create();
  static platform::runtime::Task<ffi::Result<Session>> create(EngineFactory make_engine);

  // The controller's reply (its service timing filled when the timing switch
  // is on), the controller's error, or `closed()`. A caller that stops
  // awaiting after the command was queued ends the session.
  platform::runtime::Task<ffi::Result<Response>> submit(PreparedCommand command) const;

  // Session microseconds now; saturates at 2^63 - 1, never fails.
  uint64_t now() const;
  // A runtime instant as session microseconds (code 1 when it precedes the
  // epoch or leaves the signed range).
  ffi::Result<TimeUs> time_at(platform::runtime::Instant instant) const;
  ffi::Result<platform::runtime::Instant> instant_at(uint64_t us) const;
  platform::runtime::Instant epoch() const;

  // Never waits; closing twice is harmless.
  void close() const;
  bool is_closed() const;
  bool timing() const;
  // Successful write-start commands so far (acquire).
  uint64_t write_starts() const;
  bool same_session(const Session& other) const { return state_ == other.state_; }

  platform::runtime::Task<ffi::Result<WireTurn>> acquire_wire_turn() const;
  // Submits the write-start at the session's time now; the guard must be
  // finished, or dropping it closes the session.
  platform::runtime::Task<ffi::Result<PhysicalWrite>> start_write(command::WriteStart start) const;

  // Completes once the session thread has ended and destroyed its controller.
  platform::runtime::Task<void> finished() const;

 private:
  explicit Session(std::shared_ptr<internal::SessionState> state) : state_(std::move(state)) {}
  static platform::runtime::Task<ffi::Result<PhysicalWrite>> start_write_on(Session session, command::WriteStart start);
  std::shared_ptr<internal::SessionState> state_;
};

class PhysicalWrite {
 public:
  PhysicalWrite(PhysicalWrite&& other) noexcept;
  PhysicalWrite& operator=(PhysicalWrite&&) = delete;
  PhysicalWrite(const PhysicalWrite&) = delete;
  ~PhysicalWrite();

  const Response& start() const { return start_; }
  // Submits the completion, or only a clock tick when the write start was
  // not accepted; the guard counts as finished once that succeeds. Await it
  // while the guard lives.
  platform::runtime::Task<ffi::Result<WriteAccounting>> finish(command::Completion completion);

 private:
  friend class Session;
  PhysicalWrite(Session session, Response start) : session_(std::move(session)), start_(std::move(start)) {}
  std::optional<Session> session_;
  Response start_;
  bool finished_ = false;
};

}  // namespace tavric_googcc::session
