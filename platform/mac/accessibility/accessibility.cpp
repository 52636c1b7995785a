/*
 * Answers accessibility calls from one in-process model that tests fill with scripts for
 * applications, windows and other elements. A call that needs trust checks it first, then goes by
 * the kind of element: system-wide, scripted node, application or window. Window bounds and
 * ownership are not kept in the model but looked up at each use, from the X display when one is
 * selected and otherwise from the window server's own model. Accepted moves and resizes are passed
 * on to the window server. The testing functions work on the same model under the same lock.
 */
#include "platform/mac/accessibility/accessibility.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/env/env.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/mac/coregraphics/x_desktop.h"

namespace platform::mac::accessibility {
namespace {

namespace cg = platform::mac::coregraphics;

// An application's script is also its live state: setting the main window or the enhanced user
// interface rewrites it, so later reads see the change.
struct AppState {
  testing::ApplicationScript script;
  std::optional<float> timeout;
  bool frontmost = false;
};

// The other members are guarded by mu. Helpers that take a Model& expect the caller to hold it,
// and since the mutex is not recursive they must not call the public functions of this namespace,
// which lock it again.
struct Model {
  std::mutex mu;
  std::map<std::int32_t, AppState> apps;
  std::map<std::uint32_t, testing::WindowScript> windows;
  std::vector<testing::SetRecord> sets;
  bool value_creation_fails = false;
  std::uint32_t prompts = 0;
  std::map<std::uint32_t, testing::ElementScript> elements;
  // Node 0 marks an element that is not a scripted node, so numbering starts at 1.
  std::uint32_t next_node = 1;
  std::map<std::uint32_t, std::vector<Element>> window_children;
  std::optional<Element> focused_element;
  std::optional<std::int32_t> focused_application;
  // Counts copy_attribute_value calls that got past the trust check, including those that then
  // fail.
  std::uint64_t reads = 0;
};

// Sits at the top of the range, far from the ids that add_element counts up from 1.
constexpr std::uint32_t kSystemWideNode = 0xFFFFFFFFU;
// The text field a scripted desktop focuses (never handed out by add_element).
constexpr std::uint32_t kScriptedFieldNode = 0xFFFFFFFEU;

bool is_system_wide(const Element& e) { return e.node == kSystemWideNode; }

Model& model() {
  static Model* m = new Model();  // lives for the process: threads may call in at exit
  return *m;
}

// Creates a default entry for a pid seen for the first time, so an unscripted application behaves
// as one with a default script. Map references stay valid while other entries are added.
AppState& app(Model& m, std::int32_t pid) { return m.apps[pid]; }

// Returns a copy, and a default script for a window nobody scripted, so a window known only to the
// window server can still be read and set.
testing::WindowScript window_script(Model& m, std::uint32_t id) {
  auto it = m.windows.find(id);
  return it == m.windows.end() ? testing::WindowScript{} : it->second;
}

// The window server's window behind a window element, when it is still the
// application's.
// The windows an application may own: the X display's client windows when
// one is selected, else the model's.
std::vector<cg::testing::WindowState> all_windows() {
  if (cg::x_desktop::selected()) return cg::x_desktop::windows().value_or(std::vector<cg::testing::WindowState>{});
  return cg::testing::windows();
}

// Checks owner as well as id. If an element says pid 10 and window 5 but window 5 now belongs to
// pid 20, the result is empty, and callers report an invalid element.
std::optional<cg::testing::WindowState> window_of(const Element& e) {
  if (cg::x_desktop::selected()) {
    for (auto& w : all_windows())
      if (w.id == e.window && w.spec.has_owner && w.spec.owner_pid == e.pid) return std::move(w);
    return std::nullopt;
  }
  auto w = cg::testing::window(e.window);
  if (!w || !w->spec.has_owner || w->spec.owner_pid != e.pid) return std::nullopt;
  return w;
}

// Asked again at each call, so a change of trust takes effect on the next one. Callers run it
// before they lock the model.
std::optional<AxError> refuse_untrusted() {
  if (!cg::ax_is_process_trusted()) return AxError::APIDisabled;
  return std::nullopt;
}

// An unset text is "no value", while a text set to "" is returned as an empty string.
std::expected<Value, AxError> flag_text(const std::optional<std::string>& v) {
  if (!v) return std::unexpected(AxError::NoValue);
  return Value{*v};
}

// The window must still exist before its attribute is looked at, so a vanished window gives
// InvalidUIElement even for an unsupported attribute. Position and size come from the live window;
// the script can only make them unreadable.
std::expected<Value, AxError> read_window(Model& m, const Element& e, std::string_view attribute) {
  const auto w = window_of(e);
  if (!w) return std::unexpected(AxError::InvalidUIElement);
  const auto script = window_script(m, e.window);
  const auto flag = [](const std::optional<bool>& v) -> std::expected<Value, AxError> {
    if (!v) return std::unexpected(AxError::NoValue);
    return Value{*v};
  };
  if (attribute == kPosition) {
    if (script.position_unreadable) return std::unexpected(AxError::CannotComplete);
    return Value{Point{w->spec.bounds.x, w->spec.bounds.y}};
  }
  if (attribute == kSize) {
    if (script.size_unreadable) return std::unexpected(AxError::CannotComplete);
    return Value{Size{w->spec.bounds.width, w->spec.bounds.height}};
  }
  if (attribute == kFullScreen) return flag(script.full_screen);
  if (attribute == kMinimized) return flag(script.minimized);
  if (attribute == kRole) return Value{std::string("AXWindow")};
  if (attribute == kSubrole) return flag_text(script.subrole);
  if (attribute == kDocument) return flag_text(script.document);
  if (attribute == kTopLevelUIElement) return Value{e};
  if (attribute == kChildren) {
    const auto it = m.window_children.find(e.window);
    // A window without scripted children has an empty list, not a missing value.
    return Value{it == m.window_children.end() ? std::vector<Element>{} : it->second};
  }
  return std::unexpected(AxError::AttributeUnsupported);
}

// A whole process scripted through TAVRIC_SCRIPTED_DESKTOP (browser tests of
// tavric-app): while the folder holds a file "textfocus" of four numbers
// "x y w h" (screen points), an editable text field of that geometry, in no
// window, has the focus. Read at each call, so a test moves the focus by
// writing or removing the file; a file that does not hold four finite numbers
// focuses nothing.
std::optional<Element> scripted_focus(Model& m) {
  const platform::env::Value v = platform::env::read("TAVRIC_SCRIPTED_DESKTOP");
  const auto dir = v.text();
  if (!dir || dir->empty()) return std::nullopt;
  std::ifstream in(std::filesystem::path(std::string(*dir)) / "textfocus");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  // "10 20 300 24" gives a 300 by 24 field at (10, 20). "10 20 300" fails on the fourth read and
  // focuses nothing. Text after the fourth number is not looked at.
  if (!(text >> x >> y >> w >> h) || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) {
    return std::nullopt;
  }
  // Stored as an ordinary node so that read_node can answer for its role, position and size. The
  // geometry is refreshed only when the focus is asked for, and the node stays readable after the
  // file is removed.
  m.elements[kScriptedFieldNode] = testing::ElementScript{
      .role = "AXTextField", .value_settable = true, .position = Point{x, y}, .size = Size{w, h}};
  return Element{0, 0, kScriptedFieldNode};
}

std::expected<Value, AxError> read_system_wide(Model& m, std::string_view attribute) {
  if (attribute == kFocusedUIElement) {
    // The file wins over a focus set through set_focused_element.
    if (const auto scripted = scripted_focus(m)) return Value{*scripted};
    if (!m.focused_element) return std::unexpected(AxError::NoValue);
    return Value{*m.focused_element};
  }
  if (attribute == kFocusedApplication) {
    if (!m.focused_application) return std::unexpected(AxError::NoValue);
    return Value{Element{*m.focused_application, 0}};
  }
  return std::unexpected(AxError::AttributeUnsupported);
}

// Looks the node up without creating it, so an element from before a reset is invalid until its
// number is given out again.
std::expected<Value, AxError> read_node(const Model& m, const Element& e, std::string_view attribute) {
  const auto it = m.elements.find(e.node);
  if (it == m.elements.end()) return std::unexpected(AxError::InvalidUIElement);
  const testing::ElementScript& script = it->second;
  const auto present = [](const auto& v) -> std::expected<Value, AxError> {
    if (!v) return std::unexpected(AxError::NoValue);
    return Value{*v};
  };
  if (attribute == kRole) return present(script.role);
  if (attribute == kPosition) return present(script.position);
  if (attribute == kSize) return present(script.size);
  // Unlike a window's children, a list that was never scripted is reported as "no value".
  if (attribute == kChildren) return present(script.children);
  if (attribute == kWindow) {
    if (!script.window) return std::unexpected(AxError::NoValue);
    // The window is not checked here; reading from the returned element does that, using this
    // node's pid as the owner.
    return Value{Element{e.pid, *script.window}};
  }
  return std::unexpected(AxError::AttributeUnsupported);
}

std::expected<Value, AxError> read_application(Model& m, const Element& e, std::string_view attribute) {
  const AppState& a = app(m, e.pid);
  if (attribute == kEnhancedUserInterface) {
    if (!a.script.enhanced_ui) return std::unexpected(AxError::NoValue);
    return Value{*a.script.enhanced_ui};
  }
  // On an X display the focus comes from the display, not the script. A failed query gives
  // CannotComplete; no active window, or one of another application, gives NoValue. The main
  // window is still read from the script.
  if (attribute == kFocusedWindow && cg::x_desktop::selected()) {
    const auto active = cg::x_desktop::active_window();
    if (!active) return std::unexpected(AxError::CannotComplete);
    if (*active == 0 || !window_of(Element{e.pid, *active})) return std::unexpected(AxError::NoValue);
    return Value{Element{e.pid, *active}};
  }
  if (attribute == kFocusedWindow || attribute == kMainWindow) {
    const auto& number = attribute == kFocusedWindow ? a.script.focused_window : a.script.main_window;
    if (!number) return std::unexpected(AxError::NoValue);
    return Value{Element{e.pid, *number}};
  }
  if (attribute == kWindows) {
    if (a.script.windows_unreadable) return std::unexpected(AxError::CannotComplete);
    std::vector<Element> out;
    // Keeps the order in which the window source lists them.
    for (const auto& w : all_windows()) {
      if (w.spec.has_owner && w.spec.owner_pid == e.pid) out.push_back(Element{e.pid, w.id});
    }
    return Value{std::move(out)};
  }
  return std::unexpected(AxError::AttributeUnsupported);
}

// Checks run in order: the window exists, the value has the right type, the script does not
// refuse. A failure at one of them leaves the window unmoved and adds no record.
AxError set_window(Model& m, const Element& e, std::string_view attribute, const Value& value) {
  const auto w = window_of(e);
  if (!w) return AxError::InvalidUIElement;
  const auto script = window_script(m, e.window);
  cg::Rect bounds = w->spec.bounds;
  if (attribute == kMain) {
    const auto* on = std::get_if<bool>(&value);
    if (on == nullptr) return AxError::IllegalArgument;
    if (script.main_refused) return AxError::CannotComplete;
    // Setting this to false succeeds but changes nothing. Setting it to true moves both main and
    // focused window, and neither case is added to the records.
    if (*on) {
      AppState& a = app(m, e.pid);
      a.script.main_window = e.window;
      a.script.focused_window = e.window;
    }
    return AxError::Success;
  }
  if (attribute == kPosition) {
    const auto* p = std::get_if<Point>(&value);
    if (p == nullptr) return AxError::IllegalArgument;
    if (script.position_refused) return AxError::CannotComplete;
    // An ignored move still succeeds and is recorded with the requested point, but the bounds stay
    // as they were. The caller can notice only by reading the position back.
    if (!script.position_ignored) {
      bounds.x = p->x;
      bounds.y = p->y;
    }
  } else if (attribute == kSize) {
    const auto* s = std::get_if<Size>(&value);
    if (s == nullptr) return AxError::IllegalArgument;
    if (script.size_refused || !script.size_settable) return AxError::CannotComplete;
    bounds.width = s->width;
    bounds.height = s->height;
    // Each side is limited on its own: asking for 1200 by 900 with a maximum of 800 by 1000 gives
    // 800 by 900. The call still succeeds, and the record below keeps the requested 1200 by 900.
    if (script.max_size) {
      bounds.width = std::fmin(bounds.width, script.max_size->width);
      bounds.height = std::fmin(bounds.height, script.max_size->height);
    }
  } else {
    return AxError::AttributeUnsupported;
  }
  const auto& a = app(m, e.pid);
  // Stores the enhanced user interface state at the moment of the write, so a test can tell
  // whether it was off while the window was being changed.
  m.sets.push_back({e.window, std::string(attribute), value, a.script.enhanced_ui});
  cg::testing::move_window(e.window, bounds);
  return AxError::Success;
}

AxError set_application(Model& m, const Element& e, std::string_view attribute, const Value& value) {
  AppState& a = app(m, e.pid);
  if (attribute == kFrontmost) {
    const auto* on = std::get_if<bool>(&value);
    if (on == nullptr) return AxError::IllegalArgument;
    if (a.script.frontmost_refused) return AxError::CannotComplete;
    a.frontmost = *on;
    return AxError::Success;
  }
  if (attribute != kEnhancedUserInterface) return AxError::AttributeUnsupported;
  const auto* on = std::get_if<bool>(&value);
  if (on == nullptr) return AxError::IllegalArgument;
  // An application without this attribute refuses the write; setting it cannot bring the attribute
  // into being.
  if (!a.script.enhanced_ui || a.script.enhanced_ui_set_refused) return AxError::CannotComplete;
  if (*on) {
    // When restoring is scripted to fail, the call still returns Success but leaves the value
    // false. In the same way, switching off succeeds without effect when the script keeps it on,
    // so a caller has to read the value back.
    a.script.enhanced_ui = !a.script.enhanced_ui_restore_fails;
  } else if (!a.script.enhanced_ui_stays_on) {
    a.script.enhanced_ui = false;
  }
  return AxError::Success;
}

}  // namespace

std::optional<Element> create_application(std::int32_t pid) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  // Needs no trust and does not check that a process with this pid exists; only the script can
  // withhold the element.
  if (app(m, pid).script.no_element) return std::nullopt;
  return Element{pid, 0};
}

