// The values the desktop shell speaks in: windows, tray menus, dialogs,
// notifications, plug-ins and the events of its run loop. Plain data, shared
// by the shell's interface (app.h, builder.h) and its back-ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::shell {

// Every failure of the shell; `message` is a whole sentence.
struct ShellError {
  std::string message;
};

// The facilities a program registers on the builder, in its own order.
enum class Plugin { single_instance, dialogs, clipboard, opener, notifications, updater };

std::string_view plugin_name(Plugin plugin);

// A window's icon: raw 8-bit RGBA pixels, row by row (not PNG), exactly
// width * height * 4 bytes.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::byte> rgba;
  bool operator==(const WindowIcon&) const = default;
};

// Whether `icon` has pixels and exactly as many bytes as its size needs.
bool icon_is_whole(const WindowIcon& icon);

// A web-view window: a unique label, an app-relative page path ("host",
// "index.html"), a title and an inner logical size. Without an icon it
// takes the program's default window icon (Builder::default_window_icon).
struct WindowSpec {
  std::string label;
  std::string page;
  std::string title;
  double width = 800;
  double height = 600;
  bool resizable = true;
  std::optional<WindowIcon> icon;
};

// One entry of a tray menu. A separator has an id (so it can be removed) and
// no label.
struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  bool separator = false;

  static MenuItem item(std::string id, std::string label, bool enabled = true) {
    return MenuItem{std::move(id), std::move(label), enabled, false};
  }
  static MenuItem separator_item(std::string id) { return MenuItem{std::move(id), {}, true, true}; }
  bool operator==(const MenuItem&) const = default;
};

struct TraySpec {
  std::string id;
  std::vector<std::byte> icon_png;
  bool icon_is_template = false;
  std::string tooltip;
  std::vector<MenuItem> menu;
};

// info: one "OK" button, answers true. warning: `confirm_label` and
// "Cancel", answers whether the first was chosen.
enum class DialogKind { info, warning };

struct MessageDialog {
  DialogKind kind = DialogKind::info;
  std::string title;
  std::string message;
  std::string confirm_label = "OK";
};

struct FileDialog {
  std::string title;
};

// A question with several answers, shown beside the loop without holding it:
// `choices` are its buttons, left to right; `option`, when set, is the label
// of a check box that starts ticked.
struct ChoiceDialog {
  std::string title;
  std::string message;
  std::vector<std::string> choices;
  std::optional<std::string> option;
};

// How a question was answered: the index of the chosen button, or nothing
// when it was closed without one; whether the check box was ticked then.
struct ChoiceAnswer {
  std::optional<std::size_t> choice;
  bool option = false;
  bool operator==(const ChoiceAnswer&) const = default;
};

struct Notification {
  std::string title;
  std::string body;
};

// The run loop's events, delivered on the main thread to the run-event
// callback.
namespace run_event {
struct Ready {};
// Asked to exit: `code` is set by `App::exit`, unset when the last window
// went. Setting `prevent` keeps the loop running.
struct ExitRequested {
  std::optional<int> code;
  bool prevent = false;
};
struct WindowDestroyed {
  std::string label;
};
// A message posted with `App::post_event`.
struct User {
  std::string message;
};
// The loop has ended with this code; nothing can be posted any more.
struct Exit {
  int code = 0;
};
}  // namespace run_event

using RunEvent = std::variant<run_event::Ready, run_event::ExitRequested, run_event::WindowDestroyed, run_event::User,
                              run_event::Exit>;

// How a run ended.
struct RunOutcome {
  int code = 0;
  bool restart = false;      // `App::restart` ended it: the caller starts the program again
  bool handed_over = false;  // another instance was running and took this launch's argv
};

}  // namespace platform::shell
