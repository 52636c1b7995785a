// The four payload types of the edge's desktop service "TavricDesktop",
// which the host calls: `first_launch` until the host has a friendly name,
// `startup` on every registration cycle. Fields in declared (contract) order;
// on the wire they travel in the payload rules' wire order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tavric-saas-rpc/payload.h"

namespace tavric_saas_rpc {

struct FirstLaunchReq : payload::Payload<FirstLaunchReq, "tavricdesktop", "FirstLaunchReq", 20> {
  std::string version;
  std::string platform;

  static constexpr auto fields() {
    return std::make_tuple(payload::field("version", &FirstLaunchReq::version),
                           payload::field("platform", &FirstLaunchReq::platform));
  }
  bool operator==(const FirstLaunchReq&) const = default;
};

struct FirstLaunchResp : payload::Payload<FirstLaunchResp, "tavricdesktop", "FirstLaunchResp", 21> {
  std::string friendly_name;
  std::string access_domain;

  static constexpr auto fields() {
    return std::make_tuple(payload::field("friendly_name", &FirstLaunchResp::friendly_name),
                           payload::field("access_domain", &FirstLaunchResp::access_domain));
  }
  bool operator==(const FirstLaunchResp&) const = default;
};

struct StartupReq : payload::Payload<StartupReq, "tavricdesktop", "StartupReq", 22> {
  std::string version;
  std::string os;

  static constexpr auto fields() {
    return std::make_tuple(payload::field("version", &StartupReq::version), payload::field("os", &StartupReq::os));
  }
  bool operator==(const StartupReq&) const = default;
};

struct StartupResp : payload::Payload<StartupResp, "tavricdesktop", "StartupResp", 23> {
  std::vector<std::uint8_t> edge_docs_ns_id;
  std::string access_domain;

  static constexpr auto fields() {
    return std::make_tuple(payload::field("edge_docs_ns_id", &StartupResp::edge_docs_ns_id),
                           payload::field("access_domain", &StartupResp::access_domain));
  }
  bool operator==(const StartupResp&) const = default;
};
}  // namespace tavric_saas_rpc