AxError set_messaging_timeout(const Element& element, float seconds) {
  if (auto refused = refuse_untrusted()) return *refused;
  // Written as a negation so that NaN is refused along with negative numbers. Zero is accepted.
  if (!(seconds >= 0.0F)) return AxError::IllegalArgument;
  auto& m = model();
  std::lock_guard lock(m.mu);
  // Other elements accept a timeout too, but it is not stored.
  if (element.is_application()) app(m, element.pid).timeout = seconds;
  return AxError::Success;
}

std::expected<Value, AxError> copy_attribute_value(const Element& element, std::string_view attribute) {
  if (auto refused = refuse_untrusted()) return std::unexpected(*refused);
  auto& m = model();
  std::lock_guard lock(m.mu);
  ++m.reads;
  // Tested before the node check because the system-wide element also has a non-zero node and
  // would otherwise be looked up among the scripted ones.
  if (is_system_wide(element)) return read_system_wide(m, attribute);
  if (element.node != 0) return read_node(m, element, attribute);
  return element.is_application() ? read_application(m, element, attribute) : read_window(m, element, attribute);
}

Element system_wide() { return Element{0, 0, kSystemWideNode}; }

std::expected<bool, AxError> is_attribute_settable(const Element& element, std::string_view attribute) {
  if (auto refused = refuse_untrusted()) return std::unexpected(*refused);
  auto& m = model();
  std::lock_guard lock(m.mu);
  if (is_system_wide(element)) return false;
  if (element.node != 0) {
    const auto it = m.elements.find(element.node);
    if (it == m.elements.end()) return std::unexpected(AxError::InvalidUIElement);
    if (attribute != kValue) return false;
    // A script that leaves this unset makes the query itself fail, which differs from answering
    // false.
    if (!it->second.value_settable) return std::unexpected(AxError::CannotComplete);
    return *it->second.value_settable;
  }
  // Tests whether the attribute exists, not its value: one that currently holds false is still
  // settable.
  if (element.is_application()) return attribute == kEnhancedUserInterface && app(m, element.pid).script.enhanced_ui;
  if (!window_of(element)) return std::unexpected(AxError::InvalidUIElement);
  const auto script = window_script(m, element.window);
  if (script.settable_query_fails) return std::unexpected(AxError::CannotComplete);
  if (attribute == kSize) return script.size_settable;
  // Position counts as settable even when the script refuses or ignores moves; attributes other
  // than size and position do not.
  return attribute == kPosition;
}

