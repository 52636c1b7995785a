/*
 * Answers questions about one entity set from its plain fields: lookups by name, ETag columns, and
 * which writes it takes. Write decisions all flow through write_refusal, which puts the read-only
 * reason before refusals of a single kind. The Invalid refusal, the allowed methods and the
 * If-Match rule are derived from it, so they agree with each other. Returned pointers refer into
 * the set's own vectors and last only while those are unchanged.
 */
#include "velid-webdata/catalog/entity_set.h"

#include <algorithm>

#include "platform/runtime/panic.h"

namespace velid_webdata_catalog::entity_set {

namespace ir = velid_webdata_ir;

const binding::OperationBinding* EntitySet::default_binding(binding::BindingKind kind) const {
  for (const auto& b : default_bindings) {
    if (b.kind.kind != kind.kind) continue;
    // The action flag matters for Custom alone; for other kinds the first binding of the kind is
    // taken whatever its flag.
    if (kind.kind == binding::BindingKind::Kind::Custom && b.kind.action != kind.action) continue;
    return &b;
  }
  return nullptr;
}

EntitySet EntitySet::make(SharedStr name, BackendId backend) {
  EntitySet s;
  s.name = std::move(name);
  s.backend = std::move(backend);
  return s;
}

std::uint32_t EntitySet::id() const {
  // The unresolved marker is the largest 32-bit value, so letting it through would give callers an
  // index far outside a catalog.
  if (slot == kUnresolved) platform::runtime::panic("EntitySet::id of a set outside a resolved catalog");
  return slot;
}

const Property* EntitySet::prop(std::string_view n) const {
  for (const Property& p : properties) {
    if (p.name.view() == n) return &p;
  }
  return nullptr;
}

const Navigation* EntitySet::nav(std::string_view n) const {
  for (const Navigation& nav : navigations) {
    if (nav.name.view() == n) return &nav;
  }
  return nullptr;
}

bool EntitySet::is_key(std::string_view n) const { return std::find(key.begin(), key.end(), n) != key.end(); }

std::optional<ir::collation::Collation> EntitySet::text_collation(std::string_view property,
                                                                  const ir::collation::Collation& fallback) const {
  const Property* p = prop(property);
  // The type test comes before the collation lookup, so a collation declared on a non-String
  // property has no effect.
  if (p == nullptr || p->ty.kind != EdmType::Kind::String) return std::nullopt;
  if (const facts::CatalogCollation* declared = collations.of(property)) {
    return ir::collation::named(std::string_view(declared->name), ir::collation::CaseMode::Sensitive);
  }
  return fallback;
}

std::optional<std::vector<std::string>> EntitySet::token_columns() const {
  if (!etag) return std::nullopt;
  // The name "$etag" must match the one token_property recognises, which is how a caller turns
  // this column into a property.
  if (etag->is_stored()) return std::vector<std::string>{"$etag"};
  return etag->columns;
}

std::vector<const Property*> EntitySet::key_properties() const {
  std::vector<const Property*> out;
  out.reserve(key.size());
  for (const std::string& k : key) {
    if (const Property* p = prop(k)) out.push_back(p);
  }
  return out;
}

std::optional<std::string> EntitySet::label(std::string_view property) const {
  const Property* p = prop(property);
  if (p == nullptr) return std::nullopt;
  return p->label;
}

std::optional<Property> EntitySet::token_property(std::string_view n) const {
  if (const Property* p = prop(n)) return *p;
  // Reached only when no declared property has the name, so a real property called "$etag" wins
  // over the made-up one.
  if (n == "$etag" && etag && etag->is_stored()) return Property::make("$etag", EdmType::string());
  return std::nullopt;
}

std::optional<std::string> EntitySet::read_only_reason() const {
  if (union_of) return "`" + name.str() + "` is a union of other sets and is read-only";
  return read_only;
}

std::optional<std::string> EntitySet::refuses(refusal::WriteKind kind) const {
  for (const auto& [k, message] : refusals) {
    if (k == kind) return message;
  }
  return std::nullopt;
}

std::optional<std::string> EntitySet::write_refusal(refusal::WriteKind kind) const {
  // The general reason hides any message for this kind: a union set reports the union text even
  // when it also refuses deletes with its own words.
  if (auto reason = read_only_reason()) return reason;
  return refuses(kind);
}

std::optional<refusal::Refusal> EntitySet::check_write(refusal::WriteKind kind) const {
  auto reason = write_refusal(kind);
  if (!reason) return std::nullopt;
  return refusal::Refusal{refusal::Invalid{std::move(*reason)}};
}

std::vector<refusal::Method> EntitySet::allowed_methods(bool keyed) const {
  using refusal::Method;
  using refusal::WriteKind;
  // Get is listed unconditionally. A keyed request on a set that refuses only updates yields Get
  // and Delete; a read-only set yields Get alone.
  std::vector<Method> out{Method::Get};
  if (keyed) {
    if (!write_refusal(WriteKind::Update)) {
      out.push_back(Method::Patch);
      out.push_back(Method::Put);
    }
    if (!write_refusal(WriteKind::Delete)) out.push_back(Method::Delete);
  } else if (!write_refusal(WriteKind::Insert)) {
    out.push_back(Method::Post);
  }
  return out;
}

refusal::Refusal EntitySet::refused(std::string reason, bool keyed) const {
  return refusal::Refusal{refusal::NotAllowed{allowed_methods(keyed), std::move(reason)}};
}

bool EntitySet::requires_if_match() const {
  if (!etag) return false;
  // One accepted kind is enough. A set that refuses both updates and deletes has nothing to guard,
  // even with an ETag.
  return !write_refusal(refusal::WriteKind::Update) || !write_refusal(refusal::WriteKind::Delete);
}

}  // namespace velid_webdata_catalog::entity_set
