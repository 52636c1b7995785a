/*
 * Drives one session root from the wait for its transport to teardown, with two spawned tasks that
 * share the children's stop signal and the reports. The body task receives the attachment,
 * activates it, starts and supervises the children until one `Ending` is chosen, then hands what
 * it holds to `end_root`. The monitor task gets its factory from the body through one oneshot; its
 * result returns through another, relayed by `run_root`, so the body sees the monitor as one more
 * select branch. `run_root` joins both tasks, triggers the children's stop once the body is
 * joined, and fires a completer only for a task that returned its value.
 */
#include "host/sessions/session_root_adapter/root_task.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "host/platform/reduce_motion/reduce_motion.h"
#include "host/sessions/session_root_adapter/internal/root_ending.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::session_root_adapter {

namespace ss = stream_supervisor;
using internal::kRootTarget;
using lane_pump::audio::AudioEnd;

bool root_diag_on() { return platform::env::read("TAVRIC_ACTOR_ROOT_DIAG").text() == "1"; }

namespace {

using WorkerCompleter = dispatch::WorkerCompleter;

// Brings the completer back out of the monitor task, so that `run_root` fires it after the join. A
// task that is aborted or panics takes its completer down with it unfired.
struct MonitorDone {
  MonitorEnd end = MonitorEnd::Quiet;
  WorkerCompleter completer;
};

// What the body works with; `run_root` keeps the rest.
struct BodyInputs {
  ids::SessionTaskLease lease;
  ids::SessionId session;
  rt::oneshot::Receiver<RootAttachment> attachment;
  // Phase 3 dereferences this without a check, so it must be engaged whenever an attachment
  // arrives.
  std::optional<egress_adapter::ReservedEgress> egress;
  std::shared_ptr<RootReports> reports;
  // Shared with the other roots, while `children_stop` reaches just this root's children and
  // monitor.
  std::shared_ptr<ss::StopSignal> roots_stop;
  std::shared_ptr<ss::StopSignal> children_stop;
  dispatch::FlagReceiver stop;
  dispatch::FlagReceiver activation;
  std::optional<rt::oneshot::Sender<MonitorFactory>> monitor;
  rt::oneshot::Receiver<MonitorEnd> monitor_end;
};

// Fills the place of a missing `closed` task, so that the carrier's select branch is there but
// stays pending.
rt::Task<void> never() { co_await rt::sleep_forever(); }

// The stop comes first in the select, so with both ready the monitor is not started at all. Once
// it runs it is no longer raced against the stop: it gets the signal as an argument and has to end
// by itself, and the grace in `run_root` bounds how long that may take.
rt::Task<MonitorDone> monitor_task(WorkerCompleter completer, std::shared_ptr<ss::StopSignal> children_stop,
                                   rt::oneshot::Receiver<MonitorFactory> factory) {
  auto won = co_await rt::select_biased(children_stop->wait(), factory);
  MonitorEnd end = MonitorEnd::Quiet;
  // A factory sender dropped unsent lands here too, with an error in `received`; the end then
  // stays Quiet.
  if (won.index() == 1) {
    auto received = std::move(std::get<1>(won));
    if (received) {
      // Calls stay out of co_await operands (scripts/check_coawait.py says why).
      auto running = (*received)(children_stop);
      end = co_await std::move(running);
    }
  }
  co_return MonitorDone{end, std::move(completer)};
}

using MotionSlot = std::shared_ptr<std::optional<reduce_motion::Session>>;

// Waits until activation is allowed, then runs the attachment's activation
// with reduced motion held in `motion`; a failed activation lets it go.
rt::Task<std::expected<RootChildren, std::string>> activate_session(dispatch::FlagReceiver allowed, Activation activate,
                                                                    egress_adapter::ReservedEgress egress,
                                                                    std::shared_ptr<ss::StopSignal> children_stop,
                                                                    std::shared_ptr<RootReports> reports,
                                                                    MotionSlot motion) {
  // The transport may be attached long before the flag is set. Nothing below may begin until then,
  // reduced motion included.
  co_await allowed.wait_set();
  motion->emplace(reduce_motion::Session::start());
  // The callback owns a share of the reports, because the retirement is handed on to the
  // activation and can outlive this coroutine.
  auto retirement = control_liveness::Retirement::make(
      [reports = std::move(reports)] { reports->report_end(SessionRootEndReason::ControlEnded); });
  // A missing activation takes the same way out as one that failed, so the body ends as Control in
  // both cases.
  if (!activate) {
    motion->reset();
    co_return std::unexpected(std::string("the transport brought no activation"));
  }
  auto activating = activate(std::move(egress), std::move(children_stop), std::move(retirement));
  auto activated = co_await std::move(activating);
  if (!activated) motion->reset();
  co_return std::move(activated);
}

// Only a received Revoked is a stop and names its source. Quiet, Lost and a closed channel end as
// Monitor and leave `stop_source` as it was, which is "none" at both call sites.
Ending monitor_ending(const std::expected<MonitorEnd, rt::oneshot::RecvError>& end, std::string_view& stop_source) {
  if (end && *end == MonitorEnd::Revoked) {
    stop_source = "authorization-revoked";
    return Ending::Stop;
  }
  return Ending::Monitor;
}

// Media and audio are spawned here, while transport and control are moved over as they are. Audio
// and control may be missing; media may not, since `supervise` dereferences `held.media`
// unchecked.
internal::HeldChildren start_children(RootChildren children) {
  internal::HeldChildren held;
  held.transport = std::move(children.transport);
  if (children.control) held.control.emplace(std::move(children.control));
  held.media.emplace(rt::spawn(std::move(children.media)));
  held.reaper = std::move(children.reaper);
  if (children.audio) held.audio.emplace(rt::spawn(std::move(*children.audio)));
  held.lanes = std::move(children.lanes);
  held.announcer = std::move(children.announcer);
  return held;
}

// Supervises the children until one of them, a stop, the carrier or the
// monitor ends the session.
rt::Task<Ending> supervise(BodyInputs& in, rt::JoinHandle<void>& closed, internal::HeldChildren& held,
                           std::string_view& stop_source) {
  // The conditional operands below need a handle of the same type even when the child is gone. The
  // `rt::when` flag is false then, so these empty handles only fill the place.
  rt::JoinHandle<AudioEnd> no_audio;
  rt::JoinHandle<ss::Result> no_control;
  for (;;) {
    const bool audio_on = held.audio.has_value();
    const bool control_on = held.control.has_value();
    // The order also ranks the children: audio, transport, control, media. If a transport task
    // fails and control ends in the same wake, index 5 beats index 6 and the ending is Media, not
    // Control.
    auto won = co_await rt::select_biased(in.roots_stop->wait(), in.stop.wait_set(), closed, in.monitor_end,
                                          rt::when(audio_on, audio_on ? *held.audio : no_audio),
                                          rt::when(!held.transport.empty(), held.transport.join_next()),
                                          rt::when(control_on, control_on ? *held.control : no_control), *held.media);
    switch (won.index()) {
      case 0: stop_source = "listener-stop"; co_return Ending::Stop;
      case 1: stop_source = "session-stop"; co_return Ending::Stop;
      case 2: co_return Ending::Carrier;
      case 3: co_return monitor_ending(std::get<3>(won), stop_source);
      case 4: {
        auto& ended = std::get<4>(won);
        // The handle has been joined and must not be selected again; `audio_on` is read afresh on
        // the next turn and switches the branch off.
        held.audio.reset();
        // An audio child that returns anything but LaneFailed leaves the session running without
        // audio. A join error falls through and ends it as Media.
        if (ended && ended->kind != AudioEnd::Kind::LaneFailed) continue;
        const std::string error = ended ? lane_pump::audio::describe_child_value(*ended) : ended.error().text();
        TAVRIC_WARN(kRootTarget, "Actor audio child failed", {"error", error});
        co_return Ending::Media;
      }
      case 5: {
        auto& next = std::get<5>(won);
        if (!next) rt::panic("a nonempty transport task set yields a join");
        // The outer value is the join, the inner one the task's own result. When both are good the
        // other children go on; after the last transport task the set is empty and its branch is
        // off, which does not end the session.
        if (*next && **next) continue;
        const std::string error = *next ? (*next)->error().text : next->error().text();
        TAVRIC_WARN(kRootTarget, "Actor transport child failed", {"error", error});
        co_return Ending::Media;
      }
      case 6: {
        auto& ended = std::get<6>(won);
        held.control.reset();
        // Control ends the session whether it succeeded or failed; the result only decides if a
        // warning is logged.
        if (!ended || !*ended) {
          const std::string result = ended ? ended->error().text : ended.error().text();
          TAVRIC_WARN(kRootTarget, "Actor control child failed", {"result", result});
        }
        co_return Ending::Control;
      }
      default: {
        // Media ends the session even with a good result. The handle is dropped after its join, so
        // teardown is not given a child that has already been collected.
        auto result = internal::media_result(std::move(std::get<7>(won)));
        held.media.reset();
        if (!result) TAVRIC_WARN(kRootTarget, "Actor media child failed", {"error", result.error().text});
        co_return Ending::Media;
      }
    }
  }
}

// The inputs are taken by value and live in this frame until teardown is over, which lets
// `supervise` borrow them by reference. The one early return is for a root without an attachment;
// once there is one, a body that does not panic leaves through `end_root`.
rt::Task<void> run_root_body(BodyInputs in) {
  // Phase 1: waiting for the transport.
  std::optional<RootAttachment> attachment;
  // Points at string literals throughout, so the view can be copied into the ending inputs without
  // owning any text.
  std::string_view stop_source;
  {
    auto won = co_await rt::select_biased(in.roots_stop->wait(), in.stop.wait_set(), in.attachment);
    if (won.index() == 2) {
      auto& came = std::get<2>(won);
      if (came) {
        attachment.emplace(std::move(*came));
      } else {
        stop_source = "attachment-channel-closed";
      }
    } else {
      stop_source = won.index() == 0 ? "listener-stop" : "session-stop";
      // The stop may win while an attachment is already queued. After the close a later send fails
      // and `RootsHandle::attach` closes that carrier itself; one that got in earlier is picked up
      // by `try_recv` and closed by this root. Receiving before closing would leave a gap in which
      // a transport could arrive unseen.
      in.attachment.close();
      if (auto queued = in.attachment.try_recv()) attachment.emplace(std::move(*queued));
    }
  }
  if (!attachment) {
    if (root_diag_on()) {
      TAVRIC_INFO(kRootTarget, "Actor root ended before attachment", {"task", in.lease.value()},
                  {"session", in.session.value()}, {"reason", stop_source});
    }
    // Releases the monitor task, which is still waiting for a factory that will not come.
    in.children_stop->trigger();
    in.egress.reset();
    co_return;
  }

  // Phase 2: attached.
  if (root_diag_on()) {
    TAVRIC_INFO(kRootTarget, "Actor root attachment received", {"task", in.lease.value()},
                {"session", in.session.value()});
  }
  // Without a monitor the sender stays in `in` for as long as the body runs. Dropping it here
  // would end the monitor task as Quiet, and the body would take that as Ending::Monitor.
  if (attachment->monitor) {
    (void)std::exchange(in.monitor, std::nullopt)->send(std::move(attachment->monitor));
  }
  // Clears what phase 1 wrote. A stop that won there is still set, wins the next select as well
  // and writes its name again.
  stop_source = "none";
  // Aborted on every way out of the body, a panic included, so no task is left waiting for the
  // carrier.
  rt::AbortOnDrop<void> closed(rt::spawn(attachment->closed ? std::move(attachment->closed) : never()));

  // Phase 3: activation. Reduced motion is held from a successful
  // activation until the body returns.
  std::optional<Ending> ending;
  std::optional<RootChildren> children;
  // Shared because the activation fills the slot from its own coroutine, while the guard has to
  // outlast that coroutine when it succeeds.
  auto motion = std::make_shared<std::optional<reduce_motion::Session>>();
  {
    // Built before the select (scripts/check_coawait.py says why); the body
    // keeps these shared handles.
    auto activating = activate_session(in.activation, std::move(attachment->activate), std::move(*in.egress),
                                       in.children_stop, in.reports, motion);
    auto won = co_await rt::select_biased(in.roots_stop->wait(), in.stop.wait_set(), closed.handle(), in.monitor_end,
                                          std::move(activating));
    // Moving out of `*in.egress` left the optional engaged around a moved-from value; this empties
    // it.
    in.egress.reset();
    if (won.index() != 4) motion->reset();  // the unfinished activation took its guard with it
    switch (won.index()) {
      case 0:
        stop_source = "listener-stop";
        ending = Ending::Stop;
        break;
      case 1:
        stop_source = "session-stop";
        ending = Ending::Stop;
        break;
      case 2: ending = Ending::Carrier; break;
      case 3: ending = monitor_ending(std::get<3>(won), stop_source); break;
      default: {
        auto& activated = std::get<4>(won);
        if (activated) {
          if (root_diag_on()) {
            TAVRIC_INFO(kRootTarget, "Actor root activated", {"task", in.lease.value()},
                        {"session", in.session.value()});
          }
          children.emplace(std::move(*activated));
        } else {
          if (root_diag_on()) {
            TAVRIC_INFO(kRootTarget, "Actor root activation failed", {"task", in.lease.value()},
                        {"session", in.session.value()}, {"error", activated.error()});
          }
          // `children` stays empty, so the failed activation skips supervision and goes straight
          // to teardown.
          ending = Ending::Control;
        }
      }
    }
  }

  // Phases 4 and 5: the children run and are supervised.
  internal::HeldChildren held;
  // Just one of `children` and `ending` is set here: a successful activation leaves the ending
  // open for `supervise` to choose, and the other branches have chosen it already.
  if (children) {
    held = start_children(std::move(*children));
    children.reset();
    ending = co_await supervise(in, closed.handle(), held, stop_source);
  }
  if (!ending) rt::panic("one root ending");

  // Built before the co_await: g++ 12 destroys an aggregate temporary inside
  // a co_await operand twice, and this one owns the children.
  internal::EndingInputs ending_inputs{
      in.lease,       in.session, *ending, stop_source, in.reports, in.children_stop, std::move(attachment->close),
      std::move(held)};
  // Also reached with nothing in `held`, when a stop or a failure came before the children, so
  // that the attachment's `close` is still passed on.
  auto ended = internal::end_root(std::move(ending_inputs));
  co_await std::move(ended);
}

// Returns the completer as the join value. A panic in the body makes the join fail and destroys
// the completer with this frame.
rt::Task<WorkerCompleter> body_task(BodyInputs in, WorkerCompleter completer) {
  auto body = run_root_body(std::move(in));
  co_await std::move(body);
  co_return std::move(completer);
}

}  // namespace

