/*
 * Runs a session to its first end condition and then tears it down: select_ending picks the
 * ending, the carrier is closed, owned streams are released, the media body is awaited and the
 * control task is reaped. The order matters, because the children wind down in answer to the
 * close. The media body and the control handle stay in supervise_session's frame and are lent to
 * the selection, so whichever did not decide can still be awaited. The results are folded at the
 * end, with an ending decided by control first, then a media error, then the control task's own
 * end.
 */
#include "host/lanes/session_supervisor/session_supervisor.h"

#include <utility>
#include <vector>

#include "host/lanes/lane_pump/deadline.h"
#include "host/lanes/stream_supervisor/kept_task.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::session_supervisor {

namespace rt = platform::runtime;
using Outcome = stream_supervisor::ChildOutcome<Result>;

namespace {
constexpr const char* kTarget = "tavric_host";
constexpr const char* kControlEnded = "control lane ended — the session cannot continue without it";

std::string result_text(const Result& r) { return stream_supervisor::describe_child_value(r); }

// A join error that is not a panic is written as cancelled.
std::string join_text(const rt::JoinResult<Result>& joined) {
  if (joined) return result_text(*joined);
  return (joined.error().is_panic() ? "panicked: " : "cancelled: ") + joined.error().text();
}

// The control error of an ending decided by the control task.
Error control_error(const rt::JoinResult<Result>& joined) {
  // There is no success path here: even a control task that returned without an error ends the
  // session with one.
  if (!joined && joined.error().is_panic())
    return Error{"the session's control task panicked: " + joined.error().text()};
  if (!joined) return Error{"the session's control task did not complete normally: " + joined.error().text()};
  if (!*joined) return Error{"control lane ended: " + joined->error().text};
  return Error{kControlEnded};
}

std::string ids_text(const std::vector<stream_mgr::StreamId>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + ids[i].display();
  return out + "]";
}

std::string reaped_text(const std::vector<stream_supervisor::ReapOutcome>& reaped) {
  std::string out = "[";
  for (std::size_t i = 0; i < reaped.size(); ++i) {
    const auto& r = reaped[i];
    // An entry without a description is named by its id: sid 4, cancelled, gives "[sid 4
    // (cancelled)]".
    out += (i ? ", " : "") + (r.what.empty() ? "sid " + std::to_string(r.sid) : r.what);
    if (r.ended) out += " " + *r.ended;
    if (r.err) out += " " + *r.err;
    if (r.cancelled) out += " (cancelled)";
  }
  return out + "]";
}

template <typename Kept>
rt::Task<SessionEnding> select_ending(SessionParts& parts, Kept& media) {
  // The media body and control handle are passed as lvalues because they are used again after
  // losing; host_stopped is moved in since nothing needs it later. An empty control handle
  // switches its branch off. The case numbers below follow the argument order, so the two must
  // change together.
  auto chosen = co_await rt::select_random(media, std::move(parts.host_stopped), parts.shutdown.signalled(),
                                           parts.carrier->peer_closed(), rt::when(bool(parts.control), parts.control));
  SessionEnding ending;
  switch (chosen.index()) {
    case 0:
      ending.kind = SessionEnding::Kind::Pump;
      ending.pump = stream_supervisor::kept_value(std::get<0>(std::move(chosen)));
      break;
    case 1: ending.kind = SessionEnding::Kind::Stopped; break;
    case 2: ending.kind = SessionEnding::Kind::Revoked; break;
    case 3: ending.kind = SessionEnding::Kind::PeerClosed; break;
    default:
      ending.kind = SessionEnding::Kind::Control;
      ending.control = std::get<4>(std::move(chosen));
      parts.control = rt::JoinHandle<Result>();  // consumed: nothing left to reap
      break;
  }
  co_return ending;
}

void release_at_decision(const session_shutdown::SessionShutdown& shutdown) {
  const std::vector<stream_mgr::StreamId> swept = shutdown.release(false);
  if (swept.empty()) return;
  // The owner is logged only if one was set; the two messages are otherwise the same.
  const std::uint64_t owner = shutdown.owner().load();
  if (owner == session_shutdown::kNoOwner) {
    TAVRIC_INFO(kTarget, "session ending — released its owned streams at the decision", {"swept", ids_text(swept)});
  } else {
    TAVRIC_INFO(kTarget, "session ending — released its owned streams at the decision", {"swept", ids_text(swept)},
                {"owner", owner});
  }
}

template <typename Kept>
rt::Task<Result> await_media(Kept& media) {
  // The deadline counts from this call, after the close, so a long session does not use it up. On
  // a timeout the body is not dropped here: it stays in the caller's frame, unpolled, until the
  // supervisor returns.
  auto waited = co_await rt::timeout_at(lane_pump::bounded_deadline(rt::now(), kTeardownBound), media);
  if (waited) co_return stream_supervisor::kept_value(std::move(*waited));
  TAVRIC_ERROR(kTarget, "the media future did not finish its teardown within the bound after the carrier closed");
  co_return stream_supervisor::fail("session media did not complete teardown within its bound");
}

rt::Task<Outcome> reap_control(SessionParts& parts) {
  std::optional<stream_supervisor::ChildHandle<Result>> handle;
  // The handle is empty when the control task decided the ending, since select_ending has already
  // taken its result.
  if (parts.control) handle.emplace(std::move(parts.control));
  Outcome outcome =
      co_await stream_supervisor::reap_child<Result>(kTeardownBound, "control", std::move(handle), parts.reaper);
  // The reaper runs after reap_child, which was given the same reaper, so a control task parked
  // there for outliving its bound gets this second wait.
  std::vector<stream_supervisor::ReapOutcome> reaped = co_await parts.reaper.reap(kTeardownBound);
  if (!reaped.empty())
    TAVRIC_WARN(kTarget, "reaped tasks that outlived their teardown bound", {"reaped", reaped_text(reaped)});
  co_return outcome;
}

}  // namespace

