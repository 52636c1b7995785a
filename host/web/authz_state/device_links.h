// The owner's saved device link as the authorisation state and the connect
// service see it: whether one is saved (a read error is told apart from
// none), and saving one for a just-approved account.
//
//   auto saved = links.saved();          // expected<optional<DeviceLink>, text>
//   links.save(identity, now);           // after the owner chose to link this device
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "host/web/authz/identity_table.h"
#include "tavric-saas-rpc/device_link.h"

namespace tavric_host::authz_state {

class DeviceLinks {
 public:
  virtual ~DeviceLinks() = default;
  virtual std::expected<std::optional<tavric_saas_rpc::device_link::DeviceLink>, std::string> saved() = 0;
  virtual std::expected<void, std::string> save(const authz::VerifiedIdentity& identity, std::uint64_t now_unix) = 0;
};

}  // namespace tavric_host::authz_state
