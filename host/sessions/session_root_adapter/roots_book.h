// The roots book of an actor host: everything the host must stop and join
// when it stops serving. It records the session roots the actor registered
// (their transport hand-over and their drivers), owns the ingress and
// cleanup tasks that run while a viewer's transport is negotiated and handed
// over, and counts the accepted-ingress custodies still alive.
//
// The owner handle (the host and its listener) accepts ingress and shuts the
// book down; an accepted handle carries one custody, shared by its clones
// and by the tasks started from it. Shutdown seals acceptance, fires the
// roots-wide stop signal, waits for every task and custody, then joins every
// root driver, with no time limit of its own (each root bounds its own
// teardown).
//
//   RootsHandle owner = RootsHandle::create();
//   auto accepted = owner.accept();                       // per transport
//   auto driver = co_await accepted->attach(session, std::move(attachment));
//   ...
//   auto done = co_await owner.shutdown();               // sealed, drained, joined
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host-control/ids/ids.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/sessions/session_root_adapter/root_attachment.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/task.h"
#include "platform/runtime/task_set.h"

namespace tavric_host::session_root_adapter {

namespace ids = tavric_host_control::ids;
namespace rt = platform::runtime;

// How a root task ended: normally, or with its join failure (panicked or
// cancelled), shared by every holder.
using RootOutcome = std::expected<void, std::shared_ptr<const rt::JoinError>>;

namespace internal {
struct BookCell;
// A failed ingress whose caller stopped waiting.
void log_ingress_left(const std::string& error);
}  // namespace internal

// A cloneable handle on one root task. Every clone observes the one
// completion; the first holder to observe a finished root removes it from
// the book.
class RootDriver {
 public:
  bool finished() const;
  // Without waiting: the outcome when the root has finished (removing it
  // from the book), else nothing.
  std::optional<RootOutcome> poll_once() const;
  rt::Task<RootOutcome> wait() const;

 private:
  friend class RootsHandle;
  struct State {
    rt::SharedCompletion<RootOutcome> done;
    std::weak_ptr<internal::BookCell> book;
    ids::SessionTaskLease lease;
  };
  explicit RootDriver(std::shared_ptr<State> state) : s_(std::move(state)) {}
  void forget() const;
  std::shared_ptr<State> s_;
};

// One accepted-ingress custody; its end wakes the book's shutdown.
class AcceptedIngress {
 public:
  explicit AcceptedIngress(std::shared_ptr<internal::BookCell> book) : book_(std::move(book)) {}
  AcceptedIngress(const AcceptedIngress&) = delete;
  AcceptedIngress& operator=(const AcceptedIngress&) = delete;
  ~AcceptedIngress();

 private:
  std::shared_ptr<internal::BookCell> book_;
};

using SessionRootBody = std::function<rt::Task<void>(rt::oneshot::Receiver<RootAttachment> attachment,
                                                     std::shared_ptr<stream_supervisor::StopSignal> roots_stop)>;

class RootsHandle {
 public:
  // A new book and its owner handle.
  static RootsHandle create();

  bool is_owner() const noexcept { return accepted_ == nullptr; }
  // An accepted handle: the same custody from an accepted handle (also after
  // sealing), a new one from the owner handle of an unsealed book.
  std::expected<RootsHandle, std::string> accept() const;
  std::shared_ptr<stream_supervisor::StopSignal> stop_signal() const;

  // Books a root for `lease`: spawns `body` (given the attachment channel's
  // receiver and the roots-wide stop signal), keeps its driver and its
  // registration until the transport is attached or the root ends. Fatal
  // "a root task lease is registered once" for a lease still registered.
  RootDriver book_root(ids::SessionTaskLease lease, ids::SessionId session, SessionRootBody body) const;
  // Hands the transport to the root registered for `session`; closes it and
  // fails "session root retired before transport attachment" without one.
  rt::Task<std::expected<RootDriver, std::string>> attach(ids::SessionId session, RootAttachment attachment) const;

  // Runs `work` as a task of the book and returns its result; the work runs
  // on even when the caller stops waiting.
  template <typename T>
  rt::Task<std::expected<T, std::string>> own_ingress(rt::Task<std::expected<T, std::string>> work) const;
  // Runs `work` as a task of the book and returns at once; an accepted
  // handle only (fatal "cleanup requires accepted ingress custody").
  void own_cleanup(rt::Task<void> work) const;

  // The drivers of finished roots leave the book; a failed one is reported.
  void reap_finished() const;
  // Owner only: seal, stop, drain every task and custody, join every root.
  rt::Task<std::expected<void, std::string>> shutdown() const;

  // Observation for the host's diagnostics and tests.
  std::size_t registered_count() const;
  std::size_t driver_count() const;
  std::size_t accepted_count() const;
  std::size_t task_count() const;

 private:
  RootsHandle(std::shared_ptr<internal::BookCell> book, std::shared_ptr<AcceptedIngress> accepted)
      : book_(std::move(book)), accepted_(std::move(accepted)) {}
  void spawn_owned(rt::Task<void> task, bool reap) const;

  std::shared_ptr<internal::BookCell> book_;
  std::shared_ptr<AcceptedIngress> accepted_;
};

template <typename T>
rt::Task<std::expected<T, std::string>> RootsHandle::own_ingress(rt::Task<std::expected<T, std::string>> work) const {
  auto accepted = accept();
  if (!accepted) co_return std::unexpected(accepted.error());
  auto [tx, rx] = rt::oneshot::channel<std::expected<T, std::string>>();
  auto body = [](rt::Task<std::expected<T, std::string>> owned, std::optional<RootsHandle> custody,
                 rt::oneshot::Sender<std::expected<T, std::string>> reply) -> rt::Task<void> {
    auto result = co_await std::move(owned);
    // The custody goes first: a caller holding the result may count on it.
    custody.reset();
    auto sent = reply.send(std::move(result));
    if (!sent && !sent.error()) internal::log_ingress_left(sent.error().error());
  };
  accepted->spawn_owned(body(std::move(work), *accepted, std::move(tx)), true);
  auto delivered = co_await std::move(rx);
  if (!delivered) co_return std::unexpected(std::string("Actor ingress task died before handoff"));
  co_return std::move(*delivered);
}

}  // namespace tavric_host::session_root_adapter
