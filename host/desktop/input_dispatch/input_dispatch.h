// The platform input interface: how an input path hands one decoded viewer
// message (or an aim-dependent operation) to the backend that posts it, and
// what the backend answers. The macOS backend is `input_mac::MacInputDispatch`.
//
//   DispatchOutcome out = backend.dispatch(message);
//   if (out == DispatchOutcome::Failed) book_the_release_as_owed();
//
// `Ambiguous` means the platform may or may not have acted; only the actor
// backend answers it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "host/platform/input_telemetry/histogram.h"
#include "host/viewer_control/control/input_classify.h"
#include "host/viewer_control/input/client_message.h"

namespace tavric_host::input_dispatch {

enum class DispatchOutcome : std::uint8_t { Applied = 0, Unsupported = 1, Failed = 2, Ambiguous = 3 };

using WindowSize = std::pair<std::uint32_t, std::uint32_t>;
using ResizeResult = std::expected<WindowSize, std::string>;

// Raises of a target window taken by any input path (the process's input
// telemetry).
inline constexpr std::atomic<std::uint64_t>& RAISE_CALLS = input_telemetry::TELEMETRY.raise_calls;

class InputDispatch {
 public:
  virtual ~InputDispatch() = default;
  virtual DispatchOutcome dispatch(const input::ClientMessage& message) = 0;
  // A message whose effect depends on the aim (a located scroll raises a
  // covered window first); every other message as `dispatch`.
  virtual DispatchOutcome dispatch_with_target(const input::ClientMessage& message,
                                               const control::AimResolution& aim) = 0;
  // Compositor windows of other platforms.
  virtual DispatchOutcome dispatch_gnome_window(const input::ClientMessage& message) = 0;
  virtual ResizeResult resize_gnome_window(std::uint64_t window, std::uint32_t width, std::uint32_t height) = 0;
  // Whether unrouted input needs a focus barrier first.
  virtual bool raw_focus_barrier() = 0;
  virtual bool is_supported(const input::ClientMessage& message) = 0;
  virtual DispatchOutcome raise(const control::AimResolution& aim) = 0;
  virtual DispatchOutcome make_reachable(control::AimResolution& aim) = 0;
  virtual ResizeResult resize(const control::AimResolution& aim, std::uint32_t width, std::uint32_t height) = 0;
  virtual void note_window_resize(const control::AimResolution& aim, std::uint32_t sid, std::uint32_t width,
                                  std::uint32_t height) = 0;
  // Two further slots no backend of this host gives a meaning: both answer 0.
  virtual std::uint32_t spare_query() { return 0; }
  virtual bool spare_flag() { return false; }
};

// Declares, inside a backend's class, every operation `InputDispatch` leaves
// to it as an override, for a backend that defines them in its `.cpp` and
// never needs a focus barrier first:
//
//   class MyBackend final : public input_dispatch::InputDispatch {
//    public:
//     TAVRIC_INPUT_DISPATCH_OVERRIDES
//   };
//
// Written once so a new operation reaches every such backend together.
#define TAVRIC_INPUT_DISPATCH_OVERRIDES                                                                               \
  ::tavric_host::input_dispatch::DispatchOutcome dispatch(const ::tavric_host::input::ClientMessage& message)         \
      override;                                                                                                       \
  ::tavric_host::input_dispatch::DispatchOutcome dispatch_with_target(                                                \
      const ::tavric_host::input::ClientMessage& message, const ::tavric_host::control::AimResolution& aim) override; \
  ::tavric_host::input_dispatch::DispatchOutcome dispatch_gnome_window(                                               \
      const ::tavric_host::input::ClientMessage& message) override;                                                   \
  ::tavric_host::input_dispatch::ResizeResult resize_gnome_window(std::uint64_t window, std::uint32_t width,          \
                                                                  std::uint32_t height) override;                     \
  bool raw_focus_barrier() override { return false; }                                                                 \
  bool is_supported(const ::tavric_host::input::ClientMessage& message) override;                                     \
  ::tavric_host::input_dispatch::DispatchOutcome raise(const ::tavric_host::control::AimResolution& aim) override;    \
  ::tavric_host::input_dispatch::DispatchOutcome make_reachable(::tavric_host::control::AimResolution& aim) override; \
  ::tavric_host::input_dispatch::ResizeResult resize(const ::tavric_host::control::AimResolution& aim,                \
                                                     std::uint32_t width, std::uint32_t height) override;             \
  void note_window_resize(const ::tavric_host::control::AimResolution& aim, std::uint32_t sid, std::uint32_t width,   \
                          std::uint32_t height) override;

}  // namespace tavric_host::input_dispatch
