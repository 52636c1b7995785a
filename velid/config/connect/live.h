// The `[connect]` section in force, swappable at run time. Every call path
// reads `current`; the node-configuration service checks an override with
// `with_override` (always from the node's own section, so overrides never
// pile onto one another) and makes it current with `store`.
//
//   LiveConnect live(section, std::nullopt, false);
//   auto next = live.with_override(json{{"failover", "none"}});
//   if (next) live.store(std::move(*next));
//   live.current()->pinned_policy("svc.A");
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "velid/config/connect/connect.h"

namespace velid::config::connect {

class LiveConnect {
 public:
  LiveConnect(ConnectConfig section, std::optional<std::string> endpoint_addr, bool admission_configured);
  // No endpoint address, no admission.
  static std::shared_ptr<LiveConnect> fixed(ConnectConfig section);

  std::shared_ptr<const ConnectConfig> current() const;
  const std::shared_ptr<const ConnectConfig>& base() const { return base_; }
  const std::optional<std::string>& endpoint_addr() const { return endpoint_addr_; }
  bool admission_configured() const { return admission_configured_; }

  Result<ConnectConfig> with_override(const nlohmann::json& override_value) const;
  void store(ConnectConfig section);

 private:
  std::optional<std::string> endpoint_addr_;
  std::shared_ptr<const ConnectConfig> base_;
  bool admission_configured_ = false;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const ConnectConfig> current_;
};

}  // namespace velid::config::connect