AxError set_attribute_value(const Element& element, std::string_view attribute, const Value& value) {
  if (auto refused = refuse_untrusted()) return *refused;
  auto& m = model();
  std::lock_guard lock(m.mu);
  return element.is_application() ? set_application(m, element, attribute, value)
                                  : set_window(m, element, attribute, value);
}

// Finds the window under a point from the window list alone, without touching the model. The first
// matching row wins, so the order of the list decides between overlapping windows.
std::expected<Element, AxError> copy_element_at_position(const Element& system, float x, float y) {
  if (auto refused = refuse_untrusted()) return std::unexpected(*refused);
  if (!is_system_wide(system)) return std::unexpected(AxError::IllegalArgument);
  const auto rows = cg::window_list_copy_window_info(cg::kWindowListOptionOnScreenOnly, 0);
  if (!rows) return std::unexpected(AxError::CannotComplete);
  // Accepts a whole number or a floating-point one; a missing key or another type gives nothing,
  // and the row is skipped.
  const auto number = [](const cg::Dictionary& row, const char* key) -> std::optional<double> {
    const auto it = row.find(key);
    if (it == row.end()) return std::nullopt;
    if (const auto* i = std::get_if<std::int64_t>(&it->second)) return static_cast<double>(*i);
    if (const auto* f = std::get_if<double>(&it->second)) return *f;
    return std::nullopt;
  };
  for (const auto& row : *rows) {
    const auto layer = number(row, cg::kWindowLayer);
    const auto id = number(row, cg::kWindowNumber);
    const auto pid = number(row, cg::kWindowOwnerPid);
    const auto bounds = row.find(cg::kWindowBounds);
    // Windows outside layer 0 are passed over, so a point on one of them finds the layer 0 window
    // listed there, if there is one.
    if (!layer || *layer != 0 || !id || !pid || bounds == row.end()) continue;
    const auto* dict = std::get_if<cg::BoundsDict>(&bounds->second);
    const auto r = dict == nullptr ? std::nullopt : cg::rect_from_dictionary(*dict);
    // The left and top edges belong to the window, the right and bottom do not. With x 100 and
    // width 200, point 100 hits and 300 misses, so windows placed side by side never both match.
    if (r && r->x <= x && x < r->x + r->width && r->y <= y && y < r->y + r->height) {
      return Element{static_cast<std::int32_t>(*pid), static_cast<std::uint32_t>(*id)};
    }
  }
  return std::unexpected(AxError::NoValue);
}

