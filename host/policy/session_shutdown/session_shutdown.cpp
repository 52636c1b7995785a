/*
 * Releases the streams a session owns and keeps track of sessions that outlast their teardown.
 * Releases run under a mutex and may repeat until a final one settles the state, after which they
 * return an empty list. A stranded session's join handle goes to a detached task that awaits it,
 * with an atomic count of those still held.
 */
#include "host/policy/session_shutdown/session_shutdown.h"

#include "platform/log/log.h"

namespace tavric_host::session_shutdown {

namespace rt = platform::runtime;

namespace {
constexpr const char* kTarget = "tavric_host::session_shutdown";

// Holds its own share of the counter, so the count outlives the object that spawned this task.
rt::Task<void> await_stranded(rt::JoinHandle<void> session, std::shared_ptr<std::atomic<std::uint64_t>> held) {
  const rt::JoinResult<void> ended = co_await session;
  // `fetch_sub` returns the value before the subtraction, hence the extra minus one: with 3 held,
  // 2 is logged.
  const std::uint64_t now = held->fetch_sub(1) - 1;
  if (ended) {
    TAVRIC_WARN(kTarget, "a stranded session unwound after its teardown bound", {"held", now});
  } else {
    TAVRIC_ERROR(kTarget, "a stranded session did not complete normally", {"error", ended.error().text()},
                 {"held", now});
  }
}
}  // namespace

std::vector<stream_mgr::StreamId> ReferenceOwnedStreams::release_owned(std::uint64_t owner) {
  stream_mgr::session_departed(owner);
  std::vector<stream_mgr::StreamId> released = manager_->remove_owned_by(owner);
  if (custody_) custody_->departed(owner);
  return released;
}

SessionShutdown::SessionShutdown(std::shared_ptr<OwnedStreams> streams)
    : shared_(std::make_shared<Shared>(std::move(streams))) {}

std::vector<stream_mgr::StreamId> SessionShutdown::release(bool final) const {
  const std::uint64_t owner = shared_->owner.load();
  // Without an owner nothing is released and the state stays as it was, even for a final call.
  if (owner == kNoOwner) return {};
  std::lock_guard lock(shared_->release_mu);
  if (shared_->state == ReleaseState::Settled) return {};
  std::vector<stream_mgr::StreamId> released = shared_->streams->release_owned(owner);
  if (final) {
    // Since a settled state stops later calls above, `settle` runs at most once.
    shared_->state = ReleaseState::Settled;
    shared_->streams->settle(owner);
  } else {
    shared_->state = ReleaseState::Released;
  }
  return released;
}

SessionShutdown::ReleaseState SessionShutdown::release_state() const {
  std::lock_guard lock(shared_->release_mu);
  return shared_->state;
}

void StrandedSessions::retain(rt::JoinHandle<void> session) const {
  // Counting before the spawn keeps the task's decrement from coming first and wrapping the
  // unsigned count below zero.
  const std::uint64_t now = held_->fetch_add(1) + 1;
  TAVRIC_ERROR(kTarget, "taking custody of a session that would not end — it is still owned, and still awaited",
               {"held", now});
  rt::spawn(await_stranded(std::move(session), held_)).detach();
}

}  // namespace tavric_host::session_shutdown
