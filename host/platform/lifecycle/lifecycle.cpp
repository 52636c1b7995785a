#include "host/platform/lifecycle/lifecycle.h"

#include <utility>

namespace tavric_host::lifecycle {

namespace rt = platform::runtime;

rt::watch::Sender<bool>& cell() {
  // Made once and never destroyed: followers on other threads may outlive
  // static destruction.
  static auto* sender = [] {
    auto [tx, rx] = rt::watch::channel<bool>(true);
    return new rt::watch::Sender<bool>(std::move(tx));  // NOLINT(cppcoreguidelines-owning-memory)
  }();
  return *sender;
}

rt::watch::Receiver<bool> subscribe() { return cell().subscribe(); }

void set_running(bool on) { cell().send_replace(on); }

bool is_running() { return *cell().borrow(); }

}  // namespace tavric_host::lifecycle
