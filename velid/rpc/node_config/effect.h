// What a stored record gives when laid over the node's local settings
// (`Effect`), the source texts settings are described with, and the small
// helpers the view, the report and the override log share.
//
//   Effect e = handle.effect(record.get());
//   for (const auto& name : e.ignored) warn(name);   // locked, or no longer valid
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial/baseline/value.h"
#include "velid/config/connect/connect.h"
#include "velid/config/expose/expose.h"
#include "velid/rpc/identity.h"
#include "velid/rpc/node_config/messages.h"
#include "velid/rpc/node_config/record.h"

namespace velid::rpc::node_config {

// Where a local value came from.
enum class ConfigSource : std::uint8_t { default_value, file, env, code };
std::string_view source_text(ConfigSource source);
// Setting name ("connect.retry", "identity.clock_leeway_secs") -> its source.
using ValueSources = std::map<std::string, ConfigSource>;

inline constexpr std::string_view kOverrideSource = "override";

struct Effect {
  std::optional<IdentityOverride> identity_override;
  identity::IdentitySettings identity;
  config::connect::ConnectConfig connect;
  std::string name;
  std::vector<std::string> tags;
  std::map<std::string, AttrValue> attributes;
  std::vector<std::string> ignored;
  config::expose::ExposeConfig expose;
  std::optional<std::vector<std::string>> reserved;
  std::optional<std::string> connect_override;  // canonical JSON object text
  std::optional<std::string> routes_override;   // canonical JSON object text
};

NodeConfigOutstanding outstanding(std::string part, std::string state, std::string detail);

// A value for log lines: "?" for none or an unknown case, texts unquoted,
// floats in shortest form without exponent.
std::string shown(const std::optional<serial::baseline::Value>& value);

// Same case and equal payload (floats numerically, texts by bytes).
bool same_value(const std::optional<serial::baseline::Value>& a, const std::optional<serial::baseline::Value>& b);

serial::baseline::Value int_value(std::int64_t v);
// An unsigned number limited to the largest signed one.
serial::baseline::Value capped_value(std::uint64_t v);
serial::baseline::Value bool_value(bool v);
serial::baseline::Value text_value(std::string v);
serial::baseline::Value attr_value(const AttrValue& v);

}  // namespace velid::rpc::node_config