AxError perform_action(const Element& element, std::string_view action) {
  if (auto refused = refuse_untrusted()) return *refused;
  if (element.is_application() || element.node != 0) return AxError::AttributeUnsupported;
  if (action != kRaiseAction) return AxError::AttributeUnsupported;
  // The script is copied so that the lock can be dropped before the window server is asked to
  // raise the window.
  testing::WindowScript script;
  {
    auto& m = model();
    std::lock_guard lock(m.mu);
    if (!window_of(element)) return AxError::InvalidUIElement;
    script = window_script(m, element.window);
  }
  // Refusal is looked at before ignoring, so a script with both set reports the error.
  if (script.raise_refused) return AxError::CannotComplete;
  if (script.raise_ignored) return AxError::Success;
  const auto raised = cg::ax_raise_window(element.pid, element.window);
  // An error from the window server keeps its number when it is carried over to this namespace's
  // error type.
  return raised == cg::AxError::Success ? AxError::Success : static_cast<AxError>(static_cast<std::int32_t>(raised));
}

std::optional<Value> value_create_point(Point p) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  // A scripted failure stops points and sizes alike, before a caller has anything to pass to
  // set_attribute_value.
  if (m.value_creation_fails) return std::nullopt;
  return Value{p};
}

std::optional<Value> value_create_size(Size s) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  if (m.value_creation_fails) return std::nullopt;
  return Value{s};
}

