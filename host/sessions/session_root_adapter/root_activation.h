// Building a root attachment from an admitted session and its carrier, and
// the activation the root runs once the actor has committed the session:
// the admission reply, the egress coordinator over the carrier, the quality
// policy and link estimator, the control task and the transport, media and
// audio children.
//
// Nothing runs while the attachment is built; activation waits only for the
// actor's admission reply and its activation commit, then wires everything
// without waiting. What activation needs of the session's carrier (its
// egress parts, session data, quality projections, the control loop) comes
// through `SessionServices`.
//
//   auto attachment = actor_with_transport(std::move(admitted), carrier,
//                                          TransportSetup::plain(installer, audio), services, quality);
//   auto driver = co_await roots.attach(admitted_session, std::move(attachment));
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host-control/handles/admission.h"
#include "host-control/handles/session_handle.h"
#include "host-control/ids/ids.h"
#include "host/lanes/egress_adapter/coordinator.h"
#include "host/media/carrier/media_carrier.h"
#include "host/sessions/session_root_adapter/root_attachment.h"
#include "host/viewer_control/control_authority/flow.h"
#include "host/viewer_feedback/actor_quality/quality.h"

namespace tavric_host::session_root_adapter {

namespace handles = tavric_host_control::handles;
namespace ids = tavric_host_control::ids;

// The authorisation monitor of an admitted session: true when the session's
// authorisation ended it, false when it ended without a verdict (the stop).
class SessionMonitor {
 public:
  virtual ~SessionMonitor() = default;
  virtual rt::Task<bool> run(std::shared_ptr<stream_supervisor::StopSignal> stop) = 0;
};

// The admitted session, as far as its root uses it.
struct Admitted {
  ids::SessionId session;
  std::shared_ptr<SessionMonitor> monitor;
  handles::WireReplyRoute reply;
  handles::ActivationRoute activation;
};

// The carrier-specific deferred start hooks.
struct TransportSetup {
  using ControlInstaller = std::move_only_function<std::expected<void, std::string>()>;
  using SessionTaskStarter =
      std::move_only_function<rt::TaskSet<stream_supervisor::Result>(std::shared_ptr<feedback::SessionFeedback>)>;
  using AudioStarter =
      std::move_only_function<rt::Task<lane_pump::audio::AudioEnd>(std::shared_ptr<stream_supervisor::StopSignal>)>;

  ControlInstaller control_installer;
  SessionTaskStarter session_tasks;
  std::optional<AudioStarter> audio;
  bool selected_source_startup = false;

  // No session tasks; the carrier's audio lane when it has one.
  static TransportSetup plain(ControlInstaller installer, std::optional<AudioStarter> audio);
};

// What a session's carrier gives its activation.
class SessionServices {
 public:
  struct QualityInputs {
    actor_quality::Projections projections;
    std::shared_ptr<actor_quality::AllocatorSlot> slot;
    std::shared_ptr<platform::runtime::Notify> wake;
  };
  struct Estimator {
    egress_adapter::EgressCoordinator::Estimator run;
    std::shared_ptr<platform::runtime::Notify> applied;
  };

  virtual ~SessionServices() = default;
  // What the egress coordinator runs over.
  virtual egress_adapter::EgressAttachment egress_attachment(std::shared_ptr<stream_supervisor::StopSignal> stop) = 0;
  // The activated session's role-forwarding task, once.
  virtual std::optional<rt::JoinHandle<bool>> take_lanes(handles::ActivatedSession& session) = 0;
  // A console-only session gets no audio.
  virtual bool console_only(const handles::ActivatedSession& session) = 0;
  virtual std::shared_ptr<feedback::SessionFeedback> feedback() = 0;
  virtual QualityInputs quality_inputs() = 0;
  // The link estimator for the session's budget, when the carrier has one.
  virtual std::optional<Estimator> estimator(actor_quality::Budget budget) = 0;
  // The coordinator's remaining builders (chroma, fixed AV1 caps).
  virtual void complete_egress(egress_adapter::EgressCoordinator& coordinator) = 0;
  // The session-end announcer; none: the viewer is not told why its
  // session ended.
  virtual std::shared_ptr<SessionEndAnnouncer> announcer() { return nullptr; }
  // The control loop under its liveness lease; `retirement` is the root's.
  virtual rt::Task<control::authority::ControlResult> run_control(
      handles::ActivatedSession session, std::shared_ptr<control_liveness::Retirement> retirement) = 0;
};

// The activation's own inputs, moved into the attachment.
struct ActivationInputs {
  ids::SessionId session;
  handles::WireReplyRoute reply;
  handles::ActivationRoute activation;
  TransportSetup setup;
  std::shared_ptr<SessionServices> services;
  std::optional<actor_quality::QualityHandle> quality;
};

rt::Task<std::expected<RootChildren, std::string>> activate_root(
    ActivationInputs in, egress_adapter::ReservedEgress reserved, std::shared_ptr<stream_supervisor::StopSignal> stop,
    std::shared_ptr<control_liveness::Retirement> retirement);

rt::Task<MonitorEnd> run_monitor(std::shared_ptr<SessionMonitor> monitor,
                                 std::shared_ptr<stream_supervisor::StopSignal> stop);

// The attachment of an admitted session's transport. `close` closes the
// carrier (a joined-close carrier's close is awaited to its end, see
// `carrier::joined_close_v`); `closed` resolves when its transport has
// closed.
template <typename Carrier>
RootAttachment actor_with_transport(Admitted admitted, Carrier carrier, TransportSetup setup,
                                    std::shared_ptr<SessionServices> services,
                                    std::optional<actor_quality::QualityHandle> quality) {
  RootAttachment attachment;
  attachment.close = [carrier]() -> rt::Task<void> { return ::tavric_host::carrier::close_for_session(carrier); };
  attachment.closed = carrier.closed();
  attachment.monitor = [monitor = std::move(admitted.monitor)](std::shared_ptr<stream_supervisor::StopSignal> stop) {
    return run_monitor(monitor, std::move(stop));
  };
  attachment.activate =
      [in = ActivationInputs{admitted.session, std::move(admitted.reply), std::move(admitted.activation),
                             std::move(setup), std::move(services), std::move(quality)}](
          egress_adapter::ReservedEgress reserved, std::shared_ptr<stream_supervisor::StopSignal> stop,
          std::shared_ptr<control_liveness::Retirement> retirement) mutable {
        return activate_root(std::move(in), std::move(reserved), std::move(stop), std::move(retirement));
      };
  return attachment;
}

}  // namespace tavric_host::session_root_adapter
