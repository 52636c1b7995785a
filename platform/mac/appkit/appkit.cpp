#include "platform/mac/appkit/appkit.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace platform::mac::appkit {
namespace {

constexpr std::string_view kPublicCursors[] = {
    "arrowCursor",
    "IBeamCursor",
    "pointingHandCursor",
    "closedHandCursor",
    "openHandCursor",
    "resizeLeftCursor",
    "resizeRightCursor",
    "resizeLeftRightCursor",
    "resizeUpCursor",
    "resizeDownCursor",
    "resizeUpDownCursor",
    "crosshairCursor",
    "disappearingItemCursor",
    "operationNotAllowedCursor",
    "dragLinkCursor",
    "dragCopyCursor",
    "contextualMenuCursor",
    "IBeamCursorForVerticalLayout",
};

struct Model {
  std::mutex mu;
  std::int64_t change_count = 0;
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> items;
  bool raises = false;
  bool writes_fail = false;
  std::optional<std::string> cursor = std::string("arrowCursor");
  std::vector<std::string> selectors{std::begin(kPublicCursors), std::end(kPublicCursors)};
};

Model& model() {
  static Model* m = new Model();  // lives for the process: watchers may poll it at exit
  return *m;
}

std::unique_lock<std::mutex> pasteboard(Model& m) {
  std::unique_lock lock(m.mu);
  if (m.raises) throw ObjcException("NSInternalInconsistencyException: pasteboard unavailable");
  return lock;
}

}  // namespace

std::int64_t pasteboard_change_count() {
  auto& m = model();
  auto lock = pasteboard(m);
  return m.change_count;
}

std::optional<std::string> pasteboard_available_type(const std::vector<std::string>& types) {
  auto& m = model();
  auto lock = pasteboard(m);
  for (const auto& t : types)
    if (m.items.contains(t)) return t;
  return std::nullopt;
}

std::optional<std::string> pasteboard_string(std::string_view type) {
  auto& m = model();
  auto lock = pasteboard(m);
  const auto it = m.items.find(type);
  if (it == m.items.end()) return std::nullopt;
  return std::string(it->second.begin(), it->second.end());
}

std::int64_t pasteboard_clear_contents() {
  auto& m = model();
  auto lock = pasteboard(m);
  m.items.clear();
  return ++m.change_count;
}

bool pasteboard_set_string(std::string_view text, std::string_view type) {
  return pasteboard_write_data(type, std::vector<std::uint8_t>(text.begin(), text.end()));
}

bool pasteboard_write_data(std::string_view type, std::vector<std::uint8_t> data) {
  auto& m = model();
  auto lock = pasteboard(m);
  if (m.writes_fail) return false;
  m.items[std::string(type)] = std::move(data);
  ++m.change_count;
  return true;
}

std::optional<std::vector<std::uint8_t>> pasteboard_data(std::string_view type) {
  auto& m = model();
  auto lock = pasteboard(m);
  const auto it = m.items.find(type);
  if (it == m.items.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> current_system_cursor() {
  auto& m = model();
  std::lock_guard lock(m.mu);
  return m.cursor;
}

bool cursor_responds_to(std::string_view selector) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  return std::find(m.selectors.begin(), m.selectors.end(), selector) != m.selectors.end();
}

namespace testing {

void reset() {
  auto& m = model();
  std::lock_guard lock(m.mu);
  m.change_count = 0;
  m.items.clear();
  m.raises = false;
  m.writes_fail = false;
  m.cursor = std::string("arrowCursor");
  m.selectors.assign(std::begin(kPublicCursors), std::end(kPublicCursors));
}

void set_pasteboard_raises(bool raises) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  m.raises = raises;
}

void set_pasteboard_writes_fail(bool fail) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  m.writes_fail = fail;
}

void external_copy(std::string_view type, std::vector<std::uint8_t> data) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  m.items.clear();
  m.items[std::string(type)] = std::move(data);
  ++m.change_count;
}

void set_current_cursor(std::optional<std::string> selector) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  m.cursor = std::move(selector);
}

void set_cursor_selectors(std::vector<std::string> selectors) {
  auto& m = model();
  std::lock_guard lock(m.mu);
  m.selectors = std::move(selectors);
}

}  // namespace testing

}  // namespace platform::mac::appkit
