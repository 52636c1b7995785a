// The host-control actor as a running task, the host's handle to it, and
// the cell where it leaves its exit record.
//
// `spawn_host_actor` builds the runtime and spawns one task that serves it:
// a round, and when a round did nothing, a sleep until a producer signals
// the wake or a port task finishes (no signal is lost between the two: the
// wake counter is read before the round and again after the wait is armed).
// When the runtime halts the task waits until no producer holds a ticket,
// takes what is left out of custody, publishes the exit record once and only
// then drops what it took. Any other end (an abort, a fatal assertion) is
// caught by the exit guard, which publishes an unexpected exit instead, so
// the cell is always filled.
//
//   auto actor = spawn_host_actor(boot, clock, ports);     // inside the runtime
//   actor.lifecycle.request_shutdown();
//   auto status = co_await actor.wait();                   // Halted(ShutdownHalt)
//   ActorExit exit = co_await actor.join();
//
// Diagnostics: `dump` asks the running actor for a document, answered
// between rounds (at most two requests wait; a third is refused Busy); once
// the actor has stopped, the document is rendered from the runtime inside
// the exit record (`ExitCell::render_terminal`).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/runtime/mpsc.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/task.h"

#include "host-control/runtime/host_runtime.h"

namespace tavric_host_control::actor_loop {

using runtime::HostRuntime;
using runtime::RuntimeHalt;

struct ActorStatus {
  enum class Kind : std::uint8_t { Running, Halted, Unexpected };
  Kind kind = Kind::Running;
  std::optional<RuntimeHalt> halt;  // Halted only
  friend bool operator==(const ActorStatus&, const ActorStatus&) = default;
};
std::string_view name_of(ActorStatus::Kind kind) noexcept;

// A reply still owed when the actor stopped, and why it was not given.
struct OwedReply {
  ids::ReplyTarget target;
  std::string reason;
};

// A request for the running actor's diagnostics, answered between rounds.
struct ObserveRequest {
  platform::runtime::oneshot::Sender<journal::dump::DumpDocument> reply;
};
// Requests that may wait, and requests answered per pass of the loop.
inline constexpr std::size_t kObserveChannel = 2;
inline constexpr std::size_t kObservesPerPass = 2;

enum class DumpRefused : std::uint8_t { Busy };
std::string_view name_of(DumpRefused refused) noexcept;

// Why a host stop's waiter got no StopFinished: the actor had stopped
// taking items, its reply registry was exhausted, or it ended before the
// stop finished.
enum class StopRefused : std::uint8_t { NotDelivered, NotAnswered };

struct HaltedExit {
  std::unique_ptr<HostRuntime> runtime;  // as it stood after the exit drain
  RuntimeHalt halt;
  std::vector<OwedReply> owed;
  std::vector<ids::NotificationSourceId> discarded_sources;
  // Everything the halt left in custody, listed once.
  runtime::HaltReport report;
};
struct UnexpectedExit {
  // Its custody closed and sealed, its workers told to stop; what it still
  // held is in runtime->unexpected_custody().
  std::unique_ptr<HostRuntime> runtime;
  supervisor::CooperativeStopCounts stopped;
};
using ActorExit = std::variant<HaltedExit, UnexpectedExit>;

class ExitCell {
 public:
  // The first record wins; a later one is dropped. True when stored.
  bool publish(ActorExit exit);
  // Publishes an unexpected end, closing the runtime's custody under the
  // cell's lock, unless a record is already there.
  bool publish_unexpected(std::unique_ptr<HostRuntime> runtime);
  // The diagnostics of the runtime inside the record, rendered under the
  // cell's lock; none while nothing is published or once it was taken.
  std::optional<journal::dump::DumpDocument> render_terminal();
  // None while nothing is published; the fixed status afterwards, also once taken.
  std::optional<ActorStatus> terminal_status();
  // The record, once; only after the task was joined.
  ActorExit take_once();
  // Register before reading the status.
  platform::runtime::Notified notified() { return published_.notified(); }
  // How many records were offered and how many were kept (one at most).
  std::uint64_t offered() const noexcept { return offered_.load(); }

