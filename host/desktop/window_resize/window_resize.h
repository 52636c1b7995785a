// Resizes another application's window by Accessibility to the size a viewer
// asked for, moving it when needed so that it stays on the display it mostly
// covers (a window larger than that display is aligned to its left and top
// edges). The answer is the size read back from the window, which the
// application may have limited, or one reason text:
//
//   auto r = window_resize::mac(pid, window, 1280, 800);
//   if (!r) reply_error(r.error());        // "restore_window_first", ...
//
// `without_resize_animation` runs a move or resize with the application's
// "AXEnhancedUserInterface" switched off (applications that keep it on
// animate every frame change) and switches it back on afterwards, whatever
// the operation answered. The window reach uses it too.
//
// Blocking: every Accessibility call waits at most the 0.25 s messaging
// time-out set on the application element.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>
#include <utility>

#include "platform/mac/accessibility/accessibility.h"

namespace tavric_host::window_resize {

// Reason texts; each a whole answer to the viewer.
inline constexpr std::string_view kWindowGone = "window_gone";
inline constexpr std::string_view kDisplayUnavailable = "display_unavailable";
inline constexpr std::string_view kAccessibilityUnavailable = "accessibility_unavailable";
inline constexpr std::string_view kPositionUnavailable = "position_unavailable";
inline constexpr std::string_view kRepositionRefused = "reposition_refused";
inline constexpr std::string_view kRestoreWindowFirst = "restore_window_first";
inline constexpr std::string_view kNotResizable = "not_resizable";
inline constexpr std::string_view kSizeUnavailable = "size_unavailable";
inline constexpr std::string_view kResizeRefused = "resize_refused";
inline constexpr std::string_view kAnimationControlUnavailable = "animation_control_unavailable";
inline constexpr std::string_view kAnimationRestoreFailed = "animation_restore_failed";

inline constexpr float kMessagingTimeoutSeconds = 0.25F;

using Reason = std::string_view;

template <typename T>
using Outcome = std::expected<T, Reason>;

// The application element of `pid` with its messaging time-out set, and the
// window element among its "AXWindows" whose window number is `window`.
struct WindowElements {
  platform::mac::accessibility::Element application;
  platform::mac::accessibility::Element window;
};
Outcome<WindowElements> find_window(std::int32_t pid, std::uint64_t window);

// Switches `attribute` back on when it was switched off, on every way out.
class Restore {
 public:
  Restore(const platform::mac::accessibility::Element& application, std::string_view attribute)
      : application_(application), attribute_(attribute) {}
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;
  ~Restore() { (void)finish(); }
  // Sets the attribute true and answers whether it then reads true; only the
  // first call acts.
  bool finish();

 private:
  platform::mac::accessibility::Element application_;
  std::string_view attribute_;
  bool done_ = false;
};

namespace internal {
// Reads `attribute` as a boolean; none when unreadable or not a boolean.
std::optional<bool> read_flag(const platform::mac::accessibility::Element& element, std::string_view attribute);
bool switch_off(const platform::mac::accessibility::Element& application, std::string_view attribute);
}  // namespace internal

template <typename T>
Outcome<T> without_resize_animation(const platform::mac::accessibility::Element& application,
                                    std::string_view attribute, const std::function<Outcome<T>()>& operation) {
  if (internal::read_flag(application, attribute) != true) return operation();
  Restore restore(application, attribute);
  Outcome<T> result = internal::switch_off(application, attribute)
                          ? operation()
                          : Outcome<T>(std::unexpect, kAnimationControlUnavailable);
  if (!restore.finish()) return std::unexpected(kAnimationRestoreFailed);
  return result;
}

// The applied size, read back and rounded (halves away from zero).
Outcome<std::pair<std::uint32_t, std::uint32_t>> mac(std::int32_t pid, std::uint64_t window, std::uint32_t width,
                                                     std::uint32_t height);

}  // namespace tavric_host::window_resize
