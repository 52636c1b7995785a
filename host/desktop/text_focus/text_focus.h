// Where the Mac waits for typed text, for viewers on touch devices.
//
// One `TextFocusWatch` serves the host (the composition builds it): its
// first `subscribe` creates the channel and starts the "ax-textfocus"
// thread, which every 250 ms asks Accessibility for the focused element (is
// it an editable text control, where is it, in which window), walks the
// front window for its text fields and scroll areas (at most 400 elements,
// never into web content), falls back to the content area of a front
// browser window (44 points below its top) when no scroll area was found,
// and publishes the record, in fractions of the capture display, only when
// it changed. A failed Accessibility read is never an error: the item it
// would have given is absent this time.
//
//   auto focus = TextFocusWatch::create(capture_mac::display::resolve_display_id);
//   auto rx = focus->subscribe();   // inactive, no rectangles at first
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "host/viewer_control/control/push_frames.h"
#include "platform/mac/accessibility/accessibility.h"
#include "platform/runtime/watch.h"

namespace tavric_host::text_focus {

using control::Rect;
using control::TextFocus;

// Field by field, floats exactly.
bool same_focus(const TextFocus& a, const TextFocus& b);

inline constexpr int kWalkBudget = 400;
inline constexpr int kMaxDepth = 15;
inline constexpr double kBrowserToolbar = 44;
inline constexpr std::chrono::milliseconds kPollEvery{250};

// The element's "AXRole" when it reads as text.
std::optional<std::string> attr_string(const platform::mac::accessibility::Element& element);
// A point ("AXPosition", kind 1) or size ("AXSize", kind 2) as two numbers.
enum class AxValueKind : std::uint8_t { point = 1, size = 2 };
std::optional<std::pair<double, double>> attr_axvalue(const platform::mac::accessibility::Element& element,
                                                      std::string_view attribute, AxValueKind kind);

// Adds the text fields and scroll areas under `element`, in screen points.
void walk(const platform::mac::accessibility::Element& element, int depth, int& budget, std::vector<Rect>& editable,
          std::vector<Rect>& scroll);

// The poller's own state: the display chosen at start and the last logged
// (fields, scroll areas, active).
class Poller {
 public:
  // `capture_display`: the display captured, if one was chosen; else the main one.
  explicit Poller(std::optional<std::uint32_t> capture_display) : display_(capture_display) {}
  // One look: the record as it stands now (logs when the counts change).
  TextFocus look();
  // One look, published when it differs from the channel's value.
  void iterate(platform::runtime::watch::Sender<TextFocus>& tx);

 private:
  std::optional<std::uint32_t> display_;
  std::tuple<std::size_t, std::size_t, bool> logged_{0, 0, false};
};

using ThreadStart = std::function<bool(std::function<void()> body)>;
// A named runtime thread, "ax-textfocus".
ThreadStart thread_start();

class TextFocusWatch {
 public:
  // `capture_display` is asked once, on the poller's thread.
  static std::shared_ptr<TextFocusWatch> create(std::function<std::optional<std::uint32_t>()> capture_display,
                                                ThreadStart start = thread_start());

  // A receiver that sees the current value; the first call starts the poller.
  platform::runtime::watch::Receiver<TextFocus> subscribe();

  // One look published on the watch's channel, as the poller takes one every
  // 250 ms. Tests call it in place of the thread; nothing happens before the
  // first `subscribe`.
  void poll_once();

 private:
  TextFocusWatch(std::function<std::optional<std::uint32_t>()> capture_display, ThreadStart start)
      : capture_display_(std::move(capture_display)), start_(std::move(start)) {}
  void start();

  std::function<std::optional<std::uint32_t>()> capture_display_;
  ThreadStart start_;
  std::once_flag started_;
  // The channel's sending side, shared with the poller's thread.
  std::shared_ptr<platform::runtime::watch::Sender<TextFocus>> tx_;
  std::mutex poll_mu_;
  std::optional<Poller> poller_;  // the looks `poll_once` takes
};

}  // namespace tavric_host::text_focus
