/*
 * Looks a launch agent's status up in two places in turn: an in-process map that tests fill, then
 * a JSON file under the test root. A path that neither source knows reads as not registered.
 * Asking for the settings only raises a counter kept beside the map. One mutex guards both, and
 * the testing functions fill, read and clear them.
 */
#include "platform/mac/servicemanagement/servicemanagement.h"

#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/mac/tools/tools.h"

namespace platform::mac::servicemanagement {

namespace {

struct Model {
  std::mutex mu;
  std::map<std::string, AppServiceStatus, std::less<>> statuses;
  std::uint64_t opened = 0;
};

Model& model() {
  static Model m;
  return m;
}

// The status the test root's login-items file gives `plist_path`, read at
// every ask so the test may change it while the program runs.
std::optional<AppServiceStatus> status_under_test_root(std::string_view plist_path) {
  const auto root = tools::environment_root();
  if (!root) return std::nullopt;
  std::ifstream in(*root / "login-items.json");
  if (!in) return std::nullopt;
  // With exceptions off, malformed text parses to a discarded value, which is no object, so a
  // broken file counts as no answer.
  const auto doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find(std::string(plist_path));
  if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
  const auto number = it->get<int>();
  // Checked before the cast: 2 becomes requires_approval, while 4 or -1 gives nothing and the
  // caller falls back to not_registered.
  if (number < 0 || number > static_cast<int>(AppServiceStatus::not_found)) return std::nullopt;
  return static_cast<AppServiceStatus>(number);
}

}  // namespace

std::string_view status_name(AppServiceStatus status) {
  switch (status) {
    case AppServiceStatus::not_registered: return "not registered";
    case AppServiceStatus::enabled: return "enabled";
    case AppServiceStatus::requires_approval: return "requires approval";
    case AppServiceStatus::not_found: return "not found";
  }
  return "unknown";
}

AppServiceStatus status_for_legacy_url(std::string_view plist_path) {
  {
    // The lock ends with this block, so no caller waits on another's file read.
    Model& m = model();
    std::lock_guard lock(m.mu);
    auto it = m.statuses.find(plist_path);
    if (it != m.statuses.end()) return it->second;
  }
  return status_under_test_root(plist_path).value_or(AppServiceStatus::not_registered);
}

void open_system_settings_login_items() {
  Model& m = model();
  std::lock_guard lock(m.mu);
  ++m.opened;
}

namespace testing {

void reset() {
  Model& m = model();
  std::lock_guard lock(m.mu);
  m.statuses.clear();
  m.opened = 0;
}

void set_status(std::string_view plist_path, AppServiceStatus status) {
  Model& m = model();
  std::lock_guard lock(m.mu);
  m.statuses.insert_or_assign(std::string(plist_path), status);
}

std::uint64_t settings_opened() {
  Model& m = model();
  std::lock_guard lock(m.mu);
  return m.opened;
}

}  // namespace testing

}  // namespace platform::mac::servicemanagement
