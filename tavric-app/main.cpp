#include "tavric-app/main.h"

#include <algorithm>
#include <cstdio>

#include "host/logging/tracing.h"
#include "host/state_dir/state_dir.h"
#include "platform/log/log.h"
#include "tavric-app/build_info.h"
#include "tavric-app/host_start.h"
#include "tavric-app/install_options/install_options.h"

namespace tavric_app {

bool wants_build_info(std::span<const std::string_view> args) {
  return args.size() > 1 && std::ranges::find(args.subspan(1), std::string_view("--build-info")) != args.end();
}

int main(std::span<const std::string_view> args) {
  // The installer's run comes first and starts nothing else: no log, no shell.
  auto install = install_options::handle_install_options(args, tavric_host::state_dir::state_dir());
  if (!install) {
    std::fprintf(stderr, "Could not configure Tavric Desktop: %s\n", install.error().long_form().c_str());
    return 1;
  }
  if (*install == install_options::Outcome::applied) return 0;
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
