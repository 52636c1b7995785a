// The rules every section override obeys, whether a caller proposes it or a
// stored record brings it back: only four sections can be overridden, each
// only in its own keys, and every free text has a byte limit and no control
// characters. All three operations are pure.
//
//   auto parsed = parse_section("connect", R"({"rank":"latency"})");   // Connect{...}
//   parse_section("expose", "{}");   // 7 "[expose] is not overridable"
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velid/error/error.h"
#include "velid/rpc/node_config/record.h"
#include "velid/rpc/remote_config.h"

namespace velid::rpc::node_config {

// The overridable sections, in the order messages list them.
inline constexpr auto kOverridableSections = remote_config::kOverridableSections;

// The keys a "connect" override may set, in the order settings are listed.
inline constexpr std::array<std::string_view, 10> kConnectKeys = {
    "selector", "sources",     "endpoint_addrs", "failover", "warm_connections",
    "rank",     "deadline_ms", "retry",          "breaker",  "targets"};

struct Connect {
  std::string json;  // the section's object, canonical JSON
  bool operator==(const Connect&) const = default;
};
struct Routes {
  std::string json;
  bool operator==(const Routes&) const = default;
};
struct Reserved {
  std::vector<std::string> labels;  // lower-cased, in the order given
  bool operator==(const Reserved&) const = default;
};

using Parsed = std::variant<IdentityOverride, Connect, Routes, Reserved>;

// Nothing, or 3 "{label} is empty" / "{label} is longer than {max} bytes" /
// "{label} contains a control character" (U+0000..U+001F, U+007F..U+009F).
std::expected<void, error::Error> check_text(std::string_view label, std::string_view text, std::size_t max_bytes,
                                             bool allow_empty);

// The "reserved" labels of an "expose.origin_push" section's JSON text.
std::expected<std::vector<std::string>, error::Error> parse_reserved(std::string_view settings_json);

// One section's JSON text read under its section's rules.
std::expected<Parsed, error::Error> parse_section(std::string_view section, std::string_view settings_json);

}  // namespace velid::rpc::node_config