std::string SessionEnding::text() const {
  switch (kind) {
    case Kind::Pump: return "Pump(" + (pump ? result_text(*pump) : std::string()) + ")";
    case Kind::Stopped: return "Stopped";
    case Kind::PeerClosed: return "PeerClosed";
    case Kind::Revoked: return "Revoked";
    case Kind::Control: return "Control(" + (control ? join_text(*control) : std::string()) + ")";
  }
  // Reached only if kind holds a value outside the enum.
  return "?";
}

Result fold_control_end(const Outcome& outcome, bool finished_before_close) {
  using Kind = Outcome::Kind;
  // Only Completed leaves the switch, so the value read below is present. A panic or a wedged task
  // is a failure whether or not it came before the close.
  switch (outcome.kind) {
    case Kind::NotRun:
    case Kind::Consumed:
    case Kind::Cancelled: return {};
    case Kind::Panicked: return stream_supervisor::fail("the session's control task panicked: " + outcome.panic);
    case Kind::Wedged:
      return stream_supervisor::fail(
          "the session's control task did not stop within the teardown bound; its handle is parked for the final "
          "reap");
    case Kind::Completed: break;
  }
  const Result& ended = *outcome.value;
  if (finished_before_close) {
    return stream_supervisor::fail(ended ? "control lane ended (observed at teardown) — the session cannot continue "
                                           "without it"
                                         : "control lane ended (observed at teardown): " + ended.error().text);
  }
  // After the close even an error is only logged: losing the carrier is expected to break the
  // lane.
  if (ended) {
    TAVRIC_INFO(kTarget, "control task ended during teardown — its own shutdown, not a session failure");
  } else {
    TAVRIC_INFO(kTarget, "control task ended during teardown — its own shutdown, not a session failure",
                {"result", ended.error().text});
  }
  return {};
}

rt::Task<Result> supervise_session(SessionParts parts) {
  auto media = stream_supervisor::keep(std::move(parts.media));
  const SessionEnding ending = co_await select_ending(parts, media);
  TAVRIC_INFO(kTarget, "session ending — closing the carrier, then awaiting teardown", {"ending", ending.text()});
  // Must be read before the close, which itself makes a healthy control task end. It catches a
  // control task that finished while another condition won the selection. With control as the
  // winner the handle is empty and this is false.
  const bool finished_before_close = parts.control && parts.control.is_finished();
  parts.carrier->close();
  release_at_decision(parts.shutdown);

  std::optional<Error> control_failure;
  std::optional<Result> media_outcome;
  if (ending.kind == SessionEnding::Kind::Control) control_failure = control_error(*ending.control);
  if (ending.kind == SessionEnding::Kind::Pump) media_outcome = *ending.pump;
  // A media body that decided the ending has already given its value and must not be awaited
  // again.
  if (!media_outcome) media_outcome = co_await await_media(media);

  // The control task is reaped even when the result is already known, so every path waits for it
  // before returning.
  const Outcome control = co_await reap_control(parts);
  if (control_failure) co_return std::unexpected(*control_failure);
  // A media error hides the control task's: "encoder lost" is returned even if control then
  // panics, and that panic is not folded in.
  if (!*media_outcome) co_return *media_outcome;
  co_return fold_control_end(control, finished_before_close);
}

}  // namespace tavric_host::session_supervisor
