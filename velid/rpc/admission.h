// The caller admission record a foreign route produces, and the runtime
// roles the framework itself writes into "velid.role": "velid.internal" for
// a caller admitted natively over an authenticated transport,
// "velid.external" for one admitted through a foreign route.
//
//   admission::set_runtime_role(attrs, "velid.external");   // admin,velid.external
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velid::rpc::admission {

using Attributes = std::map<std::string, std::string>;

inline constexpr std::string_view kInternal = "velid.internal";
inline constexpr std::string_view kExternal = "velid.external";

struct Granted {
  std::vector<std::string> roles;
  Attributes attributes;
};

struct CallerAdmission {
  std::optional<Granted> granted;
  bool external = false;

  // The granted attributes and roles, with the runtime role "velid.external".
  Attributes foreign_attributes() const;
};

// "velid.role" keeps no runtime role but `role`; removed when nothing remains.
void set_runtime_role(Attributes& attributes, std::optional<std::string_view> role);

}  // namespace velid::rpc::admission
