#include "host/desktop/mac_nav/mac_nav.h"

#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/mac/tools/tools.h"

namespace tavric_host::mac_nav {

namespace {

namespace sky = platform::mac::skylight;

constexpr std::string_view kTarget = "tavric_host::mac_nav";

// A looked-up function as its own type.
template <typename F>
F as_function(void* found) {
  return reinterpret_cast<F>(found);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

std::optional<std::int64_t> int64_at(const sky::SpaceDict& dict, const char* key) {
  auto it = dict.find(key);
  if (it == dict.end()) return std::nullopt;
  if (const auto* v = std::get_if<std::int64_t>(&it->second)) return *v;
  return std::nullopt;
}

std::string id_list(const std::vector<std::int64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(ids[i]);
  }
  out += "]";
  return out;
}

void log_snapshot(std::size_t displays, bool have_display_id, const std::vector<std::int64_t>& ids,
                  std::optional<std::int64_t> current) {
  const std::string list = id_list(ids);
  if (current) {
    TAVRIC_INFO(kTarget, "mac_nav: spaces snapshot", {"dcount", displays}, {"have_display_id", have_display_id},
                {"n_spaces", ids.size()}, {"current_id", *current}, {"ids", list});
  } else {
    TAVRIC_INFO(kTarget, "mac_nav: spaces snapshot", {"dcount", displays}, {"have_display_id", have_display_id},
                {"n_spaces", ids.size()}, {"ids", list});
  }
}

}  // namespace

namespace priv {

Private& Private::process() {
  static Private lookups;
  return lookups;
}

const std::optional<Cgs>& Private::cgs() {
  std::call_once(cgs_once_, [this] {
    Cgs found{.default_connection = as_function<sky::DefaultConnectionFn>(sky::find("_CGSDefaultConnection")),
              .copy_managed_display_spaces =
                  as_function<sky::CopyManagedDisplaySpacesFn>(sky::find("CGSCopyManagedDisplaySpaces")),
              .set_current_space =
                  as_function<sky::ManagedDisplaySetCurrentSpaceFn>(sky::find("CGSManagedDisplaySetCurrentSpace"))};
    if (found.default_connection == nullptr || found.copy_managed_display_spaces == nullptr ||
        found.set_current_space == nullptr) {
      TAVRIC_WARN(kTarget, "mac_nav: CGS Spaces symbols unavailable; Space switching is a no-op");
      return;
    }
    cgs_ = found;
  });
  return cgs_;
}

sky::CoreDockSendNotificationFn Private::core_dock_send() {
  std::call_once(dock_once_, [this] {
    dock_ = as_function<sky::CoreDockSendNotificationFn>(sky::find("CoreDockSendNotification"));
    if (dock_ == nullptr)
      TAVRIC_WARN(kTarget, "mac_nav: CoreDockSendNotification unavailable; Show Desktop is a no-op");
  });
  return dock_;
}

void Private::show_desktop() {
  sky::CoreDockSendNotificationFn send = core_dock_send();
  if (send == nullptr) return;
  send("com.apple.showdesktop.awake", nullptr);
  TAVRIC_INFO(kTarget, "mac_nav: show desktop");
}

void Private::switch_space(std::int32_t step) {
  const std::optional<Cgs>& fns = cgs();
  if (!fns) return;
  const sky::Connection connection = fns->default_connection();
  // The copy is released when it goes out of scope, on every path below.
  const std::optional<sky::DisplaySpaces> displays = fns->copy_managed_display_spaces(connection);
  if (!displays) {
    TAVRIC_WARN(kTarget, "mac_nav: CGSCopyManagedDisplaySpaces returned null");
    return;
  }
  if (displays->empty()) {
    TAVRIC_WARN(kTarget, "mac_nav: no managed displays");
    return;
  }
  const sky::ManagedDisplay& first = displays->front();
  const std::optional<std::int64_t> current = dict_id64(first.current_space ? &*first.current_space : nullptr);
  std::vector<std::int64_t> ids;
  for (const sky::SpaceDict& space : first.spaces) {
    if (const std::optional<std::int64_t> id = dict_id64(&space)) ids.push_back(*id);
  }
  log_snapshot(displays->size(), first.display_identifier.has_value(), ids, current);
  if (!first.display_identifier || !current) return;
  std::optional<std::int32_t> position;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == *current) {
      position = static_cast<std::int32_t>(i);
      break;
    }
  }
  if (!position) {
    TAVRIC_WARN(kTarget, "mac_nav: current space not in list", {"current_id", *current});
    return;
  }
  // Widened so that a list of any length cannot overflow the step.
  const std::int64_t target = static_cast<std::int64_t>(*position) + step;
  if (target < 0 || target >= static_cast<std::int64_t>(ids.size())) {
    TAVRIC_INFO(kTarget, "mac_nav: no adjacent space", {"delta", step}, {"target", *position});
    return;
  }
  const std::int64_t id = ids[static_cast<std::size_t>(target)];
  fns->set_current_space(connection, *first.display_identifier, id);
  TAVRIC_INFO(kTarget, "mac_nav: switch space", {"delta", step}, {"idx", id});
}

std::optional<std::int64_t> dict_id64(const sky::SpaceDict* dict) {
  if (dict == nullptr) return std::nullopt;
  if (std::optional<std::int64_t> id = int64_at(*dict, "id64")) return id;
  return int64_at(*dict, "ManagedSpaceID");
}

void show_desktop() { Private::process().show_desktop(); }
void switch_space(std::int32_t step) { Private::process().switch_space(step); }

}  // namespace priv

void mission_control() {
  auto started = platform::mac::tools::start_tool(platform::mac::tools::Tool::open, {"-a", "Mission Control"});
  if (!started) {
    TAVRIC_WARN(kTarget, "mac_nav: failed to open Mission Control", {"error", started.error()});
    return;
  }
  TAVRIC_INFO(kTarget, "mac_nav: mission control");
}

void run(priv::Private& lookups, std::string_view cmd) {
  if (cmd == "mission_control") {
    mission_control();
  } else if (cmd == "show_desktop") {
    lookups.show_desktop();
  } else if (cmd == "space_left") {
    lookups.switch_space(-1);
  } else if (cmd == "space_right") {
    lookups.switch_space(+1);
  } else {
    TAVRIC_DEBUG(kTarget, "mac_nav: unknown host command", {"cmd", cmd});
  }
}

void run(std::string_view cmd) { run(priv::Private::process(), cmd); }

}  // namespace tavric_host::mac_nav
