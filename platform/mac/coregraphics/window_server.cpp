#include "platform/mac/coregraphics/window_server.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/mac/coregraphics/x_desktop.h"
#include "platform/mac/tools/tools.h"

namespace platform::mac::coregraphics {
namespace {

struct WindowEntry {
  WindowId id = 0;
  testing::WindowSpec spec;
  std::map<std::string, std::optional<Value>> overrides;
};

struct Model {
  std::mutex mu;
  std::vector<testing::DisplaySpec> displays;
  std::vector<WindowEntry> windows;  // front to back
  WindowId next_window = 1000;
  bool access = true;
  bool request_grants = true;
  std::uint32_t requests = 0;
  bool window_queries_fail = false;
  bool display_list_fails = false;
  bool ax_trusted = true;
  bool ax_fail = false;
  std::int32_t active_pid = 0;
  std::uint32_t ax_actions = 0;
};

Model& model() {
  static Model* m = new Model();  // lives for the process: threads may query it at exit
  return *m;
}

// A test of the whole program, which cannot script the model from inside,
// withholds screen recording with `<tool root>/screen-recording-denied`;
// it is looked for at every ask, so the test may grant it later.
bool denied_under_test_root() {
  const auto root = tools::environment_root();
  if (!root) return false;
  std::error_code ec;
  return std::filesystem::exists(*root / "screen-recording-denied", ec);
}

Dictionary describe(const WindowEntry& w) {
  Dictionary d;
  d[kWindowNumber] = static_cast<std::int64_t>(w.id);
  if (w.spec.has_owner) {
    d[kWindowOwnerPid] = static_cast<std::int64_t>(w.spec.owner_pid);
    if (!w.spec.owner_name.empty()) d[kWindowOwnerName] = w.spec.owner_name;
  }
  if (w.spec.title) d[kWindowName] = *w.spec.title;
  d[kWindowBounds] = dictionary_from_rect(w.spec.bounds);
  d[kWindowLayer] = w.spec.layer;
  d[kWindowAlpha] = w.spec.alpha;
  if (w.spec.on_screen) d[kWindowIsOnscreen] = true;
  for (const auto& [key, value] : w.overrides) {
    if (value)
      d[key] = *value;
    else
      d.erase(key);
  }
  return d;
}

const testing::DisplaySpec* find_display(const Model& m, DirectDisplayId id) {
  for (const auto& d : m.displays)
    if (d.id == id) return &d;
  return nullptr;
}

WindowEntry* find_window(Model& m, WindowId id) {
  for (auto& w : m.windows)
    if (w.id == id) return &w;
  return nullptr;
}

// The X display's monitors when one is selected (an unreadable display has
// none); none when the scripted model answers.
std::optional<std::vector<testing::DisplaySpec>> x_displays() {
  if (!x_desktop::selected()) return std::nullopt;
  return x_desktop::displays().value_or(std::vector<testing::DisplaySpec>{});
}

std::optional<testing::DisplaySpec> x_display(DirectDisplayId id) {
  const auto xs = x_displays();
  if (!xs) return std::nullopt;
  for (const auto& d : *xs)
    if (d.id == id) return d;
  return std::nullopt;
}

// The X display's client windows as model entries; none when it cannot be read.
std::optional<std::vector<WindowEntry>> x_windows() {
  auto windows = x_desktop::windows();
  if (!windows) return std::nullopt;
  std::vector<WindowEntry> out;
  for (auto& w : *windows) out.push_back({w.id, std::move(w.spec), {}});
  return out;
}

std::vector<Dictionary> describe_list(const std::vector<WindowEntry>& windows, WindowListOption options,
                                      WindowId relative_to) {
  const bool on_screen_only = (options & (kWindowListOptionOnScreenOnly | kWindowListOptionOnScreenAboveWindow |
                                          kWindowListOptionOnScreenBelowWindow)) != 0;
  std::vector<Dictionary> out;
  if (options & kWindowListOptionOnScreenAboveWindow) {
    for (const auto& w : windows) {
      if (w.id == relative_to) {
        if (options & kWindowListOptionIncludingWindow) out.push_back(describe(w));
        return out;
      }
      if (w.spec.on_screen) out.push_back(describe(w));
    }
    return out;  // the window is not listed: everything on screen is above it
  }
  for (const auto& w : windows)
    if (!on_screen_only || w.spec.on_screen) out.push_back(describe(w));
  return out;
}

}  // namespace

DirectDisplayId main_display_id() {
  if (auto xs = x_displays()) return xs->empty() ? 0 : xs->front().id;
  auto& m = model();
  std::lock_guard lock(m.mu);
  for (const auto& d : m.displays)
    if (d.main) return d.id;
  return m.displays.empty() ? 0 : m.displays.front().id;
}

std::optional<std::vector<DirectDisplayId>> active_display_list() {
  if (x_desktop::selected()) {
    auto xs = x_desktop::displays();
    if (!xs) return std::nullopt;
    std::vector<DirectDisplayId> ids;
    for (const auto& d : *xs) ids.push_back(d.id);
    return ids;
  }
  auto& m = model();
  std::lock_guard lock(m.mu);
  if (m.display_list_fails) return std::nullopt;
  std::vector<DirectDisplayId> ids;
  ids.reserve(m.displays.size());
  for (const auto& d : m.displays) ids.push_back(d.id);
  return ids;
}

std::optional<DisplayMode> display_copy_display_mode(DirectDisplayId id) {
  if (x_desktop::selected()) {
    const auto d = x_display(id);
    if (!d) return std::nullopt;
    return DisplayMode{d->pixel_width, d->pixel_height};
  }
  auto& m = model();
  std::lock_guard lock(m.mu);
  const auto* d = find_display(m, id);
  if (!d || (d->pixel_width == 0 && d->pixel_height == 0)) return std::nullopt;
  return DisplayMode{d->pixel_width, d->pixel_height};
}

Rect display_bounds(DirectDisplayId id) {
  if (x_desktop::selected()) return x_display(id).transform([](const auto& d) { return d.bounds; }).value_or(Rect{});
  auto& m = model();
  std::lock_guard lock(m.mu);
  const auto* d = find_display(m, id);
  return d ? d->bounds : Rect{};
}

bool display_is_online(DirectDisplayId id) {
  if (x_desktop::selected()) return x_display(id).has_value();
  auto& m = model();
  std::lock_guard lock(m.mu);
  return find_display(m, id) != nullptr;
}

bool display_is_asleep(DirectDisplayId id) {
  if (x_desktop::selected()) return false;  // an X screen has no sleep of its own
  auto& m = model();
  std::lock_guard lock(m.mu);
  const auto* d = find_display(m, id);
  return d && d->asleep;
}

std::optional<std::vector<Dictionary>> window_list_create_description_from_array(const std::vector<WindowId>& ids) {
  if (x_desktop::selected()) {
    auto xs = x_windows();
    if (!xs) return std::nullopt;
    std::vector<Dictionary> out;
    for (const WindowId id : ids)
      for (const auto& w : *xs)
        if (w.id == id) out.push_back(describe(w));
    return out;
  }
  auto& m = model();
  std::lock_guard lock(m.mu);
  if (m.window_queries_fail) return std::nullopt;
  std::vector<Dictionary> out;
  for (const WindowId id : ids)
    if (const auto* w = find_window(m, id)) out.push_back(describe(*w));
  return out;
}

std::optional<std::vector<Dictionary>> window_list_copy_window_info(WindowListOption options, WindowId relative_to) {
  if (x_desktop::selected()) {
    auto xs = x_windows();
    if (!xs) return std::nullopt;
    return describe_list(*xs, options, relative_to);
  }
  auto& m = model();
  std::lock_guard lock(m.mu);
  if (m.window_queries_fail) return std::nullopt;
  return describe_list(m.windows, options, relative_to);
}

std::optional<Rect> rect_from_dictionary(const BoundsDict& dict) {
  const auto x = dict.find("X");
  const auto y = dict.find("Y");
  const auto w = dict.find("Width");
  const auto h = dict.find("Height");
  if (x == dict.end() || y == dict.end() || w == dict.end() || h == dict.end()) return std::nullopt;
  return Rect{x->second, y->second, w->second, h->second};
}

BoundsDict dictionary_from_rect(const Rect& r) {
  return {{"X", r.x}, {"Y", r.y}, {"Width", r.width}, {"Height", r.height}};
}

bool preflight_screen_capture_access() {
  if (denied_under_test_root()) return false;
  auto& m = model();
  std::lock_guard lock(m.mu);
  return m.access;
}

bool request_screen_capture_access() {
  auto& m = model();
  std::lock_guard lock(m.mu);
  ++m.requests;
  if (denied_under_test_root()) return false;
  if (m.request_grants) m.access = true;
  return m.access;
}

bool ax_is_process_trusted() {
  auto& m = model();
  std::lock_guard lock(m.mu);
  return m.ax_trusted;
}

namespace {

// The window an action may touch, or why not. Counts the attempt.
std::variant<WindowEntry*, AxError> ax_target(Model& m, std::int32_t pid, WindowId id) {
  ++m.ax_actions;
  if (!m.ax_trusted) return AxError::APIDisabled;
  if (m.ax_fail) return AxError::CannotComplete;
  WindowEntry* w = find_window(m, id);
  if (w == nullptr || !w->spec.has_owner || w->spec.owner_pid != pid) return AxError::InvalidUIElement;
  return w;
}

}  // namespace

namespace {

// On an X display the raise is the window manager's: a window of `pid` there
// is asked to become the active one.
AxError x_raise_window(std::int32_t pid, WindowId id) {
  {
    auto& m = model();
    std::lock_guard lock(m.mu);
    ++m.ax_actions;
    if (!m.ax_trusted) return AxError::APIDisabled;
    if (m.ax_fail) return AxError::CannotComplete;
  }
  const auto xs = x_windows();
  if (!xs) return AxError::CannotComplete;
  const auto it = std::find_if(xs->begin(), xs->end(), [id](const WindowEntry& w) { return w.id == id; });
  if (it == xs->end() || !it->spec.has_owner || it->spec.owner_pid != pid) return AxError::InvalidUIElement;
  return x_desktop::activate(id) ? AxError::Success : AxError::CannotComplete;
}

}  // namespace

AxError ax_raise_window(std::int32_t pid, WindowId id) {
  if (x_desktop::selected()) return x_raise_window(pid, id);
  auto& m = model();
  std::lock_guard lock(m.mu);
  auto target = ax_target(m, pid, id);
  if (auto* error = std::get_if<AxError>(&target)) return *error;
  const auto it = std::find_if(m.windows.begin(), m.windows.end(), [id](const WindowEntry& w) { return w.id == id; });
  std::rotate(m.windows.begin(), it, it + 1);
  m.active_pid = pid;
  return AxError::Success;
}

AxError ax_set_window_position(std::int32_t pid, WindowId id, double x, double y) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  auto target = ax_target(m, pid, id);
  if (auto* error = std::get_if<AxError>(&target)) return *error;
  WindowEntry& w = *std::get<WindowEntry*>(target);
  w.spec.bounds.x = x;
  w.spec.bounds.y = y;
  return AxError::Success;
}

