#include "host/lanes/stream_supervisor/forwarder_startup.h"

#include <utility>

#include "host/lanes/lane_pump/deadline.h"
#include "host/lanes/stream_supervisor/kept_task.h"
#include "host/policy/recovery_publication/service_loop.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::stream_supervisor {

namespace rt = platform::runtime;

rt::Task<Result> run_beside_recovery_service(rt::Task<Result> forwarder, std::shared_ptr<DcRecoveryService> service) {
  if (!service) co_return co_await std::move(forwarder);
  auto lane = keep(std::move(forwarder));
  bool exhausted = false;
  for (;;) {
    // Registered before the poll, so news the poll does not see still wakes us.
    rt::Notified news = service->notify().notified();
    news.enable();
    const rt::Instant now = rt::now();
    const DcRecoveryService::Poll polled = service->poll(now);
    exhausted = exhausted || polled.exhausted;
    const rt::Instant wake = polled.next ? *polled.next : lane_pump::bounded_deadline(now, kIdleServicePoll);
    auto ev = co_await rt::select_random(lane, news, rt::sleep_until(wake));
    if (ev.index() != 0) continue;
    Result r = kept_value(std::get<0>(std::move(ev)));
    if (r && exhausted) co_return fail(std::string(kDcRecoveryExhausted));
    co_return r;
  }
}

rt::Task<Result> run_with_startup(StartupLinksInput in, LaneLoop inner) {
  LaneStartupLinks links;
  if (in.owner_of) {
    links.recovery_owner = in.owner_of(in.sid);
  } else if (in.feedback) {
    if (auto sink = in.feedback->context().fact_sinks->sink(in.sid))
      links.recovery_owner = sink->recovery_publication();
  }
  if (in.feedback)
    links.frame_pressure =
        in.feedback->frame_streams().wt_frame_pressure_handle(in.sid, in.epoch, in.frame_pressure_kind);
  if (in.data_channel && in.feedback && in.sid == 0 && in.data_channel->make_service) {
    DataChannelStartup& dc = *in.data_channel;
    links.recovery_service =
        dc.make_service(DcRecoverySetup{in.feedback, dc.ledger, in.sid, in.epoch, dc.label, dc.channel_id, dc.stop});
  }

  std::shared_ptr<chain_facts::RecoveryOwner> owner = links.recovery_owner;
  std::shared_ptr<DcRecoveryService> service = links.recovery_service;
  rt::Task<Result> layers = run_beside_recovery_service(inner(std::move(links)), std::move(service));

  // Only the chain's own recovery owner has deadlines to serve; an owner of
  // another kind is passed to the lane and nothing more.
  auto chain = std::dynamic_pointer_cast<chain_facts::ChainRecovery>(owner);
  if (!chain) co_return co_await std::move(layers);
  co_return co_await recovery_publication::run(chain->owner(), std::move(layers));
}

}  // namespace tavric_host::stream_supervisor
