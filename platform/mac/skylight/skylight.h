// The private functions of the window server and the Dock that the system
// does not publish: a program finds them by name in the running process and
// must cope with a release that lacks one. Here the managed displays and
// their Spaces are a scripted list; a test may take names away.
//
//   auto* copy = reinterpret_cast<CopyManagedDisplaySpacesFn>(find("CGSCopyManagedDisplaySpaces"));
//   if (copy == nullptr) ...                      // this release lacks it
//   std::optional<DisplaySpaces> all = copy(connection);   // none: the call returned null
//
// Every function is thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::mac::skylight {

// A dictionary value as the window server stores it: a number, a string or
// anything else (read as neither).
struct Other {
  bool operator==(const Other&) const = default;
};
using Value = std::variant<std::int64_t, double, std::string, Other>;
// A Space dictionary ("id64", "ManagedSpaceID", ...).
using SpaceDict = std::map<std::string, Value>;

// One managed display dictionary; absent members stand for missing keys.
struct ManagedDisplay {
  std::optional<std::string> display_identifier;  // "Display Identifier"
  std::vector<SpaceDict> spaces;                  // "Spaces"
  std::optional<SpaceDict> current_space;         // "Current Space"
};
using DisplaySpaces = std::vector<ManagedDisplay>;

using Connection = std::int32_t;

// "_CGSDefaultConnection"
using DefaultConnectionFn = Connection (*)();
// "CGSCopyManagedDisplaySpaces": an owned copy, none for a null array.
using CopyManagedDisplaySpacesFn = std::optional<DisplaySpaces> (*)(Connection);
// "CGSManagedDisplaySetCurrentSpace"
using ManagedDisplaySetCurrentSpaceFn = void (*)(Connection, const std::string& display, std::int64_t space);
// "CoreDockSendNotification": a notification name and an argument (null here).
using CoreDockSendNotificationFn = void (*)(const std::string& name, const void* arg);

// The function of that name in the running process, null when it has none.
void* find(std::string_view name);

namespace testing {

// Clears the model: no displays (a null array), nothing hidden, nothing recorded.
void reset();
// The array the copy gives; none: the copy returns null.
void set_displays(std::optional<DisplaySpaces> displays);
// Takes a name away from `find`.
void hide(std::string_view name);

struct SpaceSwitch {
  std::string display;
  std::int64_t space = 0;
  bool operator==(const SpaceSwitch&) const = default;
};
// Every current-Space change, oldest first.
std::vector<SpaceSwitch> switches();
// Every Dock notification name sent, oldest first.
std::vector<std::string> notifications();

}  // namespace testing

}  // namespace platform::mac::skylight
