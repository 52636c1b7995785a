#include "tavric-app/main.h"

#include <algorithm>
#include <cstdio>

#include "host/logging/tracing.h"
#include "platform/log/log.h"
#include "tavric-app/build_info.h"
#include "tavric-app/host_start.h"

namespace tavric_app {

bool wants_build_info(std::span<const std::string_view> args) {
  return args.size() > 1 && std::ranges::find(args.subspan(1), std::string_view("--build-info")) != args.end();
}

int main(std::span<const std::string_view> args) {
  if (wants_build_info(args)) {
    const auto line = build_info_line();
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
  }
  tavric_host::logging::init_tracing();
  TAVRIC_INFO("tavric_app", "starting", {"build", build_info_line()});
  // The desktop shell is not part of this build yet: the host engine runs
  // in the foreground.
  return run_host(stdout);
}

}  // namespace tavric_app
