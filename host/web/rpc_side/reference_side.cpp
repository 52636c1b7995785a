#include "host/web/rpc_side/reference_side.h"

#include <utility>

#include "platform/log/log.h"
#include "platform/runtime/task.h"

namespace tavric_host::rpc_side {

namespace rt = platform::runtime;

rt::Task<void> run_reference_side(ReferenceSidePorts ports, rt::CancellationToken stop) {
  // The core's stop: the host's, or this side's own once its one start has failed.
  const rt::CancellationToken done = stop.child_token();
  StartCorePorts core{// The core waits for "off" only after a failure: there is no second start, so the side ends.
                      .wait_for_edge = [wait = std::move(ports.wait_for_edge), done](bool wanted) -> rt::Task<void> {
                        if (!wanted) {
                          done.cancel();
                          co_await rt::pending();
                        }
                        auto waiting = wait(true);
                        co_await std::move(waiting);
                      },
                      .start = std::move(ports.start),
                      .edge_ready = {},
                      .failed =
                          [](const std::string& error) {
                            TAVRIC_ERROR("tavric_host", "Velid serve loop exited", {"error", error});
                          }};
  auto running = run_start_core(std::move(core), done);
  co_await std::move(running);
}

}  // namespace tavric_host::rpc_side
