#include "host/viewer_control/control/reference_roles/control_liveness_task.h"

#include <optional>
#include <utility>

#include "platform/log/log.h"

namespace tavric_host::control::authority {

namespace {
constexpr std::string_view kLivenessTarget = "tavric_host::control::authority";
}  // namespace

platform::runtime::Task<ControlResult> run_control_liveness(std::shared_ptr<control_liveness::Retirement> retirement,
                                                            ControlLoop control_loop) {
  // Retires even when the task is dropped where it waits.
  const control_liveness::RetirementGuard guard(retirement);
  ControlResult result;
  {
    std::optional<control_liveness::Lease> lease(std::in_place, retirement);
    auto supervised = lease->run(control_loop(*lease));
    result = co_await std::move(supervised);
    // The lease goes before the retirement runs.
    lease.reset();
  }
  retirement->retire();
  if (!result) TAVRIC_INFO(kLivenessTarget, "control ended: " + result.error().text);
  co_return result;
}

}  // namespace tavric_host::control::authority
