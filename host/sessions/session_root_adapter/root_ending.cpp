#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/sessions/session_root_adapter/internal/root_ending.h"
#include "platform/log/log.h"
#include "platform/runtime/time.h"

namespace tavric_host::session_root_adapter {

namespace ss = stream_supervisor;
using lane_pump::audio::AudioEnd;

std::string_view name_of(Ending ending) noexcept {
  switch (ending) {
    case Ending::Stop: return "Stop";
    case Ending::Carrier: return "Carrier";
    case Ending::Control: return "Control";
    case Ending::Media: return "Media";
    case Ending::Monitor: return "Monitor";
  }
  return "Stop";
}

std::shared_ptr<RootReports> RootReports::of(const std::shared_ptr<handles::SessionLifecycleHandle>& lifecycle,
                                             std::shared_ptr<handles::TransportNotificationSink> transport) {
  std::optional<handles::SessionLifecycleHandle> held;
  if (lifecycle) held.emplace(*lifecycle);
  std::unique_ptr<TransportEndNotice> notice;
  if (transport) notice = std::make_unique<SinkTransportEndNotice>(std::move(transport));
  return std::make_shared<RootReports>(std::move(held), std::move(notice));
}

void RootReports::report_end(SessionRootEndReason reason) {
  std::optional<handles::SessionLifecycleHandle> taken;
  {
    std::lock_guard lock(lifecycle_mutex_);
    taken = std::exchange(lifecycle_, std::nullopt);
  }
  if (taken) {
    (void)std::move(*taken).end(tavric_host_control::model::session::SessionEndCause::session_root(reason));
  }
}

void RootReports::transport_ended() {
  std::unique_ptr<TransportEndNotice> taken;
  {
    std::lock_guard lock(transport_mutex_);
    taken = std::move(transport_);
  }
  if (taken) taken->transport_ended();
}

namespace internal {

namespace {

bool audio_failed(const rt::JoinResult<AudioEnd>& joined) {
  return !joined || joined->kind == AudioEnd::Kind::LaneFailed;
}

// Tells the viewer the session was superseded, when its source says so.
rt::Task<void> announce_media_end(const std::shared_ptr<SessionEndAnnouncer>& announcer) {
  if (!announcer) co_return;
  auto reason = announcer->close_reason();
  if (!reason || *reason != "superseded") co_return;
  const auto announced = co_await announcer->announce_session_end_bounded("superseded", kAnnounceBound);
  switch (announced) {
    case SessionEndAnnouncer::Announced::LaneNeverOpened:
      TAVRIC_WARN(kRootTarget, "Actor root could not announce session end: control lane never opened",
                  {"reason", "superseded"}, {"bound_ms", 250});
      break;
    case SessionEndAnnouncer::Announced::OutboxRefused:
      TAVRIC_WARN(kRootTarget, "Actor root could not announce session end: control outbox refused the frame",
                  {"reason", "superseded"});
      break;
    case SessionEndAnnouncer::Announced::Announced:
      TAVRIC_INFO(kRootTarget, "Actor root announced session end", {"reason", "superseded"});
      break;
  }
}

rt::Task<void> close_carrier(std::move_only_function<rt::Task<void>()> close) { co_await close(); }

}  // namespace

ss::Result media_result(rt::JoinResult<ss::Result> joined) {
  if (!joined) return ss::fail("Actor media task: " + joined.error().text());
  return std::move(*joined);
}

rt::Task<void> end_root(EndingInputs in) {
  RootReports& reports = *in.reports;
  HeldChildren& children = in.children;
  TAVRIC_INFO(kRootTarget, "Actor root ending before carrier close", {"task", in.lease.value()},
              {"session", in.session.value()}, {"ending", name_of(in.ending)}, {"stop_source", in.stop_source});
  switch (in.ending) {
    case Ending::Stop: break;
    case Ending::Carrier: reports.transport_ended(); break;
    case Ending::Control: reports.report_end(SessionRootEndReason::ControlEnded); break;
    case Ending::Media:
      co_await announce_media_end(children.announcer);
      reports.report_end(SessionRootEndReason::MediaEnded);
      break;
    case Ending::Monitor: reports.report_end(SessionRootEndReason::SupervisorLost); break;
  }

  // 1. Whether control had ended on its own before the ending.
  const bool control_complete = children.control && children.control->is_finished();

  // 2. The carrier close, on its own task so its bound holds.
  std::optional<rt::JoinHandle<void>> close_task;
  bool close_wedged = false;
  if (in.close) {
    close_task.emplace(rt::spawn(close_carrier(std::move(in.close))));
    auto closed = co_await rt::timeout(kRootChildBound, *close_task);
    if (!closed) {
      reports.report_end(SessionRootEndReason::SupervisorLost);
      close_wedged = true;
    } else if (!*closed) {
      reports.report_end(SessionRootEndReason::SupervisorLost);
    }
  }

  // 3–4. Stop the children; abort and drain the transport tasks.
  in.children_stop->trigger();
  std::vector<rt::JoinHandle<ss::Result>> transports = children.transport.take_all();
  for (auto& task : transports) task.abort();
  for (auto& task : transports) {
    auto joined = co_await task;
    const bool failed = joined ? !*joined : !joined.error().is_cancelled();
    if (failed) reports.report_end(SessionRootEndReason::MediaEnded);
  }

  // 5. Media: told to stop, given its bound, then awaited for good.
  if (children.media) {
    auto waited = co_await rt::timeout(kRootChildBound, *children.media);
    if (!waited) {
      reports.report_end(SessionRootEndReason::MediaEnded);
      auto late = media_result(co_await std::move(*children.media));
      if (!late)
        TAVRIC_WARN(kRootTarget, "Actor media child failed after the root ended", {"error", late.error().text});
    }
    children.media.reset();
  }

  // 6. Audio likewise; only a failed lane is reported.
  if (children.audio) {
    auto waited = co_await rt::timeout(kRootChildBound, *children.audio);
    std::optional<rt::JoinResult<AudioEnd>> ended;
    if (waited) {
      ended.emplace(std::move(*waited));
    } else {
      reports.report_end(SessionRootEndReason::MediaEnded);
      ended.emplace(co_await std::move(*children.audio));
    }
    if (audio_failed(*ended)) reports.report_end(SessionRootEndReason::MediaEnded);
    children.audio.reset();
  }

  // 7. Control: aborted when still running, parked when it does not come back.
  std::optional<ss::ChildHandle<ss::Result>> control;
  if (children.control) control.emplace(std::move(*children.control));
  children.control.reset();
  // Out of the co_await operand (scripts/check_coawait.py says why); the
  // reaper is a shared handle.
  auto reaping = ss::reap_child(kRootChildBound, "Actor control", std::move(control), children.reaper);
  auto reaped = co_await std::move(reaping);
  using Kind = ss::ChildOutcome<ss::Result>::Kind;
  if (reaped.kind == Kind::Panicked || reaped.kind == Kind::Wedged ||
      (reaped.kind == Kind::Completed && control_complete)) {
    reports.report_end(SessionRootEndReason::ControlEnded);
  }

  // 8. Lane forwarding ends with the root; its result does not matter.
  if (children.lanes) {
    children.lanes->abort();
    (void)co_await std::move(*children.lanes);
    children.lanes.reset();
  }

  // 9. Parked and wedged children get their last bounded chance.
  (void)co_await children.reaper.reap(kRootChildBound);

  // 10. A wedged close is waited for at the very end.
  if (close_wedged) {
    auto late = co_await std::move(*close_task);
    if (!late) reports.report_end(SessionRootEndReason::SupervisorLost);
  }
}

}  // namespace internal

}  // namespace tavric_host::session_root_adapter
