/*
 * Keeps one process-wide listener behind a mutex and runs it on request. Both are function-local
 * statics, so they exist from first use.
 */
#include "host/feedback/key_delivery.h"

#include <mutex>
#include <utility>

namespace tavric_host::feedback {
namespace {

std::mutex& key_delivered_mutex() {
  static std::mutex mutex;
  return mutex;
}

KeyDeliveredListener& key_delivered_slot() {
  static KeyDeliveredListener listener;
  return listener;
}

}  // namespace

void install_key_delivered_listener(KeyDeliveredListener listener) {
  std::lock_guard lock(key_delivered_mutex());
  key_delivered_slot() = std::move(listener);
}

void note_key_delivered() {
  KeyDeliveredListener listener;
  {
    std::lock_guard lock(key_delivered_mutex());
    // Copied so that the listener may itself install another without deadlocking.
    listener = key_delivered_slot();
  }
  if (listener) listener();
}

}  // namespace tavric_host::feedback
