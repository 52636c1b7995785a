/*
 * Lays a stored record over the node's local settings and turns the outcome into live settings,
 * reports and log values. effect() is the centre: it computes the outcome from the local base
 * without changing anything, and apply() publishes it to the shared identity, connect, expose and
 * property holders before announcing the generation. in_effect() computes it again and compares it
 * with what those holders contain. The settings functions describe each value with its source, and
 * return them in a fixed order that the override log depends on.
 */
#include "velid/rpc/node_config/effect.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "velid/rpc/node_config/handle.h"
#include "velid/rpc/node_config/sections.h"

namespace velid::rpc::node_config {

namespace sb = serial::baseline;
using service::StoredRecord;

namespace {

// These defaults only decide whether a local value without a known source is described as
// "default" or "code"; they set nothing. They have to agree with the real defaults for that
// description to hold.
constexpr std::uint64_t kDefaultEdgeLifetime = 300;
constexpr std::uint64_t kDefaultLeeway = 60;
constexpr std::uint64_t kDefaultKeySetAge = 172'800;

// The field is dumped as JSON, so a string keeps its quotes and values of different JSON types
// stay distinguishable in the text.
std::string field_text(const config::connect::ConnectConfig& c, std::string_view key) {
  return c.field_json(key).dump();
}

baseline::PropertyValue property_of(const AttrValue& v) {
  return std::visit([](const auto& x) -> baseline::PropertyValue { return x; }, v);
}

// Comparing the sizes first keeps the second iterator from running past the end. The walk in step
// relies on both containers yielding names in the same order.
bool same_properties(const baseline::NodeProperties& live, const Effect& e) {
  if (live.name != e.name || live.tags != e.tags || live.attributes.size() != e.attributes.size()) return false;
  auto it = live.attributes.begin();
  for (const auto& [name, value] : e.attributes) {
    if (it->first != name || it->second != property_of(value)) return false;
    ++it;
  }
  return true;
}

// Steps 4.1 to 4.6: one stored section over the effect built so far.
void lay_section(const NodeConfigHandle& h, const identity::IdentitySettings& local, const std::string& section,
                 const std::string& settings, Effect& e) {
  // The lock is checked before parsing, so a locked section is ignored even when its content is
  // valid.
  if (h.locks().contains(section)) {
    e.ignored.push_back(section);
    return;
  }
  auto parsed = parse_section(section, settings);
  if (!parsed) {
    e.ignored.push_back(section);
    return;
  }
  if (const auto* o = std::get_if<IdentityOverride>(&*parsed)) {
    // The override is applied to the local settings and checked as a whole, because a field that
    // is fine alone may not fit the local ones. validate() yields a value when something is wrong,
    // so a true result means the section is ignored.
    identity::IdentitySettings next = o->apply(local);
    if (next.validate()) {
      e.ignored.push_back(section);
      return;
    }
    e.identity = std::move(next);
    e.identity_override = *o;
  } else if (const auto* c = std::get_if<Connect>(&*parsed)) {
    // The text comes from parse_section as canonical JSON, so it parses here without a check. If
    // the config rejects it, e.connect keeps the local base.
    auto next = h.connect()->with_override(nlohmann::json::parse(c->json));
    if (!next) {
      e.ignored.push_back(section);
      return;
    }
    e.connect = std::move(*next);
    e.connect_override = c->json;
  } else if (const auto* r = std::get_if<Routes>(&*parsed)) {
    // Routes and reserved labels are only collected here. They depend on the connect settings,
    // which may come from another section, so effect() builds the expose config after all sections
    // are laid.
    e.routes_override = r->json;
  } else {
    // std::get throws for any other alternative, so a new section kind needs its own branch above
    // this one.
    e.reserved = std::get<Reserved>(*parsed).labels;
  }
}

}  // namespace

std::string_view source_text(ConfigSource source) {
  switch (source) {
    case ConfigSource::default_value: return "default";
    case ConfigSource::file: return "file";
    case ConfigSource::env: return "env";
    case ConfigSource::code: return "code";
  }
  // Reached only if the value is none of the named sources, for example after a cast from a
  // number.
  return "default";
}

NodeConfigOutstanding outstanding(std::string part, std::string state, std::string detail) {
  NodeConfigOutstanding o;
  o.part = std::move(part);
  o.state = std::move(state);
  o.detail = std::move(detail);
  return o;
}

sb::Value int_value(std::int64_t v) { return sb::Value{sb::IntValue{v}}; }
sb::Value capped_value(std::uint64_t v) {
  // Without the limit, a value above INT64_MAX would turn negative in the cast: 2^64 - 1 becomes
  // INT64_MAX here, not -1.
  return int_value(static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)));
}
sb::Value bool_value(bool v) { return sb::Value{sb::BoolValue{v}}; }
sb::Value text_value(std::string v) { return sb::Value{sb::TextValue{std::move(v)}}; }
sb::Value attr_value(const AttrValue& v) {
  if (const auto* b = std::get_if<bool>(&v)) return bool_value(*b);
  if (const auto* i = std::get_if<std::int64_t>(&v)) return int_value(*i);
  if (const auto* f = std::get_if<double>(&v)) return sb::Value{sb::FloatValue{*f}};
  return text_value(std::get<std::string>(v));
}