namespace testing {

void reset() {
  auto& m = model();
  std::lock_guard lock(m.mu);
  m.displays.clear();
  m.windows.clear();
  m.next_window = 1000;
  m.access = true;
  m.request_grants = true;
  m.requests = 0;
  m.window_queries_fail = false;
  m.display_list_fails = false;
  m.ax_trusted = true;
  m.ax_fail = false;
  m.active_pid = 0;
  m.ax_actions = 0;
}

void add_display(const DisplaySpec& spec) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  if (spec.main)
    for (auto& d : m.displays) d.main = false;
  m.displays.push_back(spec);
}

void remove_display(DirectDisplayId id) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  std::erase_if(m.displays, [id](const DisplaySpec& d) { return d.id == id; });
}

std::vector<DisplaySpec> displays() {
  auto& m = model();
  std::lock_guard lock(m.mu);
  return m.displays;
}

WindowId add_window(const WindowSpec& spec) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  const WindowId id = m.next_window++;
  m.windows.insert(m.windows.begin(), WindowEntry{id, spec, {}});
  return id;
}

void remove_window(WindowId id) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  std::erase_if(m.windows, [id](const WindowEntry& w) { return w.id == id; });
}

void move_window(WindowId id, const Rect& bounds) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  if (auto* w = find_window(m, id)) w->spec.bounds = bounds;
}

