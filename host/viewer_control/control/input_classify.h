// Splits the viewer's pointer messages into pointer batches for the input
// owner: the messages to inject, in order (each aimed at stream 0: the batch
// carries the stream), the stream they aim at and whether the batch is a
// click. Every other message passes through unchanged.
//
//   auto c = classify_input(std::move(message));
//   if (auto* batch = std::get_if<PointerBatch>(&c)) submit(batch->messages, batch->sid, batch->click);
//
// "pclick" becomes a move then n press/release pairs (n clamped to 1..3,
// button 0 meaning 272, the left button).
//
// `forward_input` queues one message on the session's input sink without
// ever blocking: a pointer batch goes as one routed batch stamped with its
// stream's input version (with `TAVRIC_ROUTED_INPUT=1`, or for a wheel step
// that carries a position), or else after a target message ("set_display",
// "set_target_rect") whenever the injector's last pointer target no longer
// matches. The aim cache keeps window targets in step with observed bounds.
//
//   ForwardContext ctx{.sink = &sink, .targets = &registry};
//   EnqueueOutcome out = forward_input(ctx, std::move(message));
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "host/viewer_control/input/client_message.h"
#include "platform/runtime/clock.h"

namespace tavric_host::control {

inline constexpr std::uint32_t kLeftButton = 272;

struct PointerBatch {
  std::vector<input::ClientMessage> messages;
  std::uint32_t sid = 0;
  bool click = false;
};

using ClassifiedInput = std::variant<input::ClientMessage, PointerBatch>;

ClassifiedInput classify_input(input::ClientMessage message);

// What a queuing call of the input sink answers.
enum class EnqueueOutcome : std::uint8_t {
  Queued,
  Coalesced,
  StaleAuthority,
  DeadlineExpired,
  NotAnInputTarget,
  Disconnected
};

struct RoutedPointerBatch {
  std::vector<input::ClientMessage> messages;
  std::uint32_t sid = 0;
  std::uint32_t input_version = 0;
  bool click = false;
};

// The session's handle into the input injector; neither call blocks.
class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual EnqueueOutcome send(input::ClientMessage message) = 0;
  virtual EnqueueOutcome send_batch(RoutedPointerBatch batch) = 0;
};

struct GlobalRect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  bool operator==(const GlobalRect&) const = default;
};

// A stream as pointer targeting sees it.
struct AimStream {
  enum class State : std::uint8_t { starting, active, failed, paused, stopping };
  bool window = false;       // else a display
  std::uint64_t source = 0;  // display id or window id
  State state = State::starting;
  std::uint32_t input_version = 0;
};

struct WindowTarget {
  std::int32_t owner_pid = 0;
  GlobalRect bounds;
};

// The stream registry and the window services `forward_input` consults.
class PointerTargets {
 public:
  virtual ~PointerTargets() = default;
  virtual std::optional<AimStream> get(std::uint32_t sid) = 0;
  // Only for an active stream; 0 for stream 0 when it is not registered.
  virtual std::optional<std::uint32_t> input_version_of(std::uint32_t sid) = 0;
  virtual std::optional<WindowTarget> window_target(std::uint64_t window) = 0;
  // Raises the window and its application; the result is not consulted.
  virtual void raise_window(std::int32_t owner_pid, std::uint64_t window) = 0;
};

// The injector's last pointer target, shared by every session of the process
// (a later session starts from the previous one's target).
struct LastPointerTarget {
  std::mutex mutex;
  std::uint32_t sid = 0;
  std::uint32_t version = 0;
  std::optional<platform::runtime::Instant> at;
};
LastPointerTarget& last_pointer_target();

// A target older than this is sent again before a move on a stream other
// than 0.
inline constexpr std::chrono::seconds kTargetStale{1};

// `TAVRIC_ROUTED_INPUT`, read once per process: on only for exactly "1".
bool routed_input_enabled();
bool routed_input_from(std::optional<std::string_view> text) noexcept;

struct ForwardContext {
  InputSink* sink = nullptr;
  PointerTargets* targets = nullptr;
  LastPointerTarget* last = &last_pointer_target();
  bool routed = routed_input_enabled();
};

EnqueueOutcome forward_input(const ForwardContext& ctx, input::ClientMessage message);

// Where a route's pointer input lands.
struct ResolvedAim {
  struct Display {
    std::uint32_t id = 0;
    bool operator==(const Display&) const = default;
  };
  std::variant<Display, GlobalRect> aim;
  bool operator==(const ResolvedAim&) const = default;
};

// Brings a window fully on screen; its rectangle, or none when it cannot.
class WindowReach {
 public:
  virtual ~WindowReach() = default;
  virtual std::optional<GlobalRect> bring_on_screen(std::int32_t owner_pid, std::uint64_t window) = 0;
};

struct AimResolution {
  ResolvedAim resolved;
  bool reach_pending = false;  // the window must be on screen before a click
  std::int32_t owner_pid = 0;
  std::uint64_t window = 0;

  // True when a click may proceed. A reached window's rectangle becomes the
  // aim; reach stays pending so the next click checks again.
  bool make_reachable(WindowReach& reach);
};

struct AimRoute {
  bool window = false;
  std::uint64_t source = 0;
  std::uint32_t sid = 0;
  std::uint32_t version = 0;
  bool operator==(const AimRoute&) const = default;
};

enum class AimRefresh : std::uint8_t { unchanged = 0, changed = 1, not_applicable = 2 };

// The input dispatcher's cache of resolved aims (at most 64 entries; the
// dispatcher fills it, the window watch refreshes it). An absent resolution
// is a window that was looked up and not found. The composition makes one
// and hands it to both.
class AimCache {
 public:
  static constexpr std::size_t kCapacity = 64;

  // For the dispatcher: when full, the first entry older than 1 s goes, else
  // the oldest.
  void put(AimRoute route, std::optional<AimResolution> resolution, platform::runtime::Instant now);
  std::optional<std::optional<AimResolution>> find(const AimRoute& route);
  std::size_t size();

  // A window stream's observed bounds: refreshes the route's entry (a cached
  // miss is dropped so the next input resolves afresh).
  AimRefresh refresh_aim_bounds(PointerTargets& targets, std::uint32_t sid, std::uint32_t version, std::uint64_t window,
                                const GlobalRect& bounds, platform::runtime::Instant now);

 private:
  struct Entry {
    AimRoute route;
    std::optional<AimResolution> resolution;
    platform::runtime::Instant at;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace tavric_host::control
