// What the session's shares and its thread hold: the clock, the flags, the
// inbox's messages and the clock holds they carry.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "googcc/src/lib/ffi.h"
#include "googcc/src/lib/response.h"
#include "googcc/src/session.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/watch.h"

namespace tavric_googcc::session::internal {

// Keeps the creating runtime's virtual clock still while it lives (work on
// the session thread that will answer a task of that runtime).
class ClockHold {
 public:
  explicit ClockHold(platform::runtime::Handle runtime) : runtime_(std::move(runtime)) {
    runtime_->core().hold_clock();
  }
  ClockHold(ClockHold&& other) noexcept : runtime_(std::move(other.runtime_)) { other.runtime_.reset(); }
  ClockHold& operator=(ClockHold&&) = delete;
  ClockHold(const ClockHold&) = delete;
  ~ClockHold() {
    if (runtime_) runtime_->core().release_clock();
  }

 private:
  std::optional<platform::runtime::Handle> runtime_;
};

// Fixed at creation and shared by the shares and the thread.
struct Common {
  Common(platform::runtime::Handle runtime_in, platform::runtime::Instant epoch_in, bool timing_in)
      : runtime(std::move(runtime_in)), epoch(epoch_in), timing(timing_in) {}

  uint64_t now() const;
  ffi::Result<platform::runtime::Instant> instant_at(uint64_t us) const;

  platform::runtime::Handle runtime;
  platform::runtime::Instant epoch;
  bool timing;
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> write_starts{0};
};

using Reply = ffi::Result<Response>;

struct CommandMessage {
  PreparedCommand command;
  platform::runtime::oneshot::Sender<Reply> reply;
  ClockHold hold;
};
struct CloseMessage {};
using Message = std::variant<CommandMessage, CloseMessage>;

struct SessionState {
  SessionState(std::shared_ptr<Common> common_in, platform::runtime::mpsc::Sender<Message> sender_in,
               platform::runtime::watch::Receiver<bool> ended_in)
      : common(std::move(common_in)), sender(std::move(sender_in)), ended(std::move(ended_in)) {}
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;
  ~SessionState() { close(); }
  void close() const;

  std::shared_ptr<Common> common;
  platform::runtime::mpsc::Sender<Message> sender;
  // Its sender goes away as the thread's last act.
  platform::runtime::watch::Receiver<bool> ended;
  platform::runtime::Mutex<> wire_turn;
};

struct WireTurnState {
  std::shared_ptr<SessionState> session;
  platform::runtime::Mutex<>::Guard guard;
};

// The body of the session thread: creates the engine, answers start-up, runs
// the loop, and tears down on this thread.
struct ThreadStart {
  // First, so that it goes last.
  platform::runtime::watch::Sender<bool> ended;
  std::shared_ptr<Common> common;
  EngineFactory make_engine;
  std::optional<platform::runtime::mpsc::Receiver<Message>> inbox;
  platform::runtime::oneshot::Sender<ffi::Result<void>> started;
  std::optional<ClockHold> start_hold;
};
void run_thread(ThreadStart start);

}  // namespace tavric_googcc::session::internal