std::expected<std::uint32_t, AxError> get_window(const Element& element) {
  if (element.is_application() || element.node != 0) return std::unexpected(AxError::IllegalArgument);
  auto& m = model();
  std::lock_guard lock(m.mu);
  // Comes before the window lookup, so a window scripted this way gives Failure even when it is
  // gone.
  if (window_script(m, element.window).number_unavailable) return std::unexpected(AxError::Failure);
  if (!window_of(element)) return std::unexpected(AxError::InvalidUIElement);
  return element.window;
}

bool is_process_trusted() { return cg::ax_is_process_trusted(); }

bool is_process_trusted_with_prompt(bool prompt) {
  const bool trusted = cg::ax_is_process_trusted();
  // Counts a prompt only when trust is missing and the caller asked for one. The answer is the
  // trust found before the prompt.
  if (!trusted && prompt) {
    auto& m = model();
    std::lock_guard lock(m.mu);
    ++m.prompts;
  }
  return trusted;
}

namespace testing {

// Elements kept from before must not be reused: numbering starts again at 1, so an old node could
// name a new element. Windows held by the window server are left alone.
void reset() {
  auto& m = model();
  std::lock_guard lock(m.mu);
  m.apps.clear();
  m.windows.clear();
  m.sets.clear();
  m.value_creation_fails = false;
  m.prompts = 0;
  m.elements.clear();
  m.next_node = 1;
  m.window_children.clear();
  m.focused_element.reset();
  m.focused_application.reset();
  m.reads = 0;
}

void script_application(std::int32_t pid, const ApplicationScript& script) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  // Replaces only the script; a messaging timeout or frontmost state set earlier stays.
  app(m, pid).script = script;
}

