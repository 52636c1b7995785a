// Moves another application's window by Accessibility so that it lies wholly
// on the desktop, at the nearest position on a display that can hold it, and
// answers the window's rectangle (unchanged when the displays already cover
// it: a click into a visible window costs one lookup and one cover test).
//
//   auto r = window_reach::mac(pid, window);
//   if (!r) refuse_click(r.error());     // "window_larger_than_desktop", ...
//
// Geometry is in global points (origin at the main display's top-left, y
// downwards). After the move the window is looked up again every 2 ms for at
// most 100 ms until the displays cover it; the wait goes through a
// `ConfirmClock`, so tests run it in virtual time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace tavric_host::window_reach {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

inline constexpr std::string_view kWindowLargerThanDesktop = "window_larger_than_desktop";
inline constexpr std::string_view kPositionNotApplied = "position_not_applied";
inline constexpr std::string_view kWindowSizeChanged = "window_size_changed";

inline constexpr std::chrono::milliseconds kConfirmDeadline{100};
inline constexpr std::chrono::milliseconds kConfirmStep{2};

// The clock the move confirmation waits on.
class ConfirmClock {
 public:
  virtual ~ConfirmClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
};
// The steady clock and a real sleep.
class SteadyClock final : public ConfirmClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds d) override;
};

// True when the displays together cover the rectangle, edges included; false
// for non-finite or empty geometry and for no display.
bool covers(const Rect& rect, std::span<const Rect> displays);

// The nearest origin at which the window fits wholly on one display: among
// the displays at least as large as the window, in order, the first with the
// strictly smallest move.
std::expected<std::pair<double, double>, std::string_view> placement(const Rect& window,
                                                                     std::span<const Rect> displays);

std::expected<Rect, std::string_view> mac(std::int32_t pid, std::uint64_t window, ConfirmClock& clock);
inline std::expected<Rect, std::string_view> mac(std::int32_t pid, std::uint64_t window) {
  SteadyClock clock;
  return mac(pid, window, clock);
}

}  // namespace tavric_host::window_reach
