// The host-running flag: true while the host's remote access is on, false
// while the owner has paused it. It starts true. Followers take a receiver
// and learn of every change. The program makes one and hands it to the host
// window's pause switch and to the serving loop's followers.
//
//   auto flag = std::make_shared<lifecycle::RunningFlag>();
//   auto running = flag->subscribe();
//   co_await running.changed();        // access paused or switched on again
//   flag->set_running(false);          // the owner paused access
#pragma once

#include "platform/runtime/watch.h"

namespace tavric_host::lifecycle {

class RunningFlag {
 public:
  RunningFlag();

  // A receiver that has seen the current value; it sees the flag's end
  // once the flag is gone.
  platform::runtime::watch::Receiver<bool> subscribe() const;
  // Publishes a change (also a repeat of the same value, which followers see).
  void set_running(bool on);
  bool is_running() const;

 private:
  platform::runtime::watch::Sender<bool> sender_;
};

}  // namespace tavric_host::lifecycle
