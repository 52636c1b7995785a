/*
 * Hands out, by name, pointers to local functions that act on one mutex-guarded model. A caller
 * casts the pointer from the lookup back to its function type and calls it; the function then
 * reads the scripted displays or records the request. Tests set the displays, hide names and read
 * the records back as copies.
 */
#include "platform/mac/skylight/skylight.h"

#include <mutex>
#include <set>
#include <utility>

namespace platform::mac::skylight {

namespace {

struct Model {
  std::mutex mu;
  std::optional<DisplaySpaces> displays;
  std::set<std::string, std::less<>> hidden;
  std::vector<testing::SpaceSwitch> switches;
  std::vector<std::string> notifications;
};

Model& model() {
  static Model m;
  return m;
}

Connection default_connection() { return 1; }

std::optional<DisplaySpaces> copy_managed_display_spaces(Connection /*connection*/) {
  Model& m = model();
  std::lock_guard lock(m.mu);
  return m.displays;
}

void set_current_space(Connection /*connection*/, const std::string& display, std::int64_t space) {
  Model& m = model();
  std::lock_guard lock(m.mu);
  // Recorded before anything is looked up, so a switch to an unknown display or Space, or one made
  // with no displays set, still shows in the record.
  m.switches.push_back({display, space});
  if (!m.displays) return;
  for (ManagedDisplay& d : *m.displays) {
    if (d.display_identifier != display) continue;
    for (const SpaceDict& s : d.spaces) {
      auto it = s.find("id64");
      // Variants are equal only when they hold the same alternative: an "id64" stored as the
      // double 5.0 does not match Space 5, and the current Space stays as it was.
      if (it != s.end() && it->second == Value(space)) d.current_space = s;
    }
  }
}

void dock_send(const std::string& name, const void* /*arg*/) {
  Model& m = model();
  std::lock_guard lock(m.mu);
  m.notifications.push_back(name);
}

// Function addresses as the loader hands them out.
template <typename F>
void* address(F f) {
  // The signature is lost here, so the caller must cast back to the exact function type before
  // calling.
  return reinterpret_cast<void*>(f);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

}  // namespace

void* find(std::string_view name) {
  {
    // Hiding affects later lookups only; a pointer already handed out keeps working.
    Model& m = model();
    std::lock_guard lock(m.mu);
    if (m.hidden.contains(name)) return nullptr;
  }
  if (name == "_CGSDefaultConnection") return address(&default_connection);
  if (name == "CGSCopyManagedDisplaySpaces") return address(&copy_managed_display_spaces);
  if (name == "CGSManagedDisplaySetCurrentSpace") return address(&set_current_space);
  if (name == "CoreDockSendNotification") return address(&dock_send);
  return nullptr;
}

namespace testing {

void reset() {
  Model& m = model();
  std::lock_guard lock(m.mu);
  m.displays.reset();
  m.hidden.clear();
  m.switches.clear();
  m.notifications.clear();
}

void set_displays(std::optional<DisplaySpaces> displays) {
  Model& m = model();
  std::lock_guard lock(m.mu);
  m.displays = std::move(displays);
}

void hide(std::string_view name) {
  Model& m = model();
  std::lock_guard lock(m.mu);
  m.hidden.emplace(name);
}

std::vector<SpaceSwitch> switches() {
  Model& m = model();
  std::lock_guard lock(m.mu);
  return m.switches;
}

std::vector<std::string> notifications() {
  Model& m = model();
  std::lock_guard lock(m.mu);
  return m.notifications;
}

}  // namespace testing

}  // namespace platform::mac::skylight
