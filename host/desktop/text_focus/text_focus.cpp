#include "host/desktop/text_focus/text_focus.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include "platform/log/log.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/runtime/thread.h"

namespace tavric_host::text_focus {

namespace {

namespace ax = platform::mac::accessibility;
namespace cg = platform::mac::coregraphics;
namespace rt = platform::runtime;

constexpr std::string_view kTarget = "tavric_host::text_focus";

constexpr std::array<std::string_view, 4> kTextRoles{"AXTextField", "AXSearchField", "AXTextArea", "AXComboBox"};
constexpr std::string_view kScrollArea = "AXScrollArea";
constexpr std::string_view kWebArea = "AXWebArea";
constexpr std::array<std::string_view, 9> kBrowsers{"chrome", "chromium", "safari", "edge",   "firefox",
                                                    "arc",    "brave",    "opera",  "vivaldi"};
// On-screen windows only, desktop elements left out.
constexpr cg::WindowListOption kFrontWindows =
    cg::kWindowListOptionOnScreenOnly | cg::kWindowListExcludeDesktopElements;

bool is_text_role(std::string_view role) {
  return std::find(kTextRoles.begin(), kTextRoles.end(), role) != kTextRoles.end();
}

bool value_settable(const ax::Element& e) {
  const auto settable = ax::is_attribute_settable(e, ax::kValue);
  return settable && *settable;
}

template <typename T>
std::optional<T> attr(const ax::Element& e, std::string_view attribute) {
  auto v = ax::copy_attribute_value(e, attribute);
  if (!v) return std::nullopt;
  if (auto* out = std::get_if<T>(&*v)) return std::move(*out);
  return std::nullopt;
}

// (x, y, w, h) of an element when both its position and size read.
std::optional<std::array<double, 4>> frame_of(const ax::Element& e) {
  const auto pos = attr_axvalue(e, ax::kPosition, AxValueKind::point);
  if (!pos) return std::nullopt;
  const auto size = attr_axvalue(e, ax::kSize, AxValueKind::size);
  if (!size) return std::nullopt;
  return std::array<double, 4>{pos->first, pos->second, size->first, size->second};
}

Rect to_rect(const std::array<double, 4>& r) {
  return {static_cast<float>(r[0]), static_cast<float>(r[1]), static_cast<float>(r[2]), static_cast<float>(r[3])};
}

// A rectangle in points as fractions of `bounds` (whose size is above 0).
Rect fraction(const Rect& r, const cg::Rect& bounds) {
  return {static_cast<float>((r[0] - bounds.x) / bounds.width), static_cast<float>((r[1] - bounds.y) / bounds.height),
          static_cast<float>(r[2] / bounds.width), static_cast<float>(r[3] / bounds.height)};
}

std::optional<std::int32_t> layer_of(const cg::Dictionary& window) {
  const auto it = window.find(cg::kWindowLayer);
  if (it == window.end()) return std::nullopt;
  const auto* n = std::get_if<std::int64_t>(&it->second);
  if (n == nullptr || *n < std::numeric_limits<std::int32_t>::min() || *n > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*n);
}

std::optional<cg::Rect> bounds_of(const cg::Dictionary& window) {
  const auto it = window.find(cg::kWindowBounds);
  if (it == window.end()) return std::nullopt;
  const auto* dict = std::get_if<cg::BoundsDict>(&it->second);
  if (dict == nullptr) return std::nullopt;
  return cg::rect_from_dictionary(*dict);
}

std::string lowercase_owner(const cg::Dictionary& window) {
  const auto it = window.find(cg::kWindowOwnerName);
  if (it == window.end()) return {};
  const auto* name = std::get_if<std::string>(&it->second);
  if (name == nullptr) return {};
  std::string out = *name;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The content area of the front window when it is a browser's: the one
// window examined is the first on-screen one at layer 0.
std::optional<Rect> browser_content() {
  const auto windows = cg::window_list_copy_window_info(kFrontWindows, 0);
  if (!windows) return std::nullopt;
  for (const cg::Dictionary& window : *windows) {
    const auto layer = layer_of(window);
    if (!layer || *layer != 0) continue;
    const auto bounds = bounds_of(window);
    if (!bounds) continue;
    const std::string owner = lowercase_owner(window);
    const bool browser = std::any_of(kBrowsers.begin(), kBrowsers.end(),
                                     [&owner](std::string_view b) { return owner.find(b) != std::string::npos; });
    if (!browser || !(bounds->height > kBrowserToolbar)) return std::nullopt;
    return to_rect({bounds->x, bounds->y + kBrowserToolbar, bounds->width, bounds->height - kBrowserToolbar});
  }
  return std::nullopt;
}

struct Focused {
  bool active = false;
  std::optional<Rect> geometry;  // screen points
  std::optional<control::TextFocusWindow> window;
};

Focused focused_element() {
  Focused out;
  const auto element = attr<ax::Element>(ax::system_wide(), ax::kFocusedUIElement);
  if (!element) return out;
  const auto role = attr_string(*element);
  if (!role || !is_text_role(*role) || !value_settable(*element)) return out;
  out.active = true;
  const auto frame = frame_of(*element);
  if (!frame) return out;
  out.geometry = to_rect(*frame);
  const auto window = attr<ax::Element>(*element, ax::kWindow);
  if (!window) return out;
  const auto number = ax::get_window(*window);
  if (!number || *number == 0) return out;
  const auto wframe = frame_of(*window);
  if (!wframe || !((*wframe)[2] > 0) || !((*wframe)[3] > 0)) return out;
  const auto& [x, y, w, h] = *frame;
  const auto& [wx, wy, ww, wh] = *wframe;
  const Rect rel{static_cast<float>((x - wx) / ww), static_cast<float>((y - wy) / wh), static_cast<float>(w / ww),
                 static_cast<float>(h / wh)};
  if (std::any_of(rel.begin(), rel.end(), [](float v) { return !std::isfinite(v); })) return out;
  out.window = control::TextFocusWindow{.rect = rel, .id = *number};
  return out;
}

// The front window of the focused application: its focused window, else its main one.
std::optional<ax::Element> front_window() {
  const auto app = attr<ax::Element>(ax::system_wide(), ax::kFocusedApplication);
  if (!app) return std::nullopt;
  if (auto focused = attr<ax::Element>(*app, ax::kFocusedWindow)) return focused;
  return attr<ax::Element>(*app, ax::kMainWindow);
}

}  // namespace

bool same_focus(const TextFocus& a, const TextFocus& b) {
  const auto same_window = [](const std::optional<control::TextFocusWindow>& x,
                              const std::optional<control::TextFocusWindow>& y) {
    if (x.has_value() != y.has_value()) return false;
    return !x || (x->id == y->id && x->rect == y->rect);
  };
  return a.active == b.active && a.rects == b.rects && a.focused == b.focused && same_window(a.window, b.window) &&
         a.scroll == b.scroll;
}

std::optional<std::string> attr_string(const ax::Element& element) { return attr<std::string>(element, ax::kRole); }

std::optional<std::pair<double, double>> attr_axvalue(const ax::Element& element, std::string_view attribute,
                                                      AxValueKind kind) {
  auto v = ax::copy_attribute_value(element, attribute);
  if (!v) return std::nullopt;
  if (kind == AxValueKind::point) {
    if (const auto* p = std::get_if<ax::Point>(&*v)) return std::pair{p->x, p->y};
    return std::nullopt;
  }
  if (const auto* s = std::get_if<ax::Size>(&*v)) return std::pair{s->width, s->height};
  return std::nullopt;
}

void walk(const ax::Element& element, int depth, int& budget, std::vector<Rect>& editable, std::vector<Rect>& scroll) {
  if (budget <= 0) return;
  --budget;
  const auto role = attr_string(element);
  if (role) {
    if (is_text_role(*role) && value_settable(element)) {
      if (const auto frame = frame_of(element)) editable.push_back(to_rect(*frame));
    }
    if (*role == kWebArea || *role == kScrollArea) {
      if (const auto frame = frame_of(element)) scroll.push_back(to_rect(*frame));
    }
  }
  // Recorded at any visited depth; the limit stops descent, and web
  // content is never entered.
  if (depth > kMaxDepth || (role && *role == kWebArea)) return;
  const auto children = attr<std::vector<ax::Element>>(element, ax::kChildren);
  if (!children) return;
  for (const ax::Element& child : *children) {
    if (budget < 1) break;
    walk(child, depth + 1, budget, editable, scroll);
  }
}

TextFocus Poller::look() {
  const auto started = std::chrono::steady_clock::now();  // only for the log's walk_us
  const cg::Rect display = cg::display_bounds(display_.value_or(cg::main_display_id()));

  const Focused focused = focused_element();
  std::vector<Rect> editable;
  std::vector<Rect> scroll;
  if (const auto window = front_window()) {
    int budget = kWalkBudget;
    walk(*window, 0, budget, editable, scroll);
  }
  if (focused.geometry) editable.push_back(*focused.geometry);
  if (scroll.empty()) {
    if (const auto content = browser_content()) scroll.push_back(*content);
  }

  TextFocus out;
  out.active = focused.active;
  out.window = focused.window;
  if (display.width > 0 && display.height > 0) {
    out.rects.reserve(editable.size());
    for (const Rect& r : editable) out.rects.push_back(fraction(r, display));
    out.scroll.reserve(scroll.size());
    for (const Rect& r : scroll) out.scroll.push_back(fraction(r, display));
    if (focused.geometry) out.focused = fraction(*focused.geometry, display);
  }

  const std::tuple<std::size_t, std::size_t, bool> counts{out.rects.size(), out.scroll.size(), out.active};
  if (counts != logged_) {
    const auto walk_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    TAVRIC_INFO(kTarget, "ax-textfocus", {"editable", out.active},
                {"fields", static_cast<std::uint64_t>(out.rects.size())},
                {"scroll_areas", static_cast<std::uint64_t>(out.scroll.size())},
                {"walk_us", static_cast<std::uint64_t>(walk_us)});
    logged_ = counts;
  }
  return out;
}

void Poller::iterate(rt::watch::Sender<TextFocus>& tx) {
  TextFocus next = look();
  tx.send_if_modified([&next](TextFocus& current) {
    if (same_focus(current, next)) return false;
    current = std::move(next);
    return true;
  });
}

ThreadStart thread_start() {
  return [](std::function<void()> body) {
    try {
      rt::spawn_thread("ax-textfocus", std::move(body));  // detached: it polls for the life of the process
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
}

std::shared_ptr<TextFocusWatch> TextFocusWatch::create(std::function<std::optional<std::uint32_t>()> capture_display,
                                                       ThreadStart start) {
  return std::shared_ptr<TextFocusWatch>(new TextFocusWatch(std::move(capture_display), std::move(start)));
}

rt::watch::Receiver<TextFocus> TextFocusWatch::subscribe() {
  std::call_once(started_, [this] { start(); });
  return tx_->subscribe();
}

void TextFocusWatch::poll_once() {
  std::lock_guard lock(poll_mu_);
  if (!tx_) return;
  if (!poller_) poller_.emplace(capture_display_ ? capture_display_() : std::nullopt);
  poller_->iterate(*tx_);
}

void TextFocusWatch::start() {
  auto [tx, rx] = rt::watch::channel<TextFocus>(TextFocus{});
  {
    std::lock_guard lock(poll_mu_);
    tx_ = std::make_shared<rt::watch::Sender<TextFocus>>(std::move(tx));
  }
  // A thread that cannot start leaves the initial value for good.
  (void)start_([tx = tx_, display = capture_display_] {
    Poller poller(display ? display() : std::nullopt);
    for (;;) {
      poller.iterate(*tx);
      std::this_thread::sleep_for(kPollEvery);
    }
  });
}

}  // namespace tavric_host::text_focus
