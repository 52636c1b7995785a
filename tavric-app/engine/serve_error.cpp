/*
 * Keeps one optional text in a function-local static built on first use; both functions take its
 * lock, and when locking fails a read gives nothing and a write is dropped.
 */
#include "tavric-app/engine/serve_error.h"

#include <utility>

#include "platform/runtime/poison_mutex.h"

namespace tavric_app {

namespace {

::platform::runtime::PoisonMutex<std::optional<std::string>>& cell() {
  static ::platform::runtime::PoisonMutex<std::optional<std::string>> c;
  return c;
}

}  // namespace

std::optional<std::string> serve_error() {
  auto guard = cell().lock();
  if (!guard) return std::nullopt;
  return **guard;
}

void set_serve_error(std::optional<std::string> text) {
  auto guard = cell().lock();
  if (!guard) return;
  **guard = std::move(text);
}

}  // namespace tavric_app
