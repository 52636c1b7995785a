/*
 * Publishes the section in force as an immutable snapshot behind a shared pointer, so a reader
 * holds the lock only to copy the pointer and keeps its snapshot across later swaps.
 */
#include "velid/config/connect/live.h"

#include <mutex>

namespace velid::config::connect {

LiveConnect::LiveConnect(ConnectConfig section, std::optional<std::string> endpoint_addr, bool admission_configured)
    : endpoint_addr_(std::move(endpoint_addr)),
      base_(std::make_shared<const ConnectConfig>(std::move(section))),
      admission_configured_(admission_configured),
      current_(base_) {}

std::shared_ptr<LiveConnect> LiveConnect::fixed(ConnectConfig section) {
  return std::make_shared<LiveConnect>(std::move(section), std::nullopt, false);
}

std::shared_ptr<const ConnectConfig> LiveConnect::current() const {
  std::shared_lock lk(mu_);
  return current_;
}

Result<ConnectConfig> LiveConnect::with_override(const nlohmann::json& override_value) const {
  return base_->with_override(override_value, endpoint_addr_, admission_configured_);
}

void LiveConnect::store(ConnectConfig section) {
  // Built before locking. After the swap it holds the old section, released only after the lock,
  // which is destroyed first.
  auto next = std::make_shared<const ConnectConfig>(std::move(section));
  std::unique_lock lk(mu_);
  current_.swap(next);
}

}  // namespace velid::config::connect
