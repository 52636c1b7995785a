// Reading the `[connect]` section from a TOML document table, and the typed
// look-ups the reader is made of. Kept apart from connect.h so that only the
// readers pull in the TOML library.
//
//   auto doc = toml::parse(text);
//   ConnectConfig c;
//   if (auto ok = apply_toml(c, doc, "node.toml"); !ok) ...   // "node.toml [connect]: unknown key x"
//
// Only the keys present change the section; targets are inserted or
// replaced by name, other targets stay.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "velid/config/connect/connect.h"

namespace velid::config::connect {

Result<void> apply_toml(ConnectConfig& config, const toml::table& doc, std::string_view label);

// A text trimmed at both ends; blank counts as unset.
Result<std::optional<std::string>> toml_string(const toml::table& t, std::string_view context, std::string_view key);
// Every element trimmed; empty elements stay.
Result<std::optional<std::vector<std::string>>> toml_string_list(const toml::table& t, std::string_view context,
                                                                 std::string_view key);
Result<std::optional<std::uint64_t>> toml_u64(const toml::table& t, std::string_view context, std::string_view key);
Result<const toml::table*> toml_section(const toml::table& t, std::string_view context, std::string_view key);
Result<void> reject_unknown(const toml::table& t, std::string_view context, std::span<const std::string_view> known);
Result<std::uint32_t> to_u32(std::uint64_t value, std::string_view context, std::string_view name);
Result<Selector> parse_selector(std::string_view context, std::string_view text);
Result<std::vector<CandidateSource>> parse_sources(std::string_view context, const std::vector<std::string>& items);
Result<PublishedTrust> parse_trust(std::string_view context, std::string_view text);
Result<void> apply_retry_toml(RetryConfig& retry, const toml::table& t, std::string_view context);
Result<void> apply_breaker_toml(BreakerConfig& breaker, const toml::table& t, std::string_view context);

}  // namespace velid::config::connect
