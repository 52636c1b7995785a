// The [connect] override path, fed arbitrary bytes as JSON: every value
// gives a section or an error with a message, and an accepted section's
// views read back to the same section.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "velid/config/connect/connect.h"

namespace {
constexpr const char* kKeys[] = {"selector", "sources",          "registry",    "endpoint_addrs", "trust_published",
                                 "failover", "warm_connections", "deadline_ms", "rank",           "retry",
                                 "breaker",  "targets"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  velid::config::connect::ConnectConfig c;
  auto ok = c.apply_json(value, "NodeConfig");
  if (!ok) {
    const auto* ia = ok.error().get<velid::error::InvalidArgument>();
    if (!ia || ia->text.empty()) std::abort();
    return 0;
  }
  nlohmann::json views = nlohmann::json::object();
  for (const char* k : kKeys) {
    auto v = c.field_json(k);
    if (!v.is_null()) views[k] = std::move(v);
  }
  velid::config::connect::ConnectConfig again;
  if (!again.apply_json(views, "NodeConfig")) std::abort();
  for (const char* k : kKeys) {
    if (again.field_json(k) != c.field_json(k)) std::abort();
  }
  (void)c.validate(std::nullopt);
  (void)c.with_override(value, std::nullopt, false);
  return 0;
}
