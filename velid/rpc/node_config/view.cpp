// The answer of "get": one snapshot of the record in effect, its effect, and
// every overridable setting with its value and source.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "velid/rpc/node_config/handle.h"
#include "velid/rpc/node_config/sections.h"

namespace velid::rpc::node_config {

namespace {

// A plain cast would turn values above INT64_MAX negative; 2^63 becomes 9223372036854775807
// instead.
std::int64_t capped(std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)); }

// nlohmann's default object sorts its keys, so the text does not depend on the order of the
// routes. No routes give "{}", the same text view() passes as the default.
std::string routes_text(const config::expose::ExposeConfig& expose) {
  nlohmann::json object = nlohmann::json::object();
  for (auto& [key, route] : expose.routes_json()) object[key] = std::move(route);
  return object.dump();
}

SectionItem item(std::string section, std::string json) {
  SectionItem s;
  s.section = std::move(section);
  s.settings_json = std::move(json);
  return s;
}

// Lists only the sections that are overridden. An override with no reserved labels still appears,
// as {"reserved":[]}, while an absent one adds nothing.
std::vector<SectionItem> sections_of(const Effect& e) {
  std::vector<SectionItem> out;
  if (e.identity_override) {
    SectionOverride s = e.identity_override->to_section();
    out.push_back(item(std::move(s.section), std::move(s.settings_json)));
  }
  if (e.connect_override) out.push_back(item("connect", *e.connect_override));
  if (e.routes_override) out.push_back(item("expose.routes", *e.routes_override));
  if (e.reserved) {
    nlohmann::json object = {{"reserved", *e.reserved}};
    out.push_back(item("expose.origin_push", object.dump()));
  }
  return out;
}

}  // namespace

// The record is loaded once and used for both the effect and the generation fields, so a change
// arriving meanwhile cannot mix two records in one answer. applied_generation is read separately.
NodeConfigView NodeConfigHandle::view() const {
  const auto record = record_.load();
  const Effect e = effect(record.get());
  NodeConfigView v;
  v.node_id = node_id_;
  v.applied_generation = capped(applied_generation());
  v.name = e.name;
  v.tags = e.tags;
  for (const auto& [name, value] : e.attributes) {
    serial::baseline::Attr a;
    a.name = name;
    a.value = attr_value(value);
    v.attributes.push_back(std::move(a));
  }
  v.sections = sections_of(e);
  v.ignored_sections = e.ignored;
  v.settings = identity_settings(e.identity_override);
  for (auto& s : connect_settings(e.connect_override)) v.settings.push_back(std::move(s));
  std::optional<serial::baseline::Value> routes;
  // Shows the routes of the resulting expose settings, not the override's own text. Without an
  // override the optional stays empty, leaving the local and default values.
  if (e.routes_override) routes = text_value(routes_text(e.expose));
  v.settings.push_back(
      setting("expose.routes", std::move(routes), text_value(routes_text(local_expose_)), text_value("{}")));
  std::optional<serial::baseline::Value> reserved;
  if (e.reserved) reserved = text_value(e.expose.reserved_json().dump());
  v.settings.push_back(setting("expose.origin_push.reserved", std::move(reserved),
                               text_value(local_expose_.reserved_json().dump()),
                               text_value(config::expose::ExposeConfig{}.reserved_json().dump())));
  v.overridable_sections.assign(kOverridableSections.begin(), kOverridableSections.end());
  v.locked_sections.assign(locks_.begin(), locks_.end());
  // With no record, the generation and change fields keep their defaults, while the settings above
  // are still listed.
  if (record) {
    v.generation = capped(record->generation);
    v.change = std::string(service::change_text(record->change));
    v.changed_by = record->changed_by;
    v.changed_at_ms = capped(record->changed_at_ms);
  }
  return v;
}

}  // namespace velid::rpc::node_config
