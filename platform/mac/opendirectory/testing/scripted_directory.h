// A directory for tests: a fixed account with a configured password, a count
// of checks, and an optional gate that holds a check until the test opens it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "platform/mac/opendirectory/directory.h"

namespace platform::mac::opendirectory::testing {

class ScriptedDirectory final : public Directory {
 public:
  ScriptedDirectory(std::string user, std::string full_name, std::string password)
      : user_(std::move(user)), full_(std::move(full_name)), password_(std::move(password)) {}

  std::string user_name() override { return user_; }
  std::string full_user_name() override { return full_; }
  bool verify_password(std::string_view user, std::string_view password) override;
  // The account's shadow password field decides its state; without one set
  // the state is unknown, as for a host that is not root.
  PasswordState password_state(std::string_view user) override;
  void set_shadow_hash(std::string hash) { shadow_hash_ = std::move(hash); }

  int checks() const { return checks_.load(); }
  // While closed, verify_password waits (after counting itself) until opened.
  void close_gate();
  void open_gate();
  // Blocks until `n` checks have started.
  void wait_for_checks(int n);

 private:
  std::string user_, full_, password_;
  std::optional<std::string> shadow_hash_;
  std::atomic<int> checks_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace platform::mac::opendirectory::testing
