// A task that a loop can wait on across several selects without losing it.
//
// A `Task` handed to a select by value is destroyed when another branch wins.
// `keep` wraps it in a one-branch select, which is one of the runtime's leaf
// awaitables: a select may then take it by reference, turn after turn, and
// the task keeps its progress until it ends.
//
//   auto lane = keep(run_lane(...));
//   for (;;) {
//     auto ev = co_await rt::select_random(lane, notified, rt::sleep_until(at));
//     if (ev.index() == 0) co_return kept_value(std::get<0>(std::move(ev)));
//   }
//   Result r = kept_value(co_await lane);       // or alone, once the others are done
#pragma once

#include <utility>
#include <variant>

#include "platform/runtime/select.h"
#include "platform/runtime/task.h"

namespace tavric_host::stream_supervisor {

template <typename T>
auto keep(platform::runtime::Task<T> task) {
  return platform::runtime::select_biased(std::move(task));
}

template <typename T>
using Kept = decltype(keep(std::declval<platform::runtime::Task<T>>()));

// The kept task's value out of what awaiting it gave (alone, or as its
// branch of another select).
template <typename T>
T kept_value(std::variant<T> won) {
  return std::get<0>(std::move(won));
}

}  // namespace tavric_host::stream_supervisor