void set_window_on_screen(WindowId id, bool on_screen) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  if (auto* w = find_window(m, id)) w->spec.on_screen = on_screen;
}

void raise_window(WindowId id) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  const auto it = std::find_if(m.windows.begin(), m.windows.end(), [id](const WindowEntry& w) { return w.id == id; });
  if (it != m.windows.end()) std::rotate(m.windows.begin(), it, it + 1);
}

std::optional<WindowState> window(WindowId id) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  if (const auto* w = find_window(m, id)) return WindowState{w->id, w->spec};
  return std::nullopt;
}

std::vector<WindowState> windows() {
  auto& m = model();
  std::lock_guard lock(m.mu);
  std::vector<WindowState> out;
  out.reserve(m.windows.size());
  for (const auto& w : m.windows) out.push_back({w.id, w.spec});
  return out;
}

void override_window_key(WindowId id, const std::string& key, std::optional<Value> value) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  if (auto* w = find_window(m, id)) w->overrides[key] = std::move(value);
}

void set_screen_capture_access(bool granted) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  m.access = granted;
}

void set_request_grants(bool grants) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  m.request_grants = grants;
}

std::uint32_t access_requests() {
  auto& m = model();
  std::lock_guard lock(m.mu);
  return m.requests;
}

void set_window_queries_fail(bool fail) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  m.window_queries_fail = fail;
}

void set_display_list_fails(bool fail) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  m.display_list_fails = fail;
}

void set_accessibility_trusted(bool trusted) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  m.ax_trusted = trusted;
}

void set_ax_actions_fail(bool fail) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  m.ax_fail = fail;
}

std::int32_t active_application() {
  auto& m = model();
  std::lock_guard lock(m.mu);
  return m.active_pid;
}

std::uint32_t ax_actions() {
  auto& m = model();
  std::lock_guard lock(m.mu);
  return m.ax_actions;
}

}  // namespace testing
}  // namespace platform::mac::coregraphics
