#include "tavric-app/desktop/caffeinate.h"

#include <unistd.h>

#include <memory>
#include <vector>

#include "platform/log/log.h"
#include "platform/mac/caffeinate/caffeinate.h"
#include "platform/runtime/poison_mutex.h"
#include "tray-ipc/settings.h"

namespace tavric_app::caffeinate {

namespace {

namespace tool = ::platform::mac::caffeinate;

using Slot = std::unique_ptr<tool::Run>;

::platform::runtime::PoisonMutex<Slot>& guard() {
  static ::platform::runtime::PoisonMutex<Slot> g;
  return g;
}

}  // namespace

namespace imp {

std::expected<void, std::string> set(bool on) {
  auto held = guard().lock();
  if (!held) return std::unexpected(std::string("Power assertion is unavailable"));
  Slot& child = **held;
  if (child) {
    auto ended = child->try_wait();
    if (!ended) return std::unexpected(ended.error());
    if (*ended) child.reset();
  }
  if (child) {
    if (on) return {};
    if (auto k = child->kill(); !k) return std::unexpected(k.error());
    if (auto w = child->wait(); !w) return std::unexpected(w.error());
    child.reset();
    return {};
  }
  if (!on) return {};
  auto started = tool::start({"-i", "-s", "-w", std::to_string(::getpid())});
  if (!started) return std::unexpected(started.error());
  auto ended = (*started)->try_wait();
  if (!ended) return std::unexpected(ended.error());
  if (*ended) return std::unexpected("caffeinate exited with " + (*ended)->to_string());
  child = std::move(*started);
  return {};
}

bool is_on() {
  auto held = guard().lock();
  if (!held) return false;
  Slot& child = **held;
  if (!child) return false;
  auto ended = child->try_wait();
  if (!ended) return false;
  if (*ended) {
    child.reset();
    return false;
  }
  return true;
}

}  // namespace imp

std::expected<void, std::string> change_prevent_sleep(bool on) {
  const bool was_on = imp::is_on();
  if (auto s = imp::set(on); !s) return std::unexpected(s.error());
  auto saved = tavric_tray_ipc::settings::set_prevent_sleep(on);
  if (saved) return {};
  if (auto back = imp::set(was_on); !back) {
    TAVRIC_WARN("tavric_app::host_ui", "Could not restore the previous sleep setting", {"error", back.error()});
  }
  return std::unexpected(saved.error().message);
}

void apply_saved_setting() {
  auto stored = tavric_tray_ipc::settings::load();
  const bool on = stored ? stored->prevent_sleep : true;
  if (auto s = imp::set(on); !s) {
    TAVRIC_WARN("tavric_app", "Could not apply the saved sleep setting", {"error", s.error()});
  }
}

}  // namespace tavric_app::caffeinate
