#include "host/sessions/session_root_adapter/rwt_session.h"

#include <optional>
#include <utility>
#include <variant>

#include "host/sessions/session_root_adapter/access_route.h"
#include "host/web/local_control/routes.h"
#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::session_root_adapter {

namespace {

constexpr std::string_view kTarget = "tavric_host::carrier_web_wt";

// Step 2: the first of the listener stopping, the host stopping, the claim
// and the deadline, polled in that order.
rt::Task<std::expected<void, std::string>> claim_before(const RootsHandle& roots, const rt::CancellationToken& run,
                                                        rt::Instant deadline, RwtSession& session) {
  // Each branch is a named value; the stop signal's handle outlives its wait.
  auto stop = roots.stop_signal();
  auto listener_stopped = stop->wait();
  auto host_stopped = run.cancelled();
  auto claim = session.claim();
  auto elapsed = rt::sleep_until(deadline);
  auto won = co_await rt::select_biased(std::move(listener_stopped), host_stopped, std::move(claim), elapsed);
  switch (won.index()) {
    case 0: co_return std::unexpected(std::string("Actor listener stopped before claim"));
    case 1: co_return std::unexpected(std::string("host stopped before claim"));
    case 2: co_return std::move(std::get<2>(won));
    default: co_return std::unexpected(std::string("overall quarantine deadline elapsed before claim"));
  }
}

}  // namespace

rt::Task<std::expected<std::monostate, std::string>> rwt_session_work(RootsHandle roots, rt::CancellationToken run,
                                                                      rt::Instant deadline,
                                                                      std::shared_ptr<RwtSession> session,
                                                                      local_control::LocalControl& controls) {
  auto claimed = co_await claim_before(roots, run, deadline, *session);
  if (!claimed) {
    TAVRIC_WARN(kTarget, "/rwt quarantine: claim failed — tearing down", {"error", claimed.error()});
    session->refuse(claimed.error());
    co_await rt::sleep(kRefusalGrace);
    session->close_connection(0, kRwtEndedReason);
    co_return std::monostate{};
  }
  auto admitting = session->admit();
  auto admitted = co_await std::move(admitting);
  if (!admitted) {
    const std::string refusal = "Actor admission: " + admitted.error();
    TAVRIC_WARN(kTarget, "Actor /rwt admission refused", {"error", refusal});
    session->refuse(refusal);
    co_await rt::sleep(kRefusalGrace);
    session->close();
    co_return std::monostate{};
  }
  const ids::SessionId id = admitted->session;
  RootAttachment attachment =
      on_access_route(session->attachment(std::move(*admitted)), local_control::Route::edge, controls);
  auto attaching = roots.attach(id, std::move(attachment));
  auto driver = co_await std::move(attaching);
  if (!driver) {
    // The root was gone: attach closed the transport already.
    TAVRIC_WARN(kTarget, "Actor /rwt admission refused", {"error", driver.error()});
    co_return std::monostate{};
  }
  auto driving = driver->wait();
  const RootOutcome ended = co_await std::move(driving);
  if (!ended) {
    TAVRIC_ERROR(kTarget, "Actor /rwt registered root panicked", {"error", ended.error()->text()});
    session->close_connection(0, kRwtEndedReason);
  }
  co_return std::monostate{};
}

}  // namespace tavric_host::session_root_adapter
