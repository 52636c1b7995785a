// The `[connect]` section: where a node's RPC clients find the servers of
// each service (candidate sources, endpoint addresses, registry), how peers
// are selected and ranked, and the call policy (retries, back-off, breaker,
// deadline, failover). The TOML reader is in toml_read.h; the JSON override
// path reaches the same reader through `apply_json`.
//
//   ConnectConfig c;
//   auto ok = apply_toml(c, doc, "node.toml");   // "[connect]" of a document table
//   auto r = c.resolve("svc.x", std::nullopt);   // the best target, resolved
//   c.field_json("retry");                        // {"max_attempts":2} as the config service shows it
//
// Every failure is an invalid-argument error whose text starts with the
// place of the setting ("node.toml [connect].retry: ..."). A failed read
// leaves the section partly changed: read into a copy.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "velid/error/error.h"
#include "velid/select/select.h"

namespace velid::config::connect {

using error::Error;
using Millis = std::chrono::milliseconds;
using select::Selector;
using PublishedTrust = select::Trust;

template <typename T>
using Result = std::expected<T, Error>;

enum class CandidateSource : std::uint8_t { Static, Registry, Registered };
enum class RankBy : std::uint8_t { Locality, Observed, Load };
enum class Failover : std::uint8_t { Any, SameNode, None };

std::string_view to_text(CandidateSource s);
std::string_view to_text(RankBy r);
std::string_view to_text(Failover f);
std::string_view to_text(PublishedTrust t);

// Who knows the current holder of a resource lease.
struct HolderVia {
  enum class Kind : std::uint8_t { Grantor, Coordination };
  Kind kind = Kind::Grantor;
  std::string target;                    // grantor
  std::array<std::uint8_t, 32> group{};  // coordination
  std::string ns;                        // coordination

  static Result<HolderVia> parse(std::string_view text);
  std::string as_string() const;
  friend bool operator==(const HolderVia&, const HolderVia&) = default;
};

// The registry document: a namespace id or a documents ticket.
struct RegistryRef {
  enum class Kind : std::uint8_t { Namespace, Ticket };
  Kind kind = Kind::Namespace;
  std::array<std::uint8_t, 32> ns{};
  std::string ticket;

  static Result<RegistryRef> parse(std::string_view text);
  static Error not_on_node(const std::array<std::uint8_t, 32>& ns);
};

struct RetryConfig {
  std::optional<std::uint32_t> max_attempts;
  std::optional<Millis> attempt_timeout;
  std::optional<Millis> backoff;
  std::optional<Millis> max_backoff;
  bool any() const { return max_attempts || attempt_timeout || backoff || max_backoff; }
  friend bool operator==(const RetryConfig&, const RetryConfig&) = default;
};

struct BreakerConfig {
  std::optional<std::uint32_t> after_failures;
  std::optional<Millis> open_for;
  bool any() const { return after_failures || open_for; }
  friend bool operator==(const BreakerConfig&, const BreakerConfig&) = default;
};

struct TargetConfig {
  std::vector<std::string> services;
  std::optional<Selector> selector;
  bool selector_replaces = false;
  std::optional<std::vector<CandidateSource>> sources;
  std::optional<std::vector<std::string>> endpoint_addrs;
  std::optional<Failover> failover;
  std::optional<std::uint32_t> warm_connections;
  std::optional<std::vector<RankBy>> rank;
  std::optional<Millis> deadline;
  RetryConfig retry;
  BreakerConfig breaker;
  std::optional<HolderVia> holder_via;
  std::optional<std::vector<std::string>> holder_seeds;
  friend bool operator==(const TargetConfig&, const TargetConfig&) = default;
};

// What the call loop reads of a target's settings, defaulted.
struct CallPolicy {
  std::chrono::nanoseconds backoff = std::chrono::milliseconds(100);
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(5);
  std::optional<std::chrono::nanoseconds> attempt_timeout;
  std::optional<std::chrono::nanoseconds> deadline;
  std::uint32_t breaker_after_failures = 0;  // 0: breaker off
  std::optional<std::chrono::nanoseconds> breaker_open_for;
  std::uint32_t max_attempts = 3;
  Failover failover = Failover::Any;
  friend bool operator==(const CallPolicy&, const CallPolicy&) = default;
};

struct ResolvedTarget {
  Selector selector;
  std::vector<CandidateSource> sources;
  std::vector<std::string> endpoint_addrs;
  std::vector<RankBy> rank;
  std::vector<std::string> holder_seeds;
  std::optional<std::string> name;
  std::optional<std::string> registry;
  std::optional<HolderVia> holder_via;
  CallPolicy policy;
  std::uint32_t warm_connections = 0;
  PublishedTrust trust_published = PublishedTrust::Admitted;
};

struct ConnectConfig {
  std::vector<std::string> endpoint_addrs;
  std::optional<Selector> selector;
  std::optional<std::vector<CandidateSource>> sources;
  std::optional<std::string> registry;
  std::optional<std::vector<RankBy>> rank;
  RetryConfig retry;
  BreakerConfig breaker;
  std::optional<Millis> deadline;
  std::map<std::string, TargetConfig> targets;
  std::uint32_t warm_connections = 0;
  PublishedTrust trust_published = PublishedTrust::Admitted;
  Failover failover = Failover::Any;

  // The same read as `apply_toml`, from a JSON object of the section's keys.
  Result<void> apply_json(const nlohmann::json& value, std::string_view label);
  // The JSON view of one top-level key; null for any other key.
  nlohmann::json field_json(std::string_view key) const;

  ResolvedTarget resolve(std::string_view service, const std::optional<std::string>& endpoint_addr) const;
  ResolvedTarget resolve_with(const TargetConfig* target, const std::string* name,
                              const std::optional<std::string>& endpoint_addr) const;
  CallPolicy policy_with(const TargetConfig& target, bool pinned) const;
  CallPolicy pinned_policy(std::string_view service) const;
  Result<void> validate(const std::optional<std::string>& endpoint_addr) const;
  Result<void> validate_trust(bool admission_configured) const;
  // A new section: this one with a JSON override of the node-configuration service.
  Result<ConnectConfig> with_override(const nlohmann::json& override_value,
                                      const std::optional<std::string>& endpoint_addr, bool admission_configured) const;
  // The target `resolve` picks for a service, with its name; none when none matches.
  std::optional<std::pair<const std::string*, const TargetConfig*>> best_target(std::string_view service) const;
  // Field by field; selectors by their terms.
  friend bool operator==(const ConnectConfig&, const ConnectConfig&) = default;
};

nlohmann::json retry_json(const RetryConfig& r);
nlohmann::json breaker_json(const BreakerConfig& b);
Result<Failover> parse_failover(std::string_view context, std::string_view text);
// The text in double quotes, with quotes, backslashes and control characters
// escaped, as configuration messages show a value.
std::string quote_text(std::string_view s);

}  // namespace velid::config::connect
