// The values the actor-mode input owner works with: the route input was
// applied under, the stamp a viewer batch carries from submission to the
// "actor-input" thread, the batch itself, and the receipt of one batch.
//
//   Batch b{std::move(messages), guard, stamp, /*raise=*/false};
//   ApplyOutcome out = executor.apply_with_receipt(b, rt::now());   // Applied{}
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host-control/handles/fences.h"
#include "host-control/ids/ids.h"
#include "host/viewer_control/control/input_classify.h"
#include "host/viewer_control/input/client_message.h"

namespace tavric_host::actor_input {

namespace hc = tavric_host_control;
namespace handles = tavric_host_control::handles;
namespace ids = tavric_host_control::ids;

// The route input was applied under: the input epoch and the stream.
struct RouteKey {
  std::uint64_t epoch = 0;
  std::uint32_t sid = 0;
  std::uint32_t generation = 0;
  friend bool operator==(const RouteKey&, const RouteKey&) = default;
};

// Who submitted the batch (the guard's input fence and session) and the
// route it was admitted for.
struct Stamp {
  const handles::InputAdmissionFence* fence = nullptr;
  handles::InputStamp input;
};

struct Batch {
  std::vector<input::ClientMessage> messages;
  std::shared_ptr<const handles::InputApplyGuard> guard;
  Stamp stamp;
  // Raise and make reachable the target first, wait for room when the queue
  // is full, and keep the batch's own stream for keyboard-only input.
  bool raise = false;
};

// The receipt of one batch, numbered as the viewer side reports it.
struct Applied {
  friend bool operator==(const Applied&, const Applied&) = default;
};
struct Resized {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Resized&, const Resized&) = default;
};
struct Failed {
  std::string reason;  // "invalid_size", "not_window", or the resize error
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct Refused {
  std::uint8_t code = 0;  // 0 to 3, as `InputApplyGuard::admits` numbers them
  friend bool operator==(const Refused&, const Refused&) = default;
};
struct Unaimable {
  friend bool operator==(const Unaimable&, const Unaimable&) = default;
};
struct Deferred {
  friend bool operator==(const Deferred&, const Deferred&) = default;
};
struct Quarantined {
  friend bool operator==(const Quarantined&, const Quarantined&) = default;
};
using ApplyOutcome = std::variant<Applied, Resized, Failed, Refused, Unaimable, Deferred, Quarantined>;

// What a submission answers: 0 to 3 the guard's refusal codes, then these.
enum class Verdict : std::uint8_t {
  NotController = 0,
  SessionNotOpen = 1,
  StaleRoute = 2,
  NotAimable = 3,
  Quarantined = 4,
  Accepted = 5,
  Full = 6,
  Closed = 7,
};

// Batches in flight per owner at most.
inline constexpr std::uint32_t kMaxInFlight = 4096;
// Bytes those batches may hold at most: text and clipboard batches are large,
// and 4096 of them would let one controller hold hundreds of MiB. A batch
// past the bound is refused as full, like one past the count; a single batch
// is always admitted into an empty queue, so none waits for ever.
inline constexpr std::size_t kMaxInFlightBytes = std::size_t{8} << 20;

// What a batch's messages hold in memory, strings included.
std::size_t batch_bytes(const std::vector<input::ClientMessage>& messages) noexcept;

// Message groups by kind.
bool is_aim_pointer(const input::ClientMessage& m);  // "pmove" "prel" "pbutton" "paxis" "refocus" "window_resize"
bool is_keyboard(const input::ClientMessage& m);     // "key" "mods" "text" "touch" "kbd_layout"
bool marks_activity(const input::ClientMessage& m);
bool is_aim_message(const input::ClientMessage& m);  // "set_display" "set_target_rect"
bool is_clipboard(const input::ClientMessage& m);

// Where a stream's input lands: the stream's rectangle in global points,
// with the window's identifiers for a window stream.
class TargetResolver {
 public:
  enum class Compositor : std::uint8_t { NotAWindow, UnknownStream };
  virtual ~TargetResolver() = default;
  virtual std::optional<control::AimResolution> resolve(std::uint32_t sid, std::uint32_t generation) = 0;
  // Compositor windows of other platforms; never one here.
  virtual Compositor gnome_window(std::uint32_t /*sid*/, std::uint32_t /*generation*/) {
    return Compositor::NotAWindow;
  }
};

}  // namespace tavric_host::actor_input
