// The shutdown handle of one reference-mode session: the stop signal its
// supervisor and the session agree on, the session that owns the streams it
// claimed, and whether those streams have been released.
//
//   auto [shutdown, task] = session_shutdown::launch(streams, [&](SessionShutdown s) { return start(s); });
//   shutdown.owner().store(session_id);        // the control authority binds it
//   shutdown.signal();                          // a supervisor ends the session
//   auto swept = shutdown.release(/*final=*/false);
//
// A release runs under the handle's own lock (then the stream manager's):
// concurrent releases of one session are serialised, and once a final
// release has settled the session's stream bookkeeping every later release
// does nothing. A session task that outlives its teardown bound is never
// aborted: `StrandedSessions::retain` keeps awaiting it.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "host/policy/multistream_sessions/multistream_sessions.h"
#include "host/policy/stream_mgr/stream_mgr.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/task.h"

namespace tavric_host::session_shutdown {

inline constexpr std::uint64_t kNoOwner = std::numeric_limits<std::uint64_t>::max();

// The reference mode's bookkeeping of a session's streams.
class OwnedStreams {
 public:
  virtual ~OwnedStreams() = default;
  // Records the owner's departure, closes the streams it owns and returns
  // their ids.
  virtual std::vector<stream_mgr::StreamId> release_owned(std::uint64_t owner) = 0;
  // The owner's final release: its liveness entry is settled and dropped
  // once no stream operation is in flight.
  virtual void settle(std::uint64_t owner) = 0;
};

// Over the stream manager and the multistream custody: the departure is
// recorded, the owner's streams closed, then the custody told it left.
class ReferenceOwnedStreams final : public OwnedStreams {
 public:
  ReferenceOwnedStreams(std::shared_ptr<stream_mgr::StreamManager> manager,
                        std::shared_ptr<multistream_sessions::Custody> custody)
      : manager_(std::move(manager)), custody_(std::move(custody)) {}
  std::vector<stream_mgr::StreamId> release_owned(std::uint64_t owner) override;
  void settle(std::uint64_t owner) override { stream_mgr::session_released(owner); }

 private:
  std::shared_ptr<stream_mgr::StreamManager> manager_;
  std::shared_ptr<multistream_sessions::Custody> custody_;
};

class SessionShutdown {
 public:
  enum class ReleaseState : std::uint8_t { Open = 0, Released = 1, Settled = 2 };

  explicit SessionShutdown(std::shared_ptr<OwnedStreams> streams);

  // Completes once the session is signalled; at once if it already is.
  platform::runtime::Cancelled signalled() const { return shared_->token.cancelled(); }
  void signal() const { shared_->token.cancel(); }
  bool is_signalled() const noexcept { return shared_->token.is_cancelled(); }
  const platform::runtime::CancellationToken& token() const noexcept { return shared_->token; }

  // The owning session's id; `kNoOwner` until the control authority binds one.
  std::atomic<std::uint64_t>& owner() const noexcept { return shared_->owner; }

  // Releases the owner's streams and returns their ids. `final` settles the
  // session's stream bookkeeping (its control ended); a supervisor's release
  // on the session's behalf is not final and may run again.
  std::vector<stream_mgr::StreamId> release(bool final) const;
  ReleaseState release_state() const;

 private:
  struct Shared {
    explicit Shared(std::shared_ptr<OwnedStreams> s) : streams(std::move(s)) {}
    std::shared_ptr<OwnedStreams> streams;
    platform::runtime::CancellationToken token;
    std::atomic<std::uint64_t> owner{kNoOwner};
    mutable std::mutex release_mu;
    ReleaseState state = ReleaseState::Open;
  };
  std::shared_ptr<Shared> shared_;
};

// Creates a session's handle, runs the start step once with a clone and
// returns the handle with what the step gave back. The handle is not
// signalled here.
template <typename Start>
auto launch(std::shared_ptr<OwnedStreams> streams, Start&& start)
    -> std::pair<SessionShutdown, std::invoke_result_t<Start&, SessionShutdown>> {
  SessionShutdown shutdown(std::move(streams));
  auto started = start(shutdown);
  return {std::move(shutdown), std::move(started)};
}

// The custody of session tasks that did not end within their teardown
// bound: one per reference serving, built by its composition.
class StrandedSessions {
 public:
  StrandedSessions() : held_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

  // Keeps awaiting the session task on a detached task of the ambient
  // runtime; the task is never aborted.
  void retain(platform::runtime::JoinHandle<void> session) const;
  // Stranded session tasks held now.
  std::uint64_t held() const noexcept { return held_->load(); }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> held_;
};

}  // namespace tavric_host::session_shutdown
