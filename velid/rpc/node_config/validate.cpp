/*
 * Builds a stored record from a set request, stopping at the first check that fails. The name,
 * tags and attributes are checked first, then add_section handles the sections one by one, writing
 * canonical text into the record and parsed values into a Candidate. The Candidate is needed
 * because sections that pass alone may still clash: validate builds [expose] against the connect
 * settings that would then hold. keep_reserved runs last and compares the same Candidate with the
 * record in effect.
 */
#include "velid/rpc/node_config/validate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/serial/baseline/value.h"
#include "velid/rpc/dynamic.h"
#include "velid/rpc/node_config/sections.h"

namespace velid::rpc::node_config {
namespace {

constexpr std::int32_t kBadArgument = 3;
constexpr std::int32_t kNotAllowed = 7;
constexpr std::int32_t kLocked = 9;
constexpr std::size_t kMaxTags = 64;
constexpr std::size_t kMaxAttributes = 64;
// Counted on the text as sent, whitespace included, before it is parsed or made canonical.
constexpr std::size_t kMaxSectionBytes = 16384;

std::unexpected<error::Error> reject(std::int32_t code, std::string message) {
  return std::unexpected(error::Error::rpc(code, std::move(message)));
}

// Compares ASCII letters without regard to case or locale, so "VELID.x" matches. "velid" has five
// bytes against the prefix's six and does not match.
bool reserved_prefix(std::string_view name) {
  constexpr std::string_view prefix = "velid.";
  if (name.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

// Takes the bare message out of an rpc error, so that the caller can put its own code and section
// name in front.
std::string rpc_text(const error::Error& e) {
  if (const auto* rpc = e.get<error::Rpc>()) return rpc->message;
  return e.display();
}

// The parsed side of the request's sections. An empty optional means the request did not carry
// that section, which is not the same as carrying it with an empty value.
struct Candidate {
  std::optional<nlohmann::json> routes;
  std::optional<std::vector<std::string>> reserved;
  std::optional<config::connect::ConnectConfig> connect;
};

// Leaves `out` unchanged on every refusal. The reserved prefix ignores case but duplicate keys are
// compared exactly, so "Rack" and "rack" are two attributes.
std::expected<void, error::Error> add_attribute(const serial::baseline::Attr& attr,
                                                std::map<std::string, AttrValue>& out) {
  if (auto ok = check_text("attribute key", attr.name, 128, false); !ok) return ok;
  const std::string q = dynamic::quoted(attr.name);
  if (reserved_prefix(attr.name)) {
    return reject(kNotAllowed, fmt::format("attribute {}: keys starting {} are reserved; NodeConfig attributes never "
                                           "authorise",
                                           q, dynamic::quoted("velid.")));
  }
  if (!attr.value) return reject(kBadArgument, fmt::format("attribute {} has no value", q));
  AttrValue value;
  const auto& alt = attr.value->alt;
  if (const auto* i = std::get_if<serial::baseline::IntValue>(&alt)) {
    value = i->value;
  } else if (const auto* f = std::get_if<serial::baseline::FloatValue>(&alt)) {
    if (!std::isfinite(f->value)) return reject(kBadArgument, fmt::format("attribute {}: float is not finite", q));
    value = f->value;
  } else if (const auto* b = std::get_if<serial::baseline::BoolValue>(&alt)) {
    value = b->value;
  } else if (const auto* t = std::get_if<serial::baseline::TextValue>(&alt)) {
    if (auto ok = check_text("attribute value", t->value, 1024, true); !ok) return ok;
    value = t->value;
  } else {
    return reject(kBadArgument, fmt::format("attribute {}: unknown value type", q));
  }
  // emplace does not overwrite, so a repeated key is refused instead of the last value winning.
  if (!out.emplace(attr.name, std::move(value)).second) {
    return reject(kBadArgument, fmt::format("attribute {} appears twice", q));
  }
  return {};
}

// The order of checks decides which refusal a caller sees: a locked section answers 9 even if it
// is also too large or not JSON. The size limit comes before canonical_json so that oversized text
// is never parsed.
std::expected<void, error::Error> add_section(const ValidationInputs& in, const SectionOverride& s,
                                              std::map<std::string, std::string>& sections, Candidate& cand) {
  const std::string& name = s.section;
  if (std::ranges::find(kOverridableSections, name) == kOverridableSections.end()) {
    return reject(kNotAllowed, fmt::format("[{}] is not overridable (overridable: {})", name,
                                           fmt::join(kOverridableSections, ", ")));
  }
  if (in.locks.contains(name)) {
    return reject(kLocked, fmt::format("this node's configuration locks [{}] ([remote_config] lock)", name));
  }
  if (s.settings_json.size() > kMaxSectionBytes) {
    return reject(kBadArgument, fmt::format("[{}]: larger than {} bytes", name, kMaxSectionBytes));
  }
  auto canonical = service::canonical_json(s.settings_json);
  if (!canonical) return reject(kBadArgument, fmt::format("[{}]: not JSON: {}", name, canonical.error()));
  // Parses the canonical text, the same text that is stored below, so what was checked is what is
  // kept.
  auto parsed = parse_section(name, *canonical);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (const auto* id = std::get_if<IdentityOverride>(&*parsed)) {
    // Checks the override merged onto the local identity settings, not the override alone. Here a
    // result that holds something is the failure, the reverse of the expected values used
    // elsewhere.
    if (auto bad = id->apply(in.identity).validate()) return reject(kBadArgument, fmt::format("[{}]: {}", name, *bad));
  } else if (const auto* c = std::get_if<Connect>(&*parsed)) {
    // nlohmann's parse throws on bad text, so this relies on parse_section handing back
    // well-formed JSON.
    auto built = in.connect.with_override(nlohmann::json::parse(c->json));
    if (!built) return reject(kBadArgument, fmt::format("[{}]: {}", name, rpc_text(built.error())));
    cand.connect = std::move(*built);
  } else if (const auto* r = std::get_if<Routes>(&*parsed)) {
    cand.routes = nlohmann::json::parse(r->json);
  } else {
    // std::get throws for any other alternative, so a new kind of section needs its own branch
    // above this one.
    cand.reserved = std::get<Reserved>(*parsed).labels;
  }
  // By now a repeated section has already replaced its value in `cand`. That does no harm, because
  // validate gives up on the first error and drops both.
  if (!sections.emplace(name, std::move(*canonical)).second) {
    return reject(kBadArgument, fmt::format("[{}] appears twice", name));
  }
  return {};
}

// Labels reserved by a "set" record in effect may not be dropped.
std::expected<void, error::Error> keep_reserved(const ValidationInputs& in, const Candidate& cand) {
  if (!in.in_effect || in.in_effect->change != service::Change::set) return {};
  const auto it = in.in_effect->sections.find("expose.origin_push");
  if (it == in.in_effect->sections.end()) return {};
  auto stored = parse_reserved(it->second);
  if (!stored) return {};
  for (const auto& label : *stored) {
    // With "admin" stored, a request listing "admin" and "ops" passes, while one that lists only
    // "ops", or leaves the section out, is refused.
    if (cand.reserved && std::ranges::find(*cand.reserved, label) != cand.reserved->end()) continue;
    return reject(kNotAllowed, fmt::format("expose.origin_push.reserved: {} is reserved and cannot be removed",
                                           dynamic::quoted(label)));
  }
  return {};
}

}  // namespace

// The record is built from the request alone: a section left out is not carried over from the
// record in effect. expected_generation is not compared here, and the generation and change
// details keep their defaults for the caller to fill in.
std::expected<service::StoredRecord, error::Error> validate(const ValidationInputs& in,
                                                            const NodeConfigSetRequest& request) {
  service::StoredRecord record;
  if (auto ok = check_text("name", request.name, 128, true); !ok) return std::unexpected(std::move(ok.error()));
  // Counts tags before duplicates are merged: 65 copies of "t" are refused, while 64 pass and are
  // stored as one.
  if (request.tags.size() > kMaxTags) return reject(kBadArgument, fmt::format("at most {} tags", kMaxTags));
  std::set<std::string> tags;
  for (const auto& tag : request.tags) {
    if (auto ok = check_text("tag", tag, 128, false); !ok) return std::unexpected(std::move(ok.error()));
    tags.insert(tag);
  }
  if (request.attributes.size() > kMaxAttributes) {
    return reject(kBadArgument, fmt::format("at most {} attributes", kMaxAttributes));
  }
  for (const auto& attr : request.attributes) {
    if (auto ok = add_attribute(attr, record.attributes); !ok) return std::unexpected(std::move(ok.error()));
  }
  Candidate cand;
  for (const auto& section : request.sections) {
    if (auto ok = add_section(in, section, record.sections, cand); !ok) return std::unexpected(std::move(ok.error()));
  }
  // Without a connect section in the request, [expose] is checked against the base settings.
  const config::connect::ConnectConfig& connect = cand.connect ? *cand.connect : *in.connect.base();
  // Only whether the combination builds matters; the built value is dropped.
  if (auto built = in.expose.with_override(cand.routes, cand.reserved, connect); !built) {
    return reject(kBadArgument, fmt::format("[connect] with [expose]: {}", rpc_text(built.error())));
  }
  if (auto ok = keep_reserved(in, cand); !ok) return std::unexpected(std::move(ok.error()));
  record.name = request.name;
  record.tags.assign(tags.begin(), tags.end());
  return record;
}

}  // namespace velid::rpc::node_config
