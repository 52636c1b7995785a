#include "host/platform/session_power/viewer_display.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <utility>

#include "platform/log/log.h"
#include "platform/mac/caffeinate/caffeinate.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/mac/tools/tools.h"

namespace tavric_host::session_power {

namespace {

namespace caffeinate = platform::mac::caffeinate;
namespace cg = platform::mac::coregraphics;

}  // namespace

Assertion::Assertion(std::unique_ptr<caffeinate::Run> run) : run_(std::move(run)) {}
Assertion::Assertion(Assertion&&) noexcept = default;
Assertion& Assertion::operator=(Assertion&&) noexcept = default;
Assertion::~Assertion() = default;

std::optional<Assertion> Assertion::acquire(std::vector<std::string> args) {
  args.emplace_back("-w");
  args.push_back(std::to_string(::getpid()));
  auto run = caffeinate::start(std::move(args));
  if (!run) {
    // Without the tool (off the Mac) there is no hold to take, and every session says so: that is no warning.
    std::error_code ec;
    if (std::filesystem::exists(platform::mac::tools::path(platform::mac::tools::Tool::caffeinate), ec)) {
      TAVRIC_WARN("tavric_host::session_power", "Could not start power assertion helper", {"error", run.error()});
    } else {
      TAVRIC_INFO("tavric_host::session_power", "Could not start power assertion helper", {"error", run.error()});
    }
    return std::nullopt;
  }
  return Assertion(std::move(*run));
}

std::optional<Assertion> hold_display() {
  const cg::DirectDisplayId main = cg::main_display_id();
  const bool asleep = cg::display_is_asleep(main);
  const bool online = cg::display_is_online(main);
  std::optional<Assertion> held = Assertion::acquire({"-d", "-u"});
  TAVRIC_INFO("tavric_support", "Tavric display wake requested", {"main_asleep", asleep}, {"main_online", online},
              {"display_wake_helper_started", held.has_value()});
  return held;
}

std::optional<ViewerDisplay> ViewerDisplays::acquire() {
  // Held while the tool starts, so two sessions starting together share one run.
  std::lock_guard lock(mu_);
  if (auto live = live_.lock()) return ViewerDisplay(std::move(live));
  std::optional<Assertion> made = hold_display();
  if (!made) return std::nullopt;
  auto shared = std::make_shared<const Assertion>(std::move(*made));
  live_ = shared;
  return ViewerDisplay(std::move(shared));
}

}  // namespace tavric_host::session_power
