/*
 * Looks up declared request-context values by name and builds a service configuration from its
 * root.
 */
#include "velid-webdata/catalog/config.h"

namespace velid_webdata_catalog::config {

const ContextValue* RequestContext::value(std::string_view name) const {
  for (const ContextValue& v : values) {
    if (v.name.view() == name) return &v;
  }
  return nullptr;
}

// Strips repeated slashes too: "a//" becomes "a", and "/" becomes empty.
ServiceConfig ServiceConfig::make(std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  ServiceConfig c;
  c.root = std::string(root);
  return c;
}

}  // namespace velid_webdata_catalog::config
