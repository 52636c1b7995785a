// The device link kept in the host's state folder ("device-link.json"),
// signed with this process's node key: what the authorisation state offers
// the owner to write and what the connect service hands back to the edge.
// Each call reads or writes the file again, so instances share it.
//
//   auto links = std::make_shared<StateDirDeviceLinks>();
//   AuthzState::create({..., .links = links});
#pragma once

#include "host/web/authz_state/device_links.h"

namespace tavric_host::authz_state {

class StateDirDeviceLinks final : public DeviceLinks {
 public:
  // None saved, the saved one, or why it cannot be read (then the owner is
  // offered nothing).
  std::expected<std::optional<tavric_saas_rpc::device_link::DeviceLink>, std::string> saved() override;
  // Signs and saves the link for the verified account, bound to the node key
  // its sign-in named; a link already saved for another account stays.
  std::expected<void, std::string> save(const authz::VerifiedIdentity& identity, std::uint64_t now_unix) override;
};

}  // namespace tavric_host::authz_state
