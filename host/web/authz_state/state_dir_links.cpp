/*
 * Passes device link reads and writes on to velid_id, keeping just the message text when either
 * call fails.
 */
#include "host/web/authz_state/state_dir_links.h"

#include <utility>

#include "host/platform/velid_id/velid_id.h"

namespace tavric_host::authz_state {

std::expected<std::optional<tavric_saas_rpc::device_link::DeviceLink>, std::string> StateDirDeviceLinks::saved() {
  auto link = velid_id::device_link();
  if (!link) return std::unexpected(std::move(link.error().message));
  // Moves the optional out whole, so an absent link stays an empty value and does not become an
  // error.
  return std::move(*link);
}

std::expected<void, std::string> StateDirDeviceLinks::save(const authz::VerifiedIdentity& identity,
                                                           std::uint64_t now_unix) {
  // All four fields are copied from the verified identity, with host_node_id becoming the bound
  // key; nothing here checks them again.
  auto saved = velid_id::save_device_link(velid_id::LinkedAccount{.bound_node_key = identity.host_node_id,
                                                                  .issuer = identity.issuer,
                                                                  .subject = identity.subject,
                                                                  .email = identity.email},
                                          now_unix);
  if (!saved) return std::unexpected(std::move(saved.error().message));
  return {};
}

}  // namespace tavric_host::authz_state
