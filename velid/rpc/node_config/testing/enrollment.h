// An enrollment lookup for tests: every caller holds the same credential
// attributes. Only test executables include it; no node assembly does.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "velid/rpc/node_config/authorize.h"

namespace velid::rpc::node_config::testing {

class FixedLookup final : public EnrollmentLookup {
 public:
  explicit FixedLookup(std::optional<std::map<std::string, std::string>> attrs) : attrs_(std::move(attrs)) {}
  // Grants the roles text as the credential's "velid.role".
  static std::shared_ptr<const FixedLookup> roles(std::string roles) {
    return std::make_shared<const FixedLookup>(std::map<std::string, std::string>{{"velid.role", std::move(roles)}});
  }
  std::optional<std::map<std::string, std::string>> credential_attributes(std::string_view /*caller*/) const override {
    return attrs_;
  }

 private:
  std::optional<std::map<std::string, std::string>> attrs_;
};

}  // namespace velid::rpc::node_config::testing
