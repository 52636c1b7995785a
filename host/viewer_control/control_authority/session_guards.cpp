/*
 * Gives back what a session holds, once per guard. release() clears the pointers it used, so a
 * repeated call or a moved-from guard does nothing, and move assignment releases the old holding
 * before taking over the new one.
 */
#include "host/viewer_control/control_authority/session_guards.h"

#include "host/platform/process_ids/process_ids.h"

namespace tavric_host::control::authority {

VisGuard& VisGuard::operator=(VisGuard&& other) noexcept {
  if (this != &other) {
    release();
    record_ = std::move(other.record_);
    viewers_ = std::move(other.viewers_);
  }
  return *this;
}

void VisGuard::release() {
  if (!record_) return;
  bool hidden = false;
  {
    // The lock's scope ends before record_.reset(), which may destroy the mutex.
    std::lock_guard lock(record_->mutex);
    hidden = record_->hidden;
  }
  record_.reset();
  if (!hidden && viewers_) viewers_->lower();
  viewers_.reset();
}

GpadConnGuard& GpadConnGuard::operator=(GpadConnGuard&& other) noexcept {
  if (this != &other) {
    release();
    connection_ = other.connection_;
    gamepads_ = std::move(other.gamepads_);
  }
  return *this;
}

void GpadConnGuard::release() {
  if (gamepads_) gamepads_->conn_gone(connection_);
  gamepads_.reset();
}

std::uint64_t next_connection_number() { return process_ids::next(); }

}  // namespace tavric_host::control::authority
