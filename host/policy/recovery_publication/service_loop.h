// The owner's service loop: tasks that carry a chain's lanes run their work
// inside it, so that every deadline of the owner is settled when it passes,
// whoever changed it. The loop wakes on the owner's deadline watch, on the
// deadline itself, and ends when the body ends.
//
//   auto out = co_await recovery_publication::run(owner, forward_lane(...));
//
// The owner's clock must be the runtime's (`Clock{platform::runtime::now, ...}`)
// for the deadline timer and the owner to agree.
#pragma once

#include <type_traits>
#include <utility>

#include "host/policy/recovery_publication/owner.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::recovery_publication {

template <typename T>
platform::runtime::Task<T> run(Owner owner, platform::runtime::Task<T> body) {
  // The body runs as its own task so the loop can wait on it across turns; it
  // ends with the loop.
  struct AbortOnExit {
    platform::runtime::JoinHandle<T>& handle;
    ~AbortOnExit() { handle.abort(); }
  };
  auto handle = platform::runtime::spawn(std::move(body));
  const AbortOnExit guard{handle};
  auto deadlines = owner.subscribe();
  for (;;) {
    deadlines.mark_unchanged();
    owner.service(platform::runtime::now());
    const auto wake = owner.wake_at();
    auto timer = wake ? platform::runtime::sleep_until(wake->at) : platform::runtime::sleep_forever();
    auto ev = co_await platform::runtime::select_biased(handle, deadlines.changed(), std::move(timer));
    if (ev.index() != 0) continue;
    auto joined = std::move(std::get<0>(ev));
    if (!joined) platform::runtime::panic(joined.error().text());
    if constexpr (std::is_void_v<T>) {
      co_return;
    } else {
      co_return std::move(*joined);
    }
  }
}

}  // namespace tavric_host::recovery_publication