void script_window(std::uint32_t window, const WindowScript& script) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  m.windows[window] = script;
}

std::optional<bool> enhanced_ui(std::int32_t pid) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  // Gives the current value, including what set_attribute_value has changed since the script was
  // installed.
  return app(m, pid).script.enhanced_ui;
}

std::optional<float> messaging_timeout(std::int32_t pid) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  return app(m, pid).timeout;
}

std::vector<SetRecord> sets() {
  auto& m = model();
  std::lock_guard lock(m.mu);
  return m.sets;
}

void set_value_creation_fails(bool fail) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  m.value_creation_fails = fail;
}

std::uint32_t trust_prompts() {
  auto& m = model();
  std::lock_guard lock(m.mu);
  return m.prompts;
}

Element add_element(std::int32_t pid, const ElementScript& script) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  const std::uint32_t node = m.next_node++;
  m.elements[node] = script;
  return Element{pid, 0, node};
}

void script_element(const Element& element, const ElementScript& script) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  // Goes by the node number alone. It replaces the script under that number, or adds one if there
  // is none.
  m.elements[element.node] = script;
}

void set_window_children(std::uint32_t window, std::vector<Element> children) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  m.window_children[window] = std::move(children);
}

void set_focused_element(std::optional<Element> element) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  // Stored unchecked: if the model has no such node, the focus read succeeds and a later read from
  // the element fails.
  m.focused_element = element;
}

void set_focused_application(std::optional<std::int32_t> pid) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  m.focused_application = pid;
}

std::uint64_t attribute_reads() {
  auto& m = model();
  std::lock_guard lock(m.mu);
  return m.reads;
}

}  // namespace testing

}  // namespace platform::mac::accessibility
