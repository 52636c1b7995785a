#include "host/sessions/session_root_adapter/root_activation.h"

#include <utility>
#include <variant>

#include "platform/runtime/panic.h"

namespace tavric_host::session_root_adapter {

namespace ss = stream_supervisor;

TransportSetup TransportSetup::plain(ControlInstaller installer, std::optional<AudioStarter> audio) {
  TransportSetup setup;
  setup.control_installer = std::move(installer);
  setup.session_tasks = [](const std::shared_ptr<feedback::SessionFeedback>&) { return rt::TaskSet<ss::Result>{}; };
  setup.audio = std::move(audio);
  return setup;
}

rt::Task<MonitorEnd> run_monitor(std::shared_ptr<SessionMonitor> monitor, std::shared_ptr<ss::StopSignal> stop) {
  const bool verdict = co_await monitor->run(std::move(stop));
  co_return verdict ? MonitorEnd::Revoked : MonitorEnd::Quiet;
}

namespace {

// The control child: ends at once with an early failure; otherwise the
// control loop under its lease, which runs the retirement on every exit.
rt::Task<ss::Result> control_task(std::optional<std::string> early, std::shared_ptr<SessionServices> services,
                                  handles::ActivatedSession session,
                                  std::shared_ptr<control_liveness::Retirement> retirement) {
  if (early) co_return ss::fail(std::move(*early));
  auto ended = co_await services->run_control(std::move(session), std::move(retirement));
  if (!ended) co_return ss::fail(std::move(ended.error().text));
  co_return ss::Result{};
}

}  // namespace

rt::Task<std::expected<RootChildren, std::string>> activate_root(
    ActivationInputs in, egress_adapter::ReservedEgress reserved, std::shared_ptr<ss::StopSignal> stop,
    std::shared_ptr<control_liveness::Retirement> retirement) {
  // 1. The actor's admission reply.
  auto reply = co_await std::move(in.reply).reply();
  if (!reply) co_return std::unexpected(std::string("admission reply: Uncommitted"));
  if (!std::holds_alternative<tavric_host_control::outcome::AdmissionAccepted>(*reply)) {
    co_return std::unexpected(std::string("admission was not accepted"));
  }

  // 3. The egress reservation becomes the session's coordinator over the carrier.
  SessionServices& services = *in.services;
  std::unique_ptr<egress_adapter::EgressCoordinator> coordinator = reserved.attach(services.egress_attachment(stop));

  // 4–5. The actor's activation commit; role forwarding moves to the root.
  auto activated = co_await std::move(in.activation).activated();
  if (!activated) co_return std::unexpected(std::string("activation: Refused"));
  std::optional<rt::JoinHandle<bool>> lanes = services.take_lanes(*activated);
  if (!lanes) rt::panic("role forwarding transfers to the root once");
  const bool console_only = services.console_only(*activated);
  std::shared_ptr<feedback::SessionFeedback> feedback = services.feedback();

  // 8. Quality: a refused attach fails the session early.
  std::optional<std::string> early;
  if (in.quality) {
    const actor_quality::Budget budget = in.quality->budget();
    auto inputs = services.quality_inputs();
    auto attached = in.quality->attach(in.session, activated->fence, std::move(inputs.projections),
                                       std::move(inputs.slot), std::move(inputs.wake));
    if (attached) {
      coordinator->with_quality_policy(*attached);
      if (auto estimator = services.estimator(budget)) {
        coordinator->with_estimator(std::move(estimator->run), std::move(estimator->applied));
      }
    } else {
      early = std::move(attached.error());
    }
  }

  // 9. The coordinator's remaining builders.
  services.complete_egress(*coordinator);

  RootChildren children;
  children.announcer = services.announcer();

  // 13. The control installer runs only without an early failure; the
  // transport tasks start only when control could be installed.
  if (!early) {
    auto installed = in.setup.control_installer ? in.setup.control_installer() : std::expected<void, std::string>{};
    if (!installed) early = std::move(installed.error());
  }
  if (!early && in.setup.session_tasks) children.transport = in.setup.session_tasks(feedback);

  // 14. Audio, not yet running.
  if (!early && !console_only && in.setup.audio) children.audio.emplace((*in.setup.audio)(stop));

  // 15. The control task starts now; media and audio when the root spawns them.
  children.control = rt::spawn(control_task(early, in.services, std::move(*activated), std::move(retirement)));

  // 16. The media child: the coordinator's run.
  children.media = egress_adapter::EgressCoordinator::run(std::move(coordinator));
  children.lanes = std::move(lanes);
  co_return children;
}

}  // namespace tavric_host::session_root_adapter
