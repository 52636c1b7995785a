/*
 * Checks the configured lock list against the fixed set of overridable sections by exact string
 * comparison, stopping at the first entry that does not match and quoting it in the error; an
 * empty list passes.
 */
#include "velid/rpc/remote_config.h"

#include <fmt/format.h>

#include <algorithm>

#include "velid/rpc/dynamic.h"

namespace velid::rpc::remote_config {

std::optional<error::Error> validate_locks(const std::vector<std::string>& locks) {
  for (const auto& entry : locks) {
    if (std::find(kOverridableSections.begin(), kOverridableSections.end(), entry) != kOverridableSections.end()) {
      continue;
    }
    return error::Error(
        error::InvalidArgument{fmt::format("remote_config.lock: {} is not an overridable section (overridable: {})",
                                           dynamic::quoted(entry), fmt::join(kOverridableSections, ", "))});
  }
  return std::nullopt;
}

}  // namespace velid::rpc::remote_config
