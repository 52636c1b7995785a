// Runs a task inside a log span: the span is the entered one whenever the
// task's code runs, on whichever thread, and in no other task meanwhile.
//
//   Span span = TAVRIC_SPAN(Level::debug, "velid::rpc::dispatch", "rpc", {"method", m});
//   co_await in_span(span, handler(call));    // its events and spans nest in "rpc"
//
// A disabled span costs nothing beyond the extra coroutine frame.
#pragma once

#include <type_traits>
#include <utility>

#include "platform/log/span.h"
#include "platform/runtime/task.h"

namespace platform::runtime {

template <typename R>
Task<R> in_span(platform::log::Span span, Task<R> body) {
  auto entered = span.enter();
  // Destroyed while the span is still entered, like the body's own frames.
  Task<R> inner = std::move(body);
  if constexpr (std::is_void_v<R>) {
    co_await std::move(inner);
  } else {
    co_return co_await std::move(inner);
  }
}

}  // namespace platform::runtime
