// The macOS input backend: one decoded viewer message becomes CoreGraphics
// events posted at the HID level, with the little state macOS needs to see a
// coherent stream: where the pointer is, which buttons are down, the current
// multi-click, which modifiers are down, and which rectangle of the global
// display space viewer coordinates map onto (a display, or a captured window).
//
// Owned by one input thread for its life and called only there, so it holds
// no lock. A failed operation (any null event) posts nothing and leaves every
// field as it was. Accessibility trust is sampled once at creation: without
// it every supported message answers `Failed` until the backend is made
// again.
//
//   auto backend = input_mac::MacInputDispatch::create();
//   backend->dispatch(input::ClientMessage(input::ClientMessage::PointerMove{.x = 5, .y = 5, .w = 10, .h = 10}));
//
// Text is typed as key pairs of at most 20 UTF-16 units each (what macOS
// honours per event), never splitting a surrogate pair.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "host/desktop/input_dispatch/input_dispatch.h"
#include "platform/mac/coregraphics/event.h"

namespace tavric_host::chain_api {
class ChainDirectory;
}  // namespace tavric_host::chain_api

namespace tavric_host::input_mac {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::uint32_t kHeldLeft = 0x1;
inline constexpr std::uint32_t kHeldRight = 0x2;
inline constexpr std::uint32_t kHeldMiddle = 0x4;

struct TargetRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const TargetRect&, const TargetRect&) = default;
};

class MacInputDispatch final : public input_dispatch::InputDispatch {
 public:
  // None when the event source cannot be made. A resized window is noted on
  // its stream's chain in `chains`; none: on no chain.
  static std::optional<MacInputDispatch> create(Clock clock = {},
                                                std::shared_ptr<chain_api::ChainDirectory> chains = {});

  TAVRIC_INPUT_DISPATCH_OVERRIDES

  // A scroll of `value` pixels; with a position it lands there (and an aimed
  // window covered at that point is raised first).
  input_dispatch::DispatchOutcome post_scroll(bool horizontal, const std::optional<input::PointerPosition>& position,
                                              const control::AimResolution* aim, double value);

  // The state, for the owner's diagnostics and for tests.
  const TargetRect& target() const noexcept { return rect_; }
  platform::mac::coregraphics::Point pointer() const noexcept { return pointer_; }
  std::uint32_t held_buttons() const noexcept { return held_; }
  std::uint64_t flags() const noexcept { return flags_; }
  std::uint8_t applied_mods() const noexcept { return applied_mods_; }
  std::int64_t click_count() const noexcept { return click_count_; }
  bool trusted() const noexcept { return trusted_; }

 private:
  MacInputDispatch(platform::mac::coregraphics::EventSource source, Clock clock, bool trusted, TargetRect rect,
                   std::shared_ptr<chain_api::ChainDirectory> chains);

  using Outcome = input_dispatch::DispatchOutcome;
  Outcome pointer_move(const input::ClientMessage::PointerMove& m);
  Outcome pointer_move_rel(const input::ClientMessage::PointerMoveRel& m);
  Outcome pointer_button(const input::ClientMessage::PointerButton& m);
  Outcome key(const input::ClientMessage::Key& m);
  Outcome mods(const input::ClientMessage::Mods& m);
  Outcome text(const input::ClientMessage::Text& m);
  Outcome set_display(const input::ClientMessage::SetDisplay& m);
  Outcome set_target_rect(const input::ClientMessage::SetTargetRect& m);
  platform::mac::coregraphics::EventType move_type() const noexcept;

  platform::mac::coregraphics::EventSource source_;
  Clock clock_;
  std::shared_ptr<chain_api::ChainDirectory> chains_;
  bool trusted_ = false;
  TargetRect rect_;
  std::uint64_t flags_ = 0;
  platform::mac::coregraphics::Point pointer_;
  std::int64_t click_count_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_left_press_;
  platform::mac::coregraphics::Point last_left_press_at_;
  std::uint32_t held_ = 0;
  std::uint8_t applied_mods_ = 0;
};

// Splits UTF-8 text into runs of at most `limit` UTF-16 units, never between
// the two halves of a surrogate pair; invalid bytes become U+FFFD.
std::vector<std::u16string> utf16_chunks(std::string_view utf8, std::size_t limit);

}  // namespace tavric_host::input_mac
