/*
 * Keeps the book of running session roots behind one mutex: registrations waiting for a transport,
 * drivers, ingress tasks and the number of accepted custodies. `book_root` spawns a root and
 * enters it, `attach` takes the registration out and sends the transport to the root, and reading
 * a driver's outcome removes it from the book. `shutdown` seals the book, stops the roots, waits
 * for ingress tasks and custodies and then for the drivers. Values are moved or copied out under
 * the lock, and waiting and logging happen after it is released.
 */
#include "host/sessions/session_root_adapter/roots_book.h"

#include <utility>
#include <vector>

#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/runtime/panic.h"

namespace tavric_host::session_root_adapter {

namespace internal {

struct Registered {
  // Destroying the sender unsent closes the root's receiver, and the root then ends without a
  // transport.
  std::optional<rt::oneshot::Sender<RootAttachment>> attach;
  RootDriver driver;
  ids::SessionId session;
};

struct Book {
  std::shared_ptr<stream_supervisor::StopSignal> stop = stream_supervisor::StopSignal::create();
  rt::TaskSet<void> tasks;
  std::shared_ptr<rt::Notify> ingress_changed = std::make_shared<rt::Notify>();
  std::map<ids::SessionTaskLease, Registered> registered;
  // Outlasts the entry in `registered`: that one goes when the transport is attached or the root
  // ends, this one when the outcome is read.
  std::map<ids::SessionTaskLease, RootDriver> drivers;
  // Counts custodies, not handles: copies of an accepted handle share one `AcceptedIngress` and
  // count as 1.
  std::size_t accepted_ingress = 0;
  bool sealed = false;
};

// Handles, custodies and root tasks share ownership of the cell. A driver's state refers to it
// weakly, since the book holds drivers and would otherwise keep itself alive.
struct BookCell {
  std::mutex mutex;
  Book book;
};

}  // namespace internal

namespace {

constexpr std::string_view kRootsTarget = "tavric_host::session_root_adapter";

}  // namespace

void internal::log_ingress_left(const std::string& error) {
  TAVRIC_WARN(kRootsTarget, "Actor ingress failed after its listener left", {"error", error});
}

namespace {

bool diagnostics_on() { return platform::env::read("TAVRIC_ACTOR_ROOT_DIAG").text() == "1"; }

}  // namespace

// ---- driver ----

bool RootDriver::finished() const { return s_->done.is_complete(); }

// Removes this root from both maps, provided the entries are still its own. If lease 3 was booked
// again, `drivers` holds the new root's state under 3, the comparison with `s_` fails and the
// entry stays.
void RootDriver::forget() const {
  auto cell = s_->book.lock();
  if (!cell) return;
  // Whatever leaves the book goes after the lock.
  std::optional<RootDriver> driver;
  std::optional<internal::Registered> registration;
  // Locals are destroyed in reverse order, so the guard, declared after the two optionals, unlocks
  // before they let go of anything.
  std::lock_guard lock(cell->mutex);
  auto& book = cell->book;
  // A lease booked again meanwhile belongs to another root: left alone.
  if (auto it = book.drivers.find(s_->lease); it != book.drivers.end() && it->second.s_ == s_) {
    driver.emplace(std::move(it->second));
    book.drivers.erase(it);
  }
  if (auto it = book.registered.find(s_->lease); it != book.registered.end() && it->second.driver.s_ == s_) {
    registration.emplace(std::move(it->second));
    book.registered.erase(it);
  }
}

// Empty while the root is still running, and the book is then left as it is.
std::optional<RootOutcome> RootDriver::poll_once() const {
  auto outcome = s_->done.try_get();
  if (outcome) forget();
  return outcome;
}

rt::Task<RootOutcome> RootDriver::wait() const {
  auto state = s_;  // the task keeps the completion alive
  RootOutcome outcome = co_await state->done.wait();
  forget();
  co_return outcome;
}

// Runs when the last share of a custody goes. The notifier is copied out and called after the
// unlock, so a woken `shutdown` does not run into a mutex held here.
AcceptedIngress::~AcceptedIngress() {
  std::shared_ptr<rt::Notify> changed;
  {
    std::lock_guard lock(book_->mutex);
    --book_->book.accepted_ingress;
    changed = book_->book.ingress_changed;
  }
  changed->notify_one();
}

// ---- handle ----

RootsHandle RootsHandle::create() { return RootsHandle(std::make_shared<internal::BookCell>(), nullptr); }

std::expected<RootsHandle, std::string> RootsHandle::accept() const {
  // An accepted handle returns its own custody again, even after sealing; only a handle without
  // one is refused then.
  if (accepted_) return *this;
  std::lock_guard lock(book_->mutex);
  if (book_->book.sealed) return std::unexpected(std::string("Actor listener acceptance is sealed"));
  ++book_->book.accepted_ingress;
  // The new object answers for the count just added, and its destructor takes it back.
  return RootsHandle(book_, std::make_shared<AcceptedIngress>(book_));
}

std::shared_ptr<stream_supervisor::StopSignal> RootsHandle::stop_signal() const {
  std::lock_guard lock(book_->mutex);
  return book_->book.stop;
}

// With `reap` set, finished tasks are joined first so that they do not pile up in the set. Without
// it they stay for a later reaping call or for `shutdown`.
void RootsHandle::spawn_owned(rt::Task<void> task, bool reap) const {
  std::vector<rt::JoinError> failed;
  std::shared_ptr<rt::Notify> changed;
  {
    std::lock_guard lock(book_->mutex);
    auto& book = book_->book;
    while (reap) {
      auto done = book.tasks.try_join_next();
      if (!done) break;
      if (!*done) failed.push_back(done->error());
    }
    (void)book.tasks.spawn(std::move(task));
    changed = book.ingress_changed;
  }
  // A `shutdown` waiting for custodies has already taken the old set away; this wakes it to
  // collect the new task as well.
  changed->notify_one();
  for (const auto& error : failed) TAVRIC_WARN(kRootsTarget, "Actor ingress task failed", {"error", error.text()});
}

void RootsHandle::own_cleanup(rt::Task<void> work) const {
  if (!accepted_) rt::panic("cleanup requires accepted ingress custody");
  // Captures nothing on purpose of lifetime: captures would belong to the lambda object, which is
  // gone when the task runs, while parameters live in the coroutine's frame. The custody is
  // released only after the work, so `shutdown` cannot overtake it.
  auto body = [](rt::Task<void> owned, std::shared_ptr<AcceptedIngress> custody) -> rt::Task<void> {
    co_await std::move(owned);
    custody.reset();
  };
  spawn_owned(body(std::move(work), accepted_), false);
}

// Starts the root, then a second task that turns its join into a completion which all copies of
// the driver share.
RootDriver RootsHandle::book_root(ids::SessionTaskLease lease, ids::SessionId session, SessionRootBody body) const {
  auto [tx, rx] = rt::oneshot::channel<RootAttachment>();
  auto root = [](SessionRootBody run, rt::oneshot::Receiver<RootAttachment> attachment,
                 std::shared_ptr<stream_supervisor::StopSignal> stop, std::shared_ptr<internal::BookCell> cell,
                 ids::SessionTaskLease booked) -> rt::Task<void> {
    // The call stays out of the co_await (scripts/check_coawait.py says why).
    auto running = run(std::move(attachment), std::move(stop));
    co_await std::move(running);
    std::optional<internal::Registered> gone;  // an unsent attachment sender closes here
    std::lock_guard lock(cell->mutex);
    // An entry is normally left only if no transport was attached. Once it is gone, `attach` finds
    // nothing for the session and closes the transport itself.
    if (auto it = cell->book.registered.find(booked); it != cell->book.registered.end()) {
      gone.emplace(std::move(it->second));
      cell->book.registered.erase(it);
    }
  };
  rt::JoinHandle<void> task = rt::spawn(root(std::move(body), std::move(rx), stop_signal(), book_, lease));

  auto state = std::make_shared<RootDriver::State>();
  state->book = book_;
  state->lease = lease;
  auto forward = [](rt::JoinHandle<void> handle, rt::SharedCompletion<RootOutcome> done) -> rt::Task<void> {
    auto joined = co_await std::move(handle);
    if (joined) {
      done.complete(RootOutcome{});
    } else {
      done.complete(std::unexpected(std::make_shared<const rt::JoinError>(joined.error())));
    }
  };
  rt::spawn(forward(std::move(task), state->done)).detach();
  RootDriver driver(state);

  {
    // Holds the previous driver of a lease booked again, so that overwriting the map entry does
    // not destroy its last copy under the lock.
    std::optional<RootDriver> replaced;
    std::lock_guard lock(book_->mutex);
    if (auto it = book_->book.drivers.find(lease); it != book_->book.drivers.end()) replaced.emplace(it->second);
    book_->book.drivers.insert_or_assign(lease, driver);
  }
  {
    std::lock_guard lock(book_->mutex);
    // A finished root's driver may be replaced, but two registrations waiting under one lease are
    // a caller's error.
    if (book_->book.registered.contains(lease)) rt::panic("a root task lease is registered once");
    book_->book.registered.emplace(lease, internal::Registered{std::move(tx), driver, session});
  }
  return driver;
}

// Finding the registration and removing it is one step under the lock, so of two calls for a
// session with one registration the second is refused.
rt::Task<std::expected<RootDriver, std::string>> RootsHandle::attach(ids::SessionId session,
                                                                     RootAttachment attachment) const {
  std::optional<internal::Registered> found;
  {
    std::lock_guard lock(book_->mutex);
    auto& registered = book_->book.registered;
    for (auto it = registered.begin(); it != registered.end(); ++it) {
      if (it->second.session != session) continue;
      found.emplace(std::move(it->second));
      registered.erase(it);
      break;
    }
  }
  if (!found) {
    if (diagnostics_on()) {
      TAVRIC_INFO(kRootsTarget, "Actor root attachment refused: registration retired", {"session", session.value()});
    }
    // The refused transport is still owned by this call, so it has to be closed here.
    if (attachment.close) co_await attachment.close();
    co_return std::unexpected(std::string("session root retired before transport attachment"));
  }
  if (!found->attach) rt::panic("one transport attachment");
  auto sent = found->attach->send(std::move(attachment));
  if (!sent) {
    if (diagnostics_on()) {
      TAVRIC_INFO(kRootsTarget, "Actor root attachment receiver closed", {"session", session.value()});
    }
    // A root that has closed its receiver, as one stopped early does, hands the attachment back
    // through the error. The driver is returned all the same, and the caller learns of the end
    // from it.
    RootAttachment back = std::move(sent.error());
    if (back.close) co_await back.close();
  }
  co_return found->driver;
}

void RootsHandle::reap_finished() const {
  // Copied first and polled later: `poll_once` calls `forget`, which locks the same mutex and
  // erases from the map being walked.
  std::vector<RootDriver> finished;
  {
    std::lock_guard lock(book_->mutex);
    for (const auto& [lease, driver] : book_->book.drivers) {
      if (driver.finished()) finished.push_back(driver);
    }
  }
  for (const auto& driver : finished) {
    auto outcome = driver.poll_once();
    if (outcome && !*outcome) {
      TAVRIC_WARN(kRootsTarget, "Actor root driver failed before its listener joined",
                  {"error", outcome->error()->text()});
    }
  }
}

rt::Task<std::expected<void, std::string>> RootsHandle::shutdown() const {
  if (accepted_) co_return std::unexpected(std::string("shutdown requires the listener owner"));
  rt::TaskSet<void> taken;
  std::shared_ptr<rt::Notify> changed;
  {
    std::lock_guard lock(book_->mutex);
    // Sealing, stopping and taking the tasks happen under one lock, so no new custody can slip in
    // between. The set is swapped out because joining it awaits, which must not happen with the
    // mutex held.
    book_->book.sealed = true;
    book_->book.stop->trigger();
    taken = std::exchange(book_->book.tasks, rt::TaskSet<void>{});
    changed = book_->book.ingress_changed;
  }
  // Set by a failed ingress task as well as by a failed driver. The waits are completed either
  // way, and the error is returned at the end.
  bool failed = false;
  for (;;) {
    // Not `while (auto done = co_await …)`: g++ 12 mishandles a co_await in a
    // loop condition.
    for (;;) {
      auto done = co_await taken.join_next();
      if (!done) break;
      if (*done) continue;
      failed = true;
      TAVRIC_WARN(kRootsTarget, "Actor ingress failed during owner shutdown", {"error", done->error().text()});
    }
    auto wake = changed->notified();
    (void)wake.enable();  // armed before looking: no custody end is missed
    std::size_t custodies = 0;
    {
      std::lock_guard lock(book_->mutex);
      taken = std::exchange(book_->book.tasks, rt::TaskSet<void>{});
      custodies = book_->book.accepted_ingress;
    }
    // Tasks can be added while others are being joined, so the stage ends only with an empty set
    // and no custody. With one custody left it sleeps; a cleanup task spawned then wakes it and is
    // joined, its end brings the count to 0, and the next look leaves the loop.
    if (!taken.empty()) continue;
    if (custodies == 0) break;
    co_await wake;
  }

  // `wait` removes each driver from the book, so the next copy holds only roots booked in the
  // meantime, and the loop ends when there are none.
  for (;;) {
    std::vector<RootDriver> drivers;
    {
      std::lock_guard lock(book_->mutex);
      for (const auto& [lease, driver] : book_->book.drivers) drivers.push_back(driver);
    }
    if (drivers.empty()) break;
    for (const auto& driver : drivers) {
      auto outcome = co_await driver.wait();
      if (outcome) continue;
      failed = true;
      TAVRIC_WARN(kRootsTarget, "Actor root driver failed during owner shutdown", {"error", outcome.error()->text()});
    }
  }
  if (failed) co_return std::unexpected(std::string("an Actor root driver failed during shutdown"));
  co_return std::expected<void, std::string>{};
}

// Roots still waiting for a transport; an attached one shows only in `driver_count`.
std::size_t RootsHandle::registered_count() const {
  std::lock_guard lock(book_->mutex);
  return book_->book.registered.size();
}
std::size_t RootsHandle::driver_count() const {
  std::lock_guard lock(book_->mutex);
  return book_->book.drivers.size();
}
std::size_t RootsHandle::accepted_count() const {
  std::lock_guard lock(book_->mutex);
  return book_->book.accepted_ingress;
}
// Tasks that `shutdown` has swapped out for joining are no longer counted.
std::size_t RootsHandle::task_count() const {
  std::lock_guard lock(book_->mutex);
  return book_->book.tasks.size();
}

}  // namespace tavric_host::session_root_adapter
