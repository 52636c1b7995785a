// How the host describes one OData service to the engine besides its sets:
// where the service lives, its default text collation, its cost and time
// limits, the request-context values it accepts, where caller records come
// from, and a few protocol limits. Every field is public; the host sets them
// between `ServiceConfig::make` and building the engine, and never after.
//
//   ServiceConfig config = ServiceConfig::make("tavric/");  // root "tavric"
//   config.page_size = 32;
//   config.refuse_unbounded = false;
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/shared_str.h"
#include "velid-webdata/ir/types.h"

namespace velid_webdata_catalog::config {

using velid_webdata_ir::shared_str::SharedStr;

// Where the caller's user record is read from.
struct UserSource {
  std::string set;                    // the entity set holding user records
  std::string subject;                // the property holding the caller's subject
  std::optional<std::string> issuer;  // the property holding the caller's issuer
  bool required = false;              // a caller without a record is refused
};

// A filter over an authorising set that admits a context value.
struct Authorise {
  std::string set;
  std::string filter;
};

struct ContextValue {
  SharedStr name;
  velid_webdata_ir::types::ScalarType type;
  std::optional<Authorise> authorise;
  bool required = false;  // a request without it is refused
};

struct RequestContext {
  std::vector<ContextValue> values;
  // The first value declared under exactly that name.
  const ContextValue* value(std::string_view name) const;
  bool empty() const { return values.empty(); }
};

struct ServiceConfig {
  std::string root;
  velid_webdata_ir::collation::Collation collation = velid_webdata_ir::collation::Collation::codepoint();
  velid_webdata_ir::exec::CostLimits limits;
  std::map<std::string, std::string> type_names;  // entity set to type name
  RequestContext context;
  std::optional<UserSource> user_source;
  std::optional<std::uint64_t> page_size = 1000;
  std::uint32_t max_orderby_items = 128;
  std::uint16_t max_lambda_depth = 4;
  bool select_keys = true;
  bool short_control_names = false;
  bool refuse_unbounded = true;
  std::uint32_t emit_limit = 8192;
  std::uint64_t size_limit = 67108864;

  // `root` without its trailing "/" characters; every other field at its default.
  static ServiceConfig make(std::string_view root);
};

}  // namespace velid_webdata_catalog::config
