#include "host/viewer_control/control_authority/session_guards.h"

#include "host/platform/process_ids/process_ids.h"

namespace tavric_host::control::authority {

namespace {
std::atomic<std::uint64_t> visible_count{0};
}  // namespace

std::uint64_t visible_viewers() { return visible_count.load(std::memory_order_relaxed); }

void raise_visible_viewers() { visible_count.fetch_add(1, std::memory_order_relaxed); }

void lower_visible_viewers() {
  std::uint64_t n = visible_count.load(std::memory_order_relaxed);
  while (n != 0 && !visible_count.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
}

VisGuard& VisGuard::operator=(VisGuard&& other) noexcept {
  if (this != &other) {
    release();
    record_ = std::move(other.record_);
  }
  return *this;
}

void VisGuard::release() {
  if (!record_) return;
  bool hidden = false;
  {
    std::lock_guard lock(record_->mutex);
    hidden = record_->hidden;
  }
  record_.reset();
  if (!hidden) lower_visible_viewers();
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
