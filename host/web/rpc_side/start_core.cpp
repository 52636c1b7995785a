#include "host/web/rpc_side/start_core.h"

#include <optional>
#include <utility>

#include "platform/log/log.h"
#include "platform/runtime/select.h"

namespace tavric_host::rpc_side {
namespace {

namespace rt = platform::runtime;

constexpr const char* kTarget = "tavric_host::actor_velid";

void unavailable(const StartCorePorts& ports, const std::string& error) {
  if (ports.edge_ready) ports.edge_ready(false);
  if (ports.failed) {
    ports.failed(error);
    return;
  }
  TAVRIC_ERROR(kTarget, "From-anywhere access is unavailable", {"error", error});
}

// Serves a started side until the stop or its error, then shuts it down; the error, if any.
rt::Task<std::optional<std::string>> serve_until_stop(StartedSide side, rt::CancellationToken stop) {
  std::optional<std::string> error;
  {
    auto serving = rt::select_biased(stop.cancelled(), side.serve());
    auto ended = co_await serving;
    if (ended.index() == 1 && !std::get<1>(ended).has_value()) error = std::get<1>(ended).error();
  }
  if (side.shutdown) {
    auto closing = side.shutdown();
    co_await std::move(closing);
  }
  co_return error;
}

}  // namespace

rt::Task<void> run_start_core(StartCorePorts ports, rt::CancellationToken stop) {
  bool wanted = true;
  for (;;) {
    {
      auto gate = rt::select_biased(stop.cancelled(), ports.wait_for_edge(wanted));
      auto opened = co_await gate;
      if (opened.index() == 0) co_return;
    }
    if (!wanted) {  // switched off after a failure: now wait for it to come on again
      wanted = true;
      continue;
    }
    auto starting = ports.start();
    auto started = co_await std::move(starting);
    if (!started) {
      unavailable(ports, started.error());
      wanted = false;
      continue;
    }
    auto error = co_await serve_until_stop(std::move(*started), stop);
    if (!error) co_return;
    unavailable(ports, *error);
    wanted = false;
  }
}

}  // namespace tavric_host::rpc_side
