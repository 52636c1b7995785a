// An in-memory unidirectional stream for lane tests: the writer takes bytes
// into a bounded window (at most `chunk` per write), the reader drains it at
// whatever pace the test sets, and every byte the reader took is kept in
// order. Writes park while the window is full, so a slow reader throttles
// the lane exactly as a congested stream would. Failures and a wedged flush
// or shutdown can be injected; the addresses of the buffers handed to `write`
// are recorded, so a test can see that a payload was written from its own
// buffer, not from a copy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/lanes/lane_pump/dc_pump.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_loop::testing {

using lane_pump::dc_pump::LaneIoError;

struct MemoryUniState {
  std::size_t window = 1 << 20;
  std::size_t chunk = 1 << 20;
  std::deque<std::uint8_t> in_flight;
  std::vector<std::uint8_t> received;
  std::vector<const std::uint8_t*> write_sources;
  std::optional<std::string> fail_writes;
  std::optional<std::string> fail_flush;
  // The kind the injected write and flush failures carry.
  carrier::IoErrorKind fail_kind = carrier::IoErrorKind::other;
  bool wedge_flush = false;
  bool wedge_shutdown = false;
  bool shut_down = false;
  std::uint64_t writes = 0;
  platform::runtime::Notify room;
  platform::runtime::Notify data;

  // Moves up to `max` bytes from the window to `received`; the count moved.
  std::size_t drain(std::size_t max) {
    const std::size_t n = std::min(max, in_flight.size());
    received.insert(received.end(), in_flight.begin(), in_flight.begin() + static_cast<std::ptrdiff_t>(n));
    in_flight.erase(in_flight.begin(), in_flight.begin() + static_cast<std::ptrdiff_t>(n));
    if (n > 0) room.notify_waiters();
    return n;
  }
};

class MemoryUniWriter {
 public:
  explicit MemoryUniWriter(std::shared_ptr<MemoryUniState> state) : s_(std::move(state)) {}

  platform::runtime::Task<std::expected<std::size_t, LaneIoError>> write(std::span<const std::uint8_t> bytes) {
    for (;;) {
      if (s_->fail_writes) co_return std::unexpected(LaneIoError{*s_->fail_writes, false, s_->fail_kind});
      if (s_->in_flight.size() < s_->window) break;
      auto room = s_->room.notified();
      if (s_->in_flight.size() < s_->window) continue;
      co_await room;
    }
    const std::size_t n = std::min({bytes.size(), s_->chunk, s_->window - s_->in_flight.size()});
    s_->write_sources.push_back(bytes.data());
    s_->in_flight.insert(s_->in_flight.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    ++s_->writes;
    s_->data.notify_waiters();
    co_return n;
  }
  platform::runtime::Task<std::expected<void, LaneIoError>> flush() {
    if (s_->fail_flush) co_return std::unexpected(LaneIoError{*s_->fail_flush, false, s_->fail_kind});
    // A wedged flush waits until the test lets it complete (clearing the flag and notifying `room`).
    while (s_->wedge_flush) {
      auto room = s_->room.notified();
      if (!s_->wedge_flush) break;
      co_await room;
    }
    co_return std::expected<void, LaneIoError>{};
  }
  platform::runtime::Task<std::expected<void, LaneIoError>> shutdown() {
    if (s_->wedge_shutdown) co_await platform::runtime::Sleep(std::nullopt);
    s_->shut_down = true;
    co_return std::expected<void, LaneIoError>{};
  }

  const std::shared_ptr<MemoryUniState>& state() const noexcept { return s_; }

 private:
  std::shared_ptr<MemoryUniState> s_;
};

// A reader that drains `bytes_per_tick` every `tick` until the state is shut
// down and empty.
inline platform::runtime::Task<void> throttled_reader(std::shared_ptr<MemoryUniState> s, std::size_t bytes_per_tick,
                                                      platform::runtime::Duration tick) {
  while (!(s->shut_down && s->in_flight.empty())) {
    s->drain(bytes_per_tick);
    co_await platform::runtime::sleep(tick);
  }
}

}  // namespace tavric_host::lane_loop::testing
