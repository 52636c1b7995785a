#include "platform/mac/opendirectory/testing/scripted_directory.h"

namespace platform::mac::opendirectory::testing {

bool ScriptedDirectory::verify_password(std::string_view user, std::string_view password) {
  {
    std::unique_lock lock(mu_);
    checks_.fetch_add(1);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !closed_; });
  }
  return !user_.empty() && user == user_ && password == password_;
}

PasswordState ScriptedDirectory::password_state(std::string_view user) {
  if (!shadow_hash_ || user.empty() || user != user_) return PasswordState::unknown;
  return password_state_of_hash(*shadow_hash_);
}

void ScriptedDirectory::close_gate() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

void ScriptedDirectory::open_gate() {
  std::lock_guard lock(mu_);
  closed_ = false;
  cv_.notify_all();
}

void ScriptedDirectory::wait_for_checks(int n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return checks_.load() >= n; });
}

}  // namespace platform::mac::opendirectory::testing