std::string shown(const std::optional<sb::Value>& value) {
  if (!value) return "?";
  const auto& alt = value->alt;
  if (const auto* i = std::get_if<sb::IntValue>(&alt)) return std::to_string(i->value);
  if (const auto* b = std::get_if<sb::BoolValue>(&alt)) return b->value ? "true" : "false";
  if (const auto* t = std::get_if<sb::TextValue>(&alt)) return t->value;
  if (const auto* f = std::get_if<sb::FloatValue>(&alt)) {
    if (!std::isfinite(f->value)) return std::to_string(f->value);
    char buf[512];
    // Fixed notation writes 1e21 as a 1 with 21 zeros. Even the longest double, a tiny one with
    // over 300 zeros after the point, fits the 512 bytes, so the result's end pointer can be used
    // directly.
    auto r = std::to_chars(buf, buf + sizeof buf, f->value, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  return "?";
}

bool same_value(const std::optional<sb::Value>& a, const std::optional<sb::Value>& b) {
  // Two absent values are equal; an absent one and a present one are not.
  if (!a || !b) return !a && !b;
  // An integer 1 and a float 1.0 therefore differ. The check also guarantees that the std::get
  // below finds a float on the other side.
  if (a->alt.index() != b->alt.index()) return false;
  const auto& x = a->alt;
  const auto& y = b->alt;
  if (const auto* f = std::get_if<sb::FloatValue>(&x)) return f->value == std::get<sb::FloatValue>(y).value;
  // An undeclared value has no known meaning to compare, so it is unequal even to another
  // undeclared one.
  if (std::holds_alternative<sb::Undeclared>(x)) return false;
  return x == y;
}

// Starts from the local identity, the connect base and the local expose settings, not from those
// in force. Calling it again therefore gives the same result whatever has been applied in between.
Effect NodeConfigHandle::effect(const StoredRecord* record) const {
  Effect e;
  e.identity = local_identity_;
  e.connect = *connect_->base();
  e.expose = local_expose_;
  // No record and a clear both mean the plain local settings, with nothing ignored.
  if (!record || record->change == service::Change::clear) return e;
  e.name = record->name;
  e.tags = record->tags;
  e.attributes = record->attributes;
  for (const auto& [section, settings] : record->sections) lay_section(*this, local_identity_, section, settings, e);
  std::optional<nlohmann::json> routes;
  if (e.routes_override) routes = nlohmann::json::parse(*e.routes_override);
  // Routes, reserved labels and connect settings are checked together, because each may be valid
  // alone and still clash with the others.
  auto exposed = local_expose_.with_override(routes, e.reserved, e.connect);
  if (exposed) {
    e.expose = std::move(*exposed);
    return e;
  }
  // If the combination fails, all three overrides are dropped, since it is not known which one is
  // to blame. A connect section that was accepted on its own is then listed as ignored too, and
  // connect returns to its base. Identity and properties from the record stay.
  if (e.connect_override) e.ignored.emplace_back("connect");
  if (e.routes_override) e.ignored.emplace_back("expose.routes");
  if (e.reserved) e.ignored.emplace_back("expose.origin_push");
  e.connect_override.reset();
  e.routes_override.reset();
  e.reserved.reset();
  e.connect = *connect_->base();
  return e;
}

// Publishes the settings first, then the record, and the generation last. A task woken by the new
// generation then finds the matching settings and record in place; sending it earlier could wake
// the task to the old ones.
void NodeConfigHandle::apply(std::optional<StoredRecord> record) {
  Effect e = effect(record ? &*record : nullptr);
  identity_->store(std::move(e.identity));
  connect_->store(std::move(e.connect));
  expose_->store(std::move(e.expose));
  baseline::NodeProperties props;
  props.name = std::move(e.name);
  props.tags = std::move(e.tags);
  for (auto& [name, value] : e.attributes) props.attributes.emplace(name, property_of(value));
  properties_->store(std::move(props));
  // Read before the next line moves the record away. No record counts as generation 0 and is
  // stored as a null pointer.
  const std::uint64_t generation = record ? record->generation : 0;
  record_.store(record ? std::make_shared<const StoredRecord>(std::move(*record)) : nullptr);
  generation_tx_.send_replace(generation);
}

// An empty result means that everything the record asks for is in force. Sections the record could
// not impose are already left out of the computed effect, so they are not reported here.
std::vector<NodeConfigOutstanding> NodeConfigHandle::in_effect(const StoredRecord* record) const {
  const Effect e = effect(record);
  std::vector<NodeConfigOutstanding> out;
  const identity::IdentitySettings live = identity_->load();
  // The fields are compared one by one, so a new identity setting has to be added here or a
  // difference in it goes unnoticed.
  if (live.accept_on_behalf_of != e.identity.accept_on_behalf_of ||
      live.edge_token_max_lifetime_secs != e.identity.edge_token_max_lifetime_secs ||
      live.clock_leeway_secs != e.identity.clock_leeway_secs ||
      live.max_key_set_age_secs != e.identity.max_key_set_age_secs ||
      !same_issuers(live.trusted_issuers, e.identity.trusted_issuers)) {
    out.push_back(
        outstanding("identity", "not-in-effect", "the [identity] settings in force differ from the record's"));
  }
  if (!(*connect_->current() == e.connect)) {
    out.push_back(outstanding("connect", "not-in-effect", "the [connect] settings in force differ from the record's"));
  }
  // The whole expose config is compared, so a difference in the reserved labels is also reported
  // under "expose.routes".
  if (!(*expose_->current() == e.expose)) {
    out.push_back(
        outstanding("expose.routes", "not-in-effect", "the [expose] settings in force differ from the record's"));
  }
  if (!same_properties(*properties_->load(), e)) {
    out.push_back(outstanding("properties", "not-in-effect", "the properties in force differ from the record's"));
  }
  return out;
}

// Picks the source in order: the record, then the recorded local source, then a guess from the
// default. With no recorded source, a clock leeway of 60 is "default" and one of 90 is "code".
EffectiveSetting NodeConfigHandle::setting(std::string name, std::optional<sb::Value> record_value, sb::Value local,
                                           const sb::Value& default_value) const {
  EffectiveSetting s;
  if (record_value) {
    s.source = std::string(kOverrideSource);
    s.value = std::move(record_value);
  } else if (auto it = sources_.find(name); it != sources_.end()) {
    s.source = std::string(source_text(it->second));
    s.value = std::move(local);
  } else {
    s.source = same_value(local, default_value) ? "default" : "code";
    s.value = std::move(local);
  }
  // Moved only now, because the lookup in sources_ above still needs the name.
  s.key = std::move(name);
  return s;
}

// Without an override this describes the local settings alone; the override log calls it both ways
// and pairs the two lists by position.
std::vector<EffectiveSetting> NodeConfigHandle::connect_settings(
    const std::optional<std::string>& override_json) const {
  const config::connect::ConnectConfig& local = *connect_->base();
  std::optional<nlohmann::json> object;
  std::optional<config::connect::ConnectConfig> built;
  if (override_json) {
    object = nlohmann::json::parse(*override_json);
    if (auto next = connect_->with_override(*object)) built = std::move(*next);
  }
  // Values are taken from the config built with the override, not from the raw JSON, so they show
  // what the override turned into. If it cannot be built, the local config stands in.
  const config::connect::ConnectConfig& base = built ? *built : local;
  const config::connect::ConnectConfig defaults;
  std::vector<EffectiveSetting> out;
  for (std::string_view key : kConnectKeys) {
    std::optional<sb::Value> record_value;
    // Only keys the override object names count as coming from the record; the rest keep their
    // local source even though a built config exists.
    if (object && object->contains(key)) record_value = text_value(field_text(base, key));
    out.push_back(setting("connect." + std::string(key), std::move(record_value), text_value(field_text(local, key)),
                          text_value(field_text(defaults, key))));
  }
  return out;
}

std::vector<EffectiveSetting> NodeConfigHandle::identity_settings(const std::optional<IdentityOverride>& o) const {
  const identity::IdentitySettings& l = local_identity_;
  // Runs the picker only when there is an override. A field the override leaves out gives nullopt
  // as well, and setting() then falls back to the local value.
  auto record = [&o](auto pick) -> std::optional<sb::Value> { return o ? pick(*o) : std::nullopt; };
  std::vector<EffectiveSetting> out;
  out.push_back(setting("identity.accept_on_behalf_of", record([](const IdentityOverride& x) {
                          return x.accept_on_behalf_of ? std::optional(bool_value(*x.accept_on_behalf_of))
                                                       : std::nullopt;
                        }),
                        bool_value(l.accept_on_behalf_of), bool_value(false)));
  // Issuer lists are compared as JSON text, so an empty local list matches the default "[]".
  out.push_back(setting("identity.trusted_issuers", record([](const IdentityOverride& x) {
                          return x.trusted_issuers ? std::optional(text_value(issuers_json(*x.trusted_issuers)))
                                                   : std::nullopt;
                        }),
                        text_value(issuers_json(l.trusted_issuers)), text_value("[]")));
  auto duration = [](const std::optional<std::uint64_t>& v) {
    return v ? std::optional(capped_value(*v)) : std::nullopt;
  };
  out.push_back(setting("identity.edge_token_max_lifetime_secs",
                        record([&](const IdentityOverride& x) { return duration(x.edge_token_max_lifetime_secs); }),
                        capped_value(l.edge_token_max_lifetime_secs), capped_value(kDefaultEdgeLifetime)));
  out.push_back(setting("identity.clock_leeway_secs",
                        record([&](const IdentityOverride& x) { return duration(x.clock_leeway_secs); }),
                        capped_value(l.clock_leeway_secs), capped_value(kDefaultLeeway)));
  out.push_back(setting("identity.max_key_set_age_secs",
                        record([&](const IdentityOverride& x) { return duration(x.max_key_set_age_secs); }),
                        capped_value(l.max_key_set_age_secs), capped_value(kDefaultKeySetAge)));
  return out;
}

}  // namespace velid::rpc::node_config
