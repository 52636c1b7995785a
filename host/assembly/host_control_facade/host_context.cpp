/*
 * Clones the context for an acceptance: custody is taken from the roots book before anything is
 * copied, so a refusal returns its error without a clone, and `*this` keeps its own handle.
 */
#include "host/assembly/host_control_facade/host_context.h"

#include <utility>

namespace tavric_host::host_control_facade {

std::expected<HostContext, std::string> HostContext::accepted() const {
  if (!roots) return std::unexpected(std::string("production root seat is not composed"));
  auto custody = roots->accept();
  if (!custody) return std::unexpected(std::move(custody.error()));
  HostContext clone = *this;
  clone.roots = std::move(*custody);
  return clone;
}

}  // namespace tavric_host::host_control_facade