 private:
  enum class Slot : std::uint8_t { Empty, Holding, Taken };
  bool store(ActorExit exit, ActorStatus status);

  std::mutex mutex_;
  Slot slot_ = Slot::Empty;
  std::optional<ActorExit> record_;
  std::optional<ActorStatus> status_;
  std::atomic<std::uint64_t> offered_{0};
  platform::runtime::Notify published_;
};

// What a host stop needs of the running actor: copies of its gates, reply
// book, policy channel and wake, which outlive neither the actor's refusal
// (closed gates, a closed channel) nor anything else of it.
struct StopDoor {
  std::shared_ptr<handles::IngressGates> gates;
  std::shared_ptr<handles::ReplyBook> replies;
  platform::runtime::mpsc::Sender<runtime::PolicyIntent> policy;
  std::shared_ptr<handles::RuntimeWake> wake;
};

// Stops every secondary stream and waits until each has settled or the
// stop's deadline (3 s per row) elapsed. A stop asked for while one is under
// way waits for that one. NotDelivered once the actor admits nothing more.
platform::runtime::Task<std::expected<outcome::StopFinished, StopRefused>> stop_host(StopDoor door);

class ActorHandle {
 public:
  ActorHandle(ActorHandle&&) noexcept = default;
  ActorHandle& operator=(ActorHandle&&) = delete;
  // A handle that still holds the task aborts it: the exit guard then
  // publishes an unexpected exit if nothing was published.
  ~ActorHandle();

  // The terminal status once the exit is published.
  platform::runtime::Task<ActorStatus> wait() const;
  // Waits for the task (an abnormal end is tolerated) and takes the record.
  platform::runtime::Task<ActorExit> join();
  // The actor's diagnostics: live while it runs, else from its exit record
  // (none once the record was taken). Busy when two requests already wait.
  platform::runtime::Task<std::expected<std::optional<journal::dump::DumpDocument>, DumpRefused>> dump();

  std::shared_ptr<handles::IngressGates> gates;
  handles::LocalLifecycleHandle lifecycle;
  runtime::IngressEnds ingress;
  std::shared_ptr<handles::InputAuthorityFactCell> input_facts;
  std::shared_ptr<handles::ReplyBook> replies;
  std::shared_ptr<ExitCell> exit;
  std::shared_ptr<handles::RuntimeWake> wake;
  platform::runtime::mpsc::Sender<ObserveRequest> observe;
  // The workspace and host status the actor publishes.
  std::optional<runtime::HostWatches> watches;

  // The host stop (`stop_host(StopDoor)`) through this actor.
  platform::runtime::Task<std::expected<outcome::StopFinished, StopRefused>> stop_host() const;
  StopDoor stop_door() const { return StopDoor{gates, replies, ingress.policy, wake}; }

  // What the listener admits viewer sessions through.
  handles::AdmissionHandle admissions() const;

 private:
  friend ActorHandle spawn_host_actor(const model::host::BootFacts&, std::shared_ptr<ports::Clock>,
                                      ports::dispatch::HostPorts);
  ActorHandle(std::shared_ptr<handles::IngressGates> gates, handles::LocalLifecycleHandle lifecycle,
              runtime::IngressEnds ingress, std::shared_ptr<handles::InputAuthorityFactCell> facts,
              std::shared_ptr<handles::ReplyBook> replies, std::shared_ptr<ExitCell> exit,
              std::shared_ptr<handles::RuntimeWake> wake, platform::runtime::mpsc::Sender<ObserveRequest> observe)
      : gates(std::move(gates)),
        lifecycle(std::move(lifecycle)),
        ingress(std::move(ingress)),
        input_facts(std::move(facts)),
        replies(std::move(replies)),
        exit(std::move(exit)),
        wake(std::move(wake)),
        observe(std::move(observe)) {}

  std::optional<platform::runtime::JoinHandle<void>> task_;
};

// Must run inside the asynchronous runtime: the actor task starts there at once.
ActorHandle spawn_host_actor(const model::host::BootFacts& boot, std::shared_ptr<ports::Clock> clock,
                             ports::dispatch::HostPorts ports);

}  // namespace tavric_host_control::actor_loop
