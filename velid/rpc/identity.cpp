/*
 * Validates identity settings, publishes them to concurrent readers and settles calls that ask to
 * act for another principal. `validate` checks the plain limits first, then sends each issuer
 * through `check_issuer` and `check_roles`, and the first failure's text travels back up
 * unchanged. `store` publishes whatever it is given, so validation has to come before it.
 * `resolve` works on the one policy snapshot it is handed and answers with nothing or a refusal;
 * the role helpers it uses read the same comma-separated form that `attributes` writes.
 */
#include "velid/rpc/identity.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>

#include "platform/log/log.h"
#include "velid/rpc/dynamic.h"

namespace velid::rpc::identity {

namespace {

constexpr std::uint64_t kMaxEdgeLifetime = 300;
constexpr std::uint64_t kMaxLeeway = 300;
constexpr std::uint64_t kMinKeyAge = 60;
constexpr std::uint64_t kMaxKeyAge = 2'592'000;
constexpr std::size_t kMaxIssuers = 32;
constexpr std::size_t kMaxAudiences = 16;
constexpr std::size_t kMaxRoleMap = 256;
constexpr std::uint64_t kMaxTokenLifetime = 86'400;

bool has_control(std::string_view v) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The cast matters where char is signed: bytes from 0x80 up would turn negative and count as
    // below 0x20, so all non-ASCII text would be refused.
    const auto b = static_cast<unsigned char>(v[i]);
    if (b < 0x20 || b == 0x7f) return true;
    // U+0080..U+009F: C2 80..C2 9F in UTF-8.
    if (b == 0xc2 && i + 1 < v.size()) {
      // U+0085 (C2 85) is refused, while the no-break space (C2 A0) passes.
      const auto n = static_cast<unsigned char>(v[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

// Strips ASCII whitespace only. The result is a view into the caller's text and must not outlive
// it.
std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool is_node_id(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

bool starts_with_velid(std::string_view s) {
  constexpr std::string_view kPrefix = "velid.";
  if (s.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != kPrefix[i]) return false;
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Having neither a claim nor a map is valid, and so is a claim without a map; a map without a
// claim is refused. `label_of_map` is the finished label, while `label` builds one for another
// field of the same issuer.
std::optional<std::string> check_roles(const TrustedIssuer& is, const std::string& label_of_map,
                                       const std::function<std::string(std::string_view)>& label) {
  if (!is.roles_claim) {
    if (!is.role_map.empty()) return fmt::format("{} needs roles_claim", label_of_map);
    return std::nullopt;
  }
  if (auto bad = check_text(label("roles_claim"), *is.roles_claim, 128)) return bad;
  if (is.role_map.size() > kMaxRoleMap) return fmt::format("{}: at most {} entries", label_of_map, kMaxRoleMap);
  for (const auto& [key, value] : is.role_map) {
    if (auto bad = check_text(label("role_map key"), key, 256)) return bad;
    if (auto bad = check_text(label("role_map value"), value, 128)) return bad;
    // Roles travel as one comma-joined list that `split_roles` cuts and trims, so "a,b" would come
    // back as two roles and " a" as "a".
    if (trim(value) != value || value.find(',') != std::string::npos) {
      return fmt::format("{}: {} is not a role (no comma, no surrounding space)", label_of_map, dynamic::quoted(value));
    }
    // The prefix matches in either letter case, so "Velid.Admin" is refused too. `resolve` treats
    // "velid.gateway" as the right to forward identities, which a role map must not be able to
    // hand out.
    if (starts_with_velid(value)) {
      return fmt::format(
          "{}: {}: roles starting \"velid.\" are the framework's and are never granted by an identity provider",
          label_of_map, dynamic::quoted(value));
    }
  }
  return std::nullopt;
}

// `seen` is shared by all issuers of one `validate` run and gathers their names, compared exactly,
// letter case included.
std::optional<std::string> check_issuer(const TrustedIssuer& is, std::set<std::string>& seen) {
  // This label leaves the name out because it may still be empty, overlong or hold control
  // characters. Once it passes, later messages quote it to show which issuer failed.
  if (auto bad = check_text("identity.trusted_issuers.iss", is.iss, 256)) return bad;
  const std::string q = dynamic::quoted(is.iss);
  const auto label = [&q](std::string_view field) { return fmt::format("identity.trusted_issuers[{}].{}", q, field); };
  // With '|' allowed, issuer "a|b" with subject "c" and issuer "a" with subject "b|c" would both
  // become the principal "a|b|c".
  if (is.iss.find('|') != std::string::npos) {
    return fmt::format("{}: may not contain '|' (the principal is iss|sub)", label("iss"));
  }
  if (is_node_id(is.iss)) return fmt::format("{}: a node id is an edge issuer, not a trusted issuer", label("iss"));
  if (!seen.insert(is.iss).second) return fmt::format("{}: listed twice", label("iss"));
  const std::string aud = label("audiences");
  if (is.audiences.empty()) {
    return fmt::format("{} is required: an issuer without audiences would accept a token issued to anyone", aud);
  }
  if (is.audiences.size() > kMaxAudiences) return fmt::format("{}: at most {}", aud, kMaxAudiences);
  for (const std::string& a : is.audiences) {
    if (auto bad = check_text(aud, a, 256)) return bad;
  }
  if (auto bad = check_roles(is, label("role_map"), label)) return bad;
  if (is.max_token_lifetime_secs < 1 || is.max_token_lifetime_secs > kMaxTokenLifetime) {
    return fmt::format("{} must be in 1..={}", label("max_token_lifetime_secs"), kMaxTokenLifetime);
  }
  return std::nullopt;
}

// `reason` goes only to the debug log; the caller of the service sees `message`.
RpcStatus refuse(std::int32_t code, std::string message, std::string_view reason, std::string_view actor,
                 const StreamHeader& header) {
  TAVRIC_DEBUG("velid::rpc::identity", "on-behalf-of refused", {"actor", actor}, {"service", header.service},
               {"method", header.method}, {"reason", reason});
  return RpcStatus::error(code, std::move(message));
}

}  // namespace

std::optional<std::string> check_text(std::string_view label, std::string_view value, std::size_t limit) {
  if (value.empty()) return fmt::format("{} is empty", label);
  if (has_control(value)) return fmt::format("{} contains a control character", label);
  // The limit counts bytes, not characters, and is inclusive: at 128, sixty-four two-byte letters
  // pass and sixty-five do not.
  if (value.size() > limit) return fmt::format("{} is longer than {} bytes", label, limit);
  return std::nullopt;
}

std::optional<std::string> IdentitySettings::validate() const {
  if (edge_token_max_lifetime_secs < 1 || edge_token_max_lifetime_secs > kMaxEdgeLifetime) {
    return fmt::format("identity.edge_token_max_lifetime_secs must be in 1..={}", kMaxEdgeLifetime);
  }
  // Zero leeway is valid, so only the upper bound is checked.
  if (clock_leeway_secs > kMaxLeeway) return fmt::format("identity.clock_leeway_secs must be at most {}", kMaxLeeway);
  if (max_key_set_age_secs < kMinKeyAge || max_key_set_age_secs > kMaxKeyAge) {
    return fmt::format("identity.max_key_set_age_secs must be in {}..={}", kMinKeyAge, kMaxKeyAge);
  }
  if (trusted_issuers.size() > kMaxIssuers) {
    return fmt::format("identity.trusted_issuers: at most {} issuers", kMaxIssuers);
  }
  std::set<std::string> seen;
  for (const TrustedIssuer& is : trusted_issuers) {
    if (auto bad = check_issuer(is, seen)) return bad;
  }
  return std::nullopt;
}

Attributes ForwardedIdentity::attributes() const {
  Attributes out;
  // With no roles the key is left out altogether rather than set to an empty string.
  if (!roles.empty()) out[std::string(kRoleKey)] = fmt::format("{}", fmt::join(roles, ","));
  return out;
}

LiveIdentity::LiveIdentity()
    : current_(std::make_shared<const IdentitySettings>()),
      changes_(platform::runtime::watch::channel<std::uint64_t>(0)) {}

IdentitySettings LiveIdentity::load() const { return *current_.load(); }

void LiveIdentity::store(IdentitySettings settings) {
  // The old value stays alive for every reader holding a reference to it.
  current_.store(std::make_shared<const IdentitySettings>(std::move(settings)));
  // The version moves only after the settings are in place, so a waiter woken by it loads these
  // settings or later ones, not the previous ones. The first store sends 1, as the channel starts
  // at 0.
  changes_.first.send_replace(version_.fetch_add(1) + 1);
}

std::shared_ptr<const IdentitySettings> LiveIdentity::policy() const {
  // Loads once, so the flag tested and the settings returned belong to the same snapshot even when
  // `store` runs in between. A null result makes `resolve` refuse on-behalf-of calls.
  auto s = current_.load();
  return s->accept_on_behalf_of ? s : nullptr;
}

std::vector<std::string> split_roles(std::string_view roles) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // `<=` lets a trailing comma through: for "a," the second round starts at 2, takes an empty part
  // and drops it. Likewise " a, ,b" gives "a" and "b".
  while (start <= roles.size()) {
    const std::size_t comma = roles.find(',', start);
    const std::size_t end = comma == std::string_view::npos ? roles.size() : comma;
    const std::string_view part = trim(roles.substr(start, end - start));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Also tidies the list, since it is split and joined again: "a, velid.gateway ,b" becomes "a,b".
// The role is matched exactly, letter case included.
std::string without_gateway_role(std::string_view roles) {
  std::vector<std::string> kept;
  for (std::string& r : split_roles(roles)) {
    if (r != kGatewayRole) kept.push_back(std::move(r));
  }
  return fmt::format("{}", fmt::join(kept, ","));
}

Resolution resolve(const std::shared_ptr<const IdentitySettings>& policy, const StreamHeader& header,
                   bool unauthenticated_transport, std::string_view actor, const Attributes& attributes) {
  const std::size_t pairs = std::min(header.metadata_keys.size(), header.metadata_values.size());
  std::size_t found = 0;
  for (std::size_t i = 0; i < pairs; ++i) {
    // Keys match in either letter case, so "Velid-On-Behalf-Of" beside the lower-case form counts
    // as two and is refused as repeated.
    if (iequals(header.metadata_keys[i], kOnBehalfOf)) ++found;
  }
  if (found == 0) return std::monostate{};
  // The order of the checks decides which refusal the caller sees: a repeated entry gets 16 even
  // when the policy is null.
  if (found > 1) return refuse(16, "more than one velid-on-behalf-of entry", "repeated entry", actor, header);
  if (!policy) return refuse(7, "this server does not accept velid-on-behalf-of", "not accepted", actor, header);
  if (unauthenticated_transport) {
    return refuse(7, "velid-on-behalf-of requires a transport-authenticated peer", "unauthenticated transport", actor,
                  header);
  }
  bool gateway = false;
  if (auto it = attributes.find(std::string(kRoleKey)); it != attributes.end()) {
    // The whole trimmed part must equal the role: "admin, velid.gateway" qualifies,
    // "velid.gateway2" does not.
    for (const std::string& r : split_roles(it->second)) gateway = gateway || r == kGatewayRole;
  }
  if (!gateway) {
    return refuse(7, "caller may not forward identities (lacks velid.gateway)", "no gateway role", actor, header);
  }
  // Reached by an authenticated peer with the gateway role under an accepting policy. Even then
  // the call is refused, so this function does not produce the `ForwardedIdentity` alternative of
  // `Resolution`.
  return refuse(16, "on-behalf-of tokens need the delegation feature", "no verifier", actor, header);
}

}  // namespace velid::rpc::identity
