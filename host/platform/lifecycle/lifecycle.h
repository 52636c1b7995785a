// The host-running flag: true while the host's remote access is on, false
// while the owner has paused it. It starts true. Followers take a receiver
// and learn of every change.
//
//   auto running = lifecycle::subscribe();
//   co_await running.changed();        // access paused or switched on again
//   lifecycle::set_running(false);      // the owner paused access
#pragma once

#include "platform/runtime/watch.h"

namespace tavric_host::lifecycle {

// The process's flag; its sender lives for the life of the process.
platform::runtime::watch::Sender<bool>& cell();

// A receiver that has seen the current value.
platform::runtime::watch::Receiver<bool> subscribe();

// Publishes a change (also a repeat of the same value, which followers see).
void set_running(bool on);

bool is_running();

}  // namespace tavric_host::lifecycle
