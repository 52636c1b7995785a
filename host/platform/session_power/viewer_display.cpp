#include "host/platform/session_power/viewer_display.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <utility>

#include "platform/log/log.h"
#include "platform/mac/caffeinate/caffeinate.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/mac/tools/tools.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::session_power {

namespace {

namespace caffeinate = platform::mac::caffeinate;
namespace rt = platform::runtime;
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

ViewerDisplays::RunAside ViewerDisplays::on_blocking_pool() {
  return [](std::move_only_function<void()> job) {
    // Off a runtime (nothing to run it aside on) the start runs here.
    if (!rt::Handle::try_current()) {
      job();
      return;
    }
    rt::spawn_blocking(std::move(job)).detach();
  };
}

ViewerDisplays::ViewerDisplays() : ViewerDisplays(hold_display, on_blocking_pool()) {}

ViewerDisplays::ViewerDisplays(Start start, RunAside aside) : start_(std::move(start)), aside_(std::move(aside)) {}

std::shared_ptr<SharedHold> ViewerDisplays::live_hold() {
  std::shared_ptr<SharedHold> live = live_.lock();
  if (live && live->state() == SharedHold::State::failed) return nullptr;
  return live;
}

std::optional<ViewerDisplay> ViewerDisplays::acquire() {
  // Held while the tool starts, so two sessions starting together share one run.
  std::lock_guard lock(mu_);
  if (auto live = live_hold()) return ViewerDisplay(std::move(live));
  std::optional<Assertion> made = start_();
  if (!made) return std::nullopt;
  auto shared = std::make_shared<SharedHold>();
  shared->held_ = std::move(made);
  shared->state_.store(SharedHold::State::held, std::memory_order_release);
  live_ = shared;
  return ViewerDisplay(std::move(shared));
}

ViewerDisplay ViewerDisplays::acquire_in_background() {
  std::shared_ptr<SharedHold> shared;
  {
    // Sessions that start together find the one hold this makes, started or not.
    std::lock_guard lock(mu_);
    if (auto live = live_hold()) return ViewerDisplay(std::move(live));
    shared = std::make_shared<SharedHold>();
    live_ = shared;
  }
  // The start keeps only a weak reference until it runs: when every handle
  // has gone by then, it starts nothing.
  aside_([weak = std::weak_ptr<SharedHold>(shared), start = start_] { start_into(weak, start); });
  return ViewerDisplay(std::move(shared));
}

void ViewerDisplays::start_into(const std::weak_ptr<SharedHold>& hold, const Start& start) {
  std::shared_ptr<SharedHold> held = hold.lock();
  if (!held) return;
  std::optional<Assertion> made = start();
  const bool started = made.has_value();
  held->held_ = std::move(made);
  held->state_.store(started ? SharedHold::State::held : SharedHold::State::failed, std::memory_order_release);
  // When the sessions ended while the tool started, this was the last
  // reference: dropping it ends the run just made.
}

}  // namespace tavric_host::session_power
