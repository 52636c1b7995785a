// A reference session's control task around its control loop: the loop runs
// under the control liveness lease (a page that stops answering ends it with
// "negotiated control liveness expired" once the grace has passed), then the
// session's control is retired (once, whoever came first) and an ending
// with an error is logged as "control ended: " and its text.
//
//   auto result = co_await run_control_liveness(retirement, [&](control_liveness::Lease lease) {
//     return run_control_loop(std::move(lease), ...);   // hands the lease to the message loop
//   });
//
// Cancelled where it waits, it drops the loop and the lease and retires too.
#pragma once

#include <functional>
#include <memory>

#include "host/viewer_control/control/lease.h"
#include "host/viewer_control/control_authority/flow.h"
#include "host/viewer_control/control_authority/retirement.h"
#include "platform/runtime/task.h"

namespace tavric_host::control::authority {

using ControlLoop = std::function<platform::runtime::Task<ControlResult>(control_liveness::Lease lease)>;

platform::runtime::Task<ControlResult> run_control_liveness(std::shared_ptr<control_liveness::Retirement> retirement,
                                                            ControlLoop control_loop);

}  // namespace tavric_host::control::authority
