// The window-resize handshake of one capture chain: the window size the
// resize path accepted last, handed to the one capture run waiting for it.
//
//   chain->resize().note_window_resize(42, {1280, 720});            // the resize path
//   auto accepted = chain->resize().wait_for_window_resize(250ms);  // the run; taken once
//
// Held by the stream's `CaptureChain`. One lock of its own, taken alone,
// with the condition the waiter sleeps on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace tavric_host::capture_mac::chain {

class ResizeHandshake {
 public:
  using Dims = std::pair<std::uint32_t, std::uint32_t>;

  ResizeHandshake() = default;
  ResizeHandshake(const ResizeHandshake&) = delete;
  ResizeHandshake& operator=(const ResizeHandshake&) = delete;

  // Replaces what waits and wakes the waiter.
  void note_window_resize(std::uint32_t window_id, Dims size);
  // The accepted (window, size), taken; none when `timeout` passed first.
  std::optional<std::pair<std::uint32_t, Dims>> wait_for_window_resize(std::chrono::milliseconds timeout);

 private:
  std::mutex resize_mu_;
  std::condition_variable resize_wake_;
  std::optional<std::pair<std::uint32_t, Dims>> accepted_resize_;
};

}  // namespace tavric_host::capture_mac::chain
