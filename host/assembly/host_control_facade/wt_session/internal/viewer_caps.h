// The first video wire decision of a data-channel session waits for the
// viewer's capabilities: which chunk wire and which chunk repair its lanes
// get is latched when the first lane opens, so a lane opened before "caps"
// would fix the session on the plain wire whatever the viewer then says.
//
//   auto decided = co_await viewer_caps_decided(state->handshake, stop);
//   if (!decided) co_return ss::fail(decided.error());
//
// It polls the handshake every 10 ms: once the hello came it waits for the
// capabilities the viewer promised (a viewer that promised none is served
// 600 ms after its hello); 20 s after it began it gives up. A stop ends the
// wait at once (success: the forwarder then ends without a lane).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/viewer_control/control/caps.h"
#include "platform/runtime/task.h"

namespace tavric_host::host_control_facade::wt_session::internal {

platform::runtime::Task<std::expected<void, std::string>> viewer_caps_decided(
    const control::CapsHandshake& handshake, std::shared_ptr<stream_supervisor::StopSignal> stop);

}  // namespace tavric_host::host_control_facade::wt_session::internal
