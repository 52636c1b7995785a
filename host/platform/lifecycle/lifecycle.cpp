#include "host/platform/lifecycle/lifecycle.h"

namespace tavric_host::lifecycle {

namespace rt = platform::runtime;

RunningFlag::RunningFlag() : sender_(rt::watch::channel<bool>(true).first) {}

rt::watch::Receiver<bool> RunningFlag::subscribe() const { return sender_.subscribe(); }

void RunningFlag::set_running(bool on) { sender_.send_replace(on); }

bool RunningFlag::is_running() const { return *sender_.borrow(); }

}  // namespace tavric_host::lifecycle