rt::Task<void> run_root(RootInputs inputs) {
  auto children_stop = ss::StopSignal::create();
  auto [monitor_tx, monitor_rx] = rt::oneshot::channel<MonitorFactory>();
  auto [end_tx, end_rx] = rt::oneshot::channel<MonitorEnd>();
  std::shared_ptr<RootReports> reports = inputs.reports;

  rt::JoinHandle<MonitorDone> monitor =
      rt::spawn(monitor_task(std::move(inputs.completers.monitor), children_stop, std::move(monitor_rx)));
  rt::JoinHandle<WorkerCompleter> body = rt::spawn(
      body_task(BodyInputs{inputs.lease, inputs.session, std::move(inputs.attachment), std::move(inputs.egress),
                           reports, inputs.roots_stop, children_stop, std::move(inputs.completers.stop),
                           std::move(inputs.completers.activation), std::move(monitor_tx), std::move(end_rx)},
                std::move(inputs.completers.root)));

  bool body_finished = false;
  bool monitor_held = true;
  std::optional<WorkerCompleter> body_completer;
  std::optional<rt::oneshot::Sender<MonitorEnd>> to_body(std::move(end_tx));
  // A starting value only: the timer branch is off until the body is joined, and the join sets the
  // deadline anew.
  rt::Instant deadline = rt::now() + kMonitorGrace;
  // Runs until both tasks are accounted for, in either order. A body joined at 0 s with a monitor
  // that keeps silent reaches the timer at 5 s; a monitor that ends first leaves the timer unused.
  while (!body_finished || monitor_held) {
    auto won = co_await rt::select_biased(rt::when(!body_finished, body), rt::when(monitor_held, monitor),
                                          rt::when(body_finished, rt::sleep_until(deadline)));
    switch (won.index()) {
      case 0: {
        auto& joined = std::get<0>(won);
        body_finished = true;
        // Needed after a failed body too, since the monitor ends on this signal and would
        // otherwise use up its grace.
        children_stop->trigger();
        deadline = rt::now() + kMonitorGrace;
        if (joined) {
          body_completer.emplace(std::move(*joined));
        } else {
          reports->report_end(SessionRootEndReason::SupervisorLost);
        }
        break;
      }
      case 1: {
        auto& joined = std::get<1>(won);
        monitor_held = false;
        // Stays Lost when the join failed, so a body that is still running learns that its monitor
        // died and ends as Monitor.
        MonitorEnd end = MonitorEnd::Lost;
        if (joined) {
          std::move(joined->completer).exited();
          end = joined->end;
        } else {
          reports->report_end(SessionRootEndReason::SupervisorLost);
        }
        // The exchange empties the optional, so at most one end is sent. If the body has already
        // gone the send fails and the result is ignored.
        if (to_body) (void)std::exchange(to_body, std::nullopt)->send(end);
        break;
      }
      default:
        // The monitor outlived the body by its grace.
        reports->report_end(SessionRootEndReason::SupervisorLost);
        // The abort is followed by a join, so the task is over before the loop ends. Its completer
        // goes with it and does not fire.
        monitor.abort();
        (void)co_await monitor;
        monitor_held = false;
        break;
    }
  }
  // The slot goes first, so whoever waits for the root's exit finds it already released.
  inputs.quality.reset();
  if (body_completer) std::move(*body_completer).exited();
}

}  // namespace tavric_host::session_root_adapter
