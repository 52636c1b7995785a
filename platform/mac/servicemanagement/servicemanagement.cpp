#include "platform/mac/servicemanagement/servicemanagement.h"

#include <map>
#include <mutex>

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
  Model& m = model();
  std::lock_guard lock(m.mu);
  auto it = m.statuses.find(plist_path);
  return it == m.statuses.end() ? AppServiceStatus::not_registered : it->second;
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
