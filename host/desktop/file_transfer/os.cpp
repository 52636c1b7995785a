#include "host/desktop/file_transfer/os.h"

#include <string>
#include <system_error>
#include <variant>

#include "host/desktop/clipboard/os.h"
#include "host/desktop/file_transfer/names.h"
#include "platform/env/env.h"
#include "platform/mac/accessibility/accessibility.h"
#include "platform/mac/coregraphics/window_server.h"
#include "platform/mac/tools/tools.h"

namespace tavric_host::file_transfer::os {
namespace {

namespace ax = platform::mac::accessibility;
namespace cg = platform::mac::coregraphics;
namespace tools = platform::mac::tools;

// The notification; the file's name reaches it only as its argument.
constexpr std::string_view kNotifyScript =
    "on run argv\n"
    "display notification (item 1 of argv) with title \"Tavric Desktop\" subtitle \"Ready — press ⌘V to paste\"\n"
    "end run";

std::optional<ax::Element> window_of(const ax::Element& element) {
  for (const auto attribute : {ax::kWindow, ax::kTopLevelUIElement}) {
    const auto v = ax::copy_attribute_value(element, attribute);
    if (!v) continue;
    if (const auto* w = std::get_if<ax::Element>(&*v)) return *w;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> Native::home() {
  const auto value = platform::env::read("HOME");
  const auto text = value.text();
  if (!text || text->empty()) return std::nullopt;
  std::filesystem::path home{std::string(*text)};
  if (!home.is_absolute()) return std::nullopt;
  return home;
}

std::optional<std::filesystem::path> Native::resolve_drop_dir(double x, double y, double width, double height) {
  return mac_ax::resolve_drop_dir(x, y, width, height);
}

void Native::offer_pasteable(const std::filesystem::path& file) {
  clipboard::os::write_file_url(file.string());
  (void)tools::start_tool(tools::Tool::osascript, {"-e", std::string(kNotifyScript), "--", display_name(file)});
}

void Native::reveal(const std::filesystem::path& file) {
  (void)tools::start_tool(tools::Tool::open, {"-R", file.string()});
}

namespace mac_ax {

std::optional<std::filesystem::path> resolve_drop_dir(double x, double y, double width, double height) {
  if (!(width > 0) || !(height > 0)) return std::nullopt;
  const cg::Rect screen = cg::display_bounds(cg::main_display_id());
  const double sx = screen.x + x / width * screen.width;
  const double sy = screen.y + y / height * screen.height;
  const auto element = ax::copy_element_at_position(ax::system_wide(), static_cast<float>(sx), static_cast<float>(sy));
  if (!element) return std::nullopt;
  const auto window = window_of(*element);
  if (!window) return std::nullopt;
  const auto document = ax::copy_attribute_value(*window, ax::kDocument);
  if (!document) return std::nullopt;
  const auto* text = std::get_if<std::string>(&*document);
  if (text == nullptr) return std::nullopt;
  const std::filesystem::path path(document_path(*text));
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return path;
  if (path.has_parent_path() && std::filesystem::is_directory(path.parent_path(), ec)) return path.parent_path();
  return std::nullopt;
}

}  // namespace mac_ax
}  // namespace tavric_host::file_transfer::os
