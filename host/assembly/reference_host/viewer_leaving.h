// How a viewer's WebTransport session is told to have ended. A viewer that
// closes its page ends its session the ordinary way: its WebTransport session
// (or the connection under it) is gone before the host closes anything, and
// whatever the session noticed first (its control lane ending, a lane whose
// close found the viewer's side gone) is only how the host learnt of it. Such
// an end is logged at info and answered as success; a session the host ended
// while the viewer was still there (a failure, a refusal, an expired
// liveness) stays a failure, which the request logs as a warning.
//
//   ViewerLeaving leaving([session] { return session->ended(); });
//   auto running = run_b3_session(start_for(leaving.watch(body)), services);
//   co_return leaving.report(co_await std::move(running));
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/lanes/stream_supervisor/error.h"
#include "host/sessions/media_session/media_session_start.h"

namespace tavric_host::reference_host {

class ViewerLeaving {
 public:
  // `viewer_gone` answers whether the viewer's side of the session has ended
  // (from either side: it is asked before the host closes it).
  explicit ViewerLeaving(std::function<bool()> viewer_gone);

  // The session's body, its carrier's close noted: whether the viewer had
  // already gone when the host closed it.
  std::shared_ptr<media_session::ReferenceSessionBody> watch(
      std::shared_ptr<media_session::ReferenceSessionBody> body) const;

  // The viewer left before the host closed the session (or, with no close,
  // by the session's end).
  bool viewer_left() const;

  // The session's end as its request answers it: success, also for the
  // viewer's own close (logged here at info); otherwise the failure's text.
  std::expected<void, std::string> report(const stream_supervisor::Result& ended) const;

 private:
  struct State {
    std::function<bool()> viewer_gone;
    std::atomic<bool> closed_by_host{false};
    std::atomic<bool> gone_at_close{false};
  };
  std::shared_ptr<State> state_;
};

// The host's sessions numbered from 1 in the order they are taken, whatever
// their carrier, and the one line each writes when it ends, however it ends
// (its task dropped included):
//
//   info  "reference session ended" session=3 carrier="webrtc" how="…"
//
//   SessionEnd end = ends.take("wt");
//   ...
//   end.ended(result);
class SessionEnds {
 public:
  class SessionEnd {
   public:
    SessionEnd(SessionEnd&& other) noexcept;
    SessionEnd& operator=(SessionEnd&&) = delete;
    SessionEnd(const SessionEnd&) = delete;
    SessionEnd& operator=(const SessionEnd&) = delete;
    // Logs "dropped" unless the session's end was told.
    ~SessionEnd();

    std::uint64_t number() const noexcept { return number_; }
    // Logs the session's end; a later call (or the drop) adds nothing.
    void ended(const stream_supervisor::Result& result);

   private:
    friend class SessionEnds;
    SessionEnd(std::uint64_t number, std::string_view carrier) : number_(number), carrier_(carrier) {}
    void log(std::string_view how);
    std::uint64_t number_;
    std::string_view carrier_;  // a literal: "wt", "rwt", "webrtc"
    bool told_ = false;
  };

  // The next session, on `carrier` (a string literal).
  SessionEnd take(std::string_view carrier);

 private:
  std::atomic<std::uint64_t> taken_{0};
};

}  // namespace tavric_host::reference_host
