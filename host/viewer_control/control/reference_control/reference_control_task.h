// The control task of a reference-mode session: builds the session's
// reference authority and runs its control loop on the carrier under the
// liveness lease (a page that stops answering ends it with "negotiated
// control liveness expired" once the grace has passed, or in the grace once
// a WebTransport viewer's connection has heard nothing from it for 20 s). Whatever ends it,
// the session's control is retired once; an ending with an error is logged
// as "control ended: " and its text, and is the task's result.
//
//   auto task = rt::spawn(run_reference_control(carrier, std::move(parts), std::move(in),
//                                               [&](Start& s) { return branches(s); }));
//
// `start` builds the loop's branches (the push writer, the handlers) from
// the control stream's writer, the outbox and the authority's wiring.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "host/lanes/stream_supervisor/error.h"
#include "host/media/carrier/media_carrier.h"
#include "host/viewer_control/control/control_task.h"
#include "host/viewer_control/control/reference_control/reference_control.h"
#include "platform/runtime/task.h"

namespace tavric_host::control::authority {

template <carrier::MediaCarrier C>
using ReferenceControlStart = ControlStart<C, ReferenceControl, SessionFrame>;

void log_control_end(const ControlError& error);

template <carrier::MediaCarrier C, typename Start>
platform::runtime::Task<stream_supervisor::Result> run_reference_control(const C& carrier, ReferenceControlParts parts,
                                                                         ControlTaskInputs in, Start start) {
  ReferenceControl control(std::move(parts));
  // The lease applies to every reference session that registered (the
  // authority's wiring says which).
  in.lease_in_use = true;
  auto running = run_control_with_authority<SessionFrame>(carrier, control, std::move(in), std::move(start));
  ControlResult result = co_await std::move(running);
  if (result) co_return stream_supervisor::Result{};
  log_control_end(result.error());
  co_return stream_supervisor::fail(std::move(result.error().text));
}

}  // namespace tavric_host::control::authority
