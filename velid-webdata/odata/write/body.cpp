/*
 * Turns the JSON text of a write request into an `EntityBody` of typed column values, bound
 * references and nested or delta entries. `parse_entity` reads the text through `read_json`, then
 * hands the root object to `entity`, which sorts its members and sends each to a property
 * conversion, `bind_nav`, `delta_member` or `nested`; the last two call `entity` again for child
 * objects, one level deeper. Two kinds of failure travel separately: a value that does not fit its
 * property is added to the shared `details` list and parsing goes on, while a structural error
 * returns at once. The `prefix` passed down grows into the error target, as in `Notes[0]/No`.
 */
#include "velid-webdata/odata/write/body.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "strict-json/de.h"
#include "velid-webdata/odata/path.h"
#include "velid-webdata/odata/write/typed.h"

namespace velid_webdata_odata::write::body {

namespace {

using strict_json::BufferedValue;
using strict_json::ValueKind;
using velid_webdata_catalog::entity_set::Navigation;

// One member of a JSON object, lifted out so that members can be sorted. The key is a view and
// owns no text, so a Member must not outlive the document it was read from.
struct Member {
  std::string_view key;
  BufferedValue value;
};

// The object's members sorted by key; `read_json` has refused an object
// that gives a key twice (of one given twice here the last would win).
std::vector<Member> sorted_members(const BufferedValue& object) {
  std::vector<Member> out;
  out.reserve(object.size());
  for (const auto m : object.members()) out.push_back({m.key, m.value});
  // The sort is stable, so equal keys stay in the order of the text and the loop below can keep
  // the last of a run by skipping an element whose successor has the same key.
  std::stable_sort(out.begin(), out.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  std::vector<Member> kept;
  kept.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size() && out[i + 1].key == out[i].key) continue;
    kept.push_back(out[i]);
  }
  return kept;
}

// Returns a pointer into the vector it is given, or null when the key is absent. The vector must
// therefore stay alive, unchanged, for as long as the result is used. A member whose value is JSON
// null is still found and gives a non-null pointer.
const BufferedValue* member(const std::vector<Member>& members, std::string_view key) {
  for (const auto& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Prefixes end in a slash so that a member name can be appended; an error about the object itself
// drops it, so `Notes[0]/` becomes `Notes[0]`. The root's empty prefix stays empty.
std::string trimmed(std::string prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix;
}

std::string tick(std::string_view name) { return "`" + std::string(name) + "`"; }

// Gate for nested writes: an unknown name is a client error, while a known navigation that the set
// does not own is answered as not implemented. Callers rely on success to mean that
// `set.nav(name)` is not null.
std::expected<SharedStr, ODataError> owned_nav(const EntitySet& set, std::string_view name, const std::string& prefix) {
  const std::string target = prefix + std::string(name);
  const Navigation* nav = set.nav(name);
  if (nav == nullptr) {
    return std::unexpected(
        ODataError::invalid_request(tick(name) + " is not a navigation property of " + tick(set.name.view()))
            .with_target(target));
  }
  if (!set.writes.is_owned(name)) {
    return std::unexpected(ODataError::not_implemented(tick(name) + " is not owned by " + tick(set.name.view()) +
                                                       ": nested writes apply only to owned navigations "
                                                       "(VelidData.Owned)")
                               .with_target(target));
  }
  return nav->name;
}

// Looks up both spellings of an annotation. The short one wins when an object gives both, for
// `@id` and `@odata.id` are different keys to the repeated-name check in `read_json`.
const BufferedValue* annotation(const std::vector<Member>& members, std::string_view name) {
  if (const auto* v = member(members, "@" + std::string(name))) return v;
  return member(members, "@odata." + std::string(name));
}

// Reads the delta of a collection navigation that the set does not own. Such an entry may add,
// unlink or delete a reference but not write the related entity, so it needs an `@id` and may
// carry nothing but annotations.
std::expected<std::vector<RefEntry>, ODataError> ref_delta(const ServiceCatalog& catalog, const EntitySet& set,
                                                           const Navigation& nav, const BufferedValue& value,
                                                           const std::string& prefix, const std::string& path) {
  const std::string shown = nav.name.str() + "@delta";
  if (value.kind() != ValueKind::Array) {
    return std::unexpected(
        ODataError::invalid_request(tick(shown) + " must be an array (a delta payload)").with_target(path));
  }
  const EntitySet* target = catalog.set(nav.target);
  std::vector<RefEntry> out;
  std::size_t i = 0;
  for (const auto element : value.elements()) {
    // The slash at the end lets member names follow directly: the first entry of `Labels` gives
    // `Labels[0]/`, and a bad id is then reported at `Labels[0]/@id`.
    const std::string at = prefix + nav.name.str() + "[" + std::to_string(i++) + "]/";
    if (element.kind() != ValueKind::Object) {
      return std::unexpected(ODataError::invalid_request("a delta entry must be an object").with_target(trimmed(at)));
    }
    const auto members = sorted_members(element);
    const BufferedValue* id = annotation(members, "id");
    if (id == nullptr || id->kind() != ValueKind::String || target == nullptr) {
      return std::unexpected(ODataError::invalid_request("an entry of " + tick(shown) + " names an entity of " +
                                                         tick(nav.target) + " by `@id`")
                                 .with_target(at + "@id"));
    }
    for (const auto& m : members) {
      if (m.key.empty() || m.key.front() != '@') {
        return std::unexpected(ODataError::invalid_request(tick(nav.name.view()) + " is not owned by " +
                                                           tick(set.name.view()) +
                                                           ": an entry of its delta is a reference and carries no "
                                                           "property (" +
                                                           tick(m.key) + "); write the entity at its own URL")
                                   .with_target(at + std::string(m.key)));
      }
    }
    // An entry without `@removed` adds a reference. With it the entry unlinks, unless its value is
    // an object whose `reason` is the string `deleted`, which deletes the entity; `changed` keeps
    // the unlink and another string is refused.
    RefAction action = RefAction::Add;
    if (const BufferedValue* removed = annotation(members, "removed")) {
      action = RefAction::Unlink;
      if (removed->kind() == ValueKind::Object) {
        const auto inner = sorted_members(*removed);
        const BufferedValue* reason = member(inner, "reason");
        if (reason != nullptr && reason->kind() == ValueKind::String) {
          if (reason->as_string() == "deleted") {
            action = RefAction::Delete;
          } else if (reason->as_string() != "changed") {
            return std::unexpected(ODataError::invalid_request(tick(reason->as_string()) +
                                                               " is not a reason a removed entry may give "
                                                               "(`changed` or `deleted`)")
                                       .with_target(at + "@removed"));
          }
        }
      }
    }
    auto key = entity_in_url(catalog, *target, id->as_string());
    if (!key) return std::unexpected(ODataError::invalid_request(std::move(key.error())).with_target(at + "@id"));
    out.push_back({std::string(id->as_string()), std::move(*key), action});
  }
  return out;
}

// Turns a bind into values for the set's own link columns. With the pair `ItemId` to `Id`, binding
// `/Items(7)` adds `ItemId` = 7 to `body.values` and a BoundRef that lists `ItemId` among its
// columns.
std::expected<void, ODataError> bind_nav(const ServiceCatalog& catalog, const EntitySet& set, std::string_view name,
                                         const BufferedValue& value, const std::string& path, EntityBody& body,
                                         const ChainedBind* chained) {
  const Navigation* nav = set.nav(name);
  if (nav == nullptr) {
    return std::unexpected(
        ODataError::invalid_request(tick(name) + " is not a navigation property of " + tick(set.name.view()))
            .with_target(path));
  }
  // Tested before the value is looked at, so a null bind of a collection is refused too and does
  // not reach the branch that clears columns.
  if (nav->many) {
    const std::string n(name);
    return std::unexpected(
        ODataError::not_implemented(
            "`" + n +
            "@odata.bind` binds a collection-valued navigation, which is refused: the 4.01 text does not say whether "
            "an array adds to the references or replaces them. Add and remove references with `" +
            n +
            "@delta` (`{\"@id\": ...}` adds, `{\"@removed\": {\"reason\": \"changed\"}, \"@id\": ...}` removes), "
            "POST to `" +
            n + "/$ref`, or bind the other side")
            .with_target(path));
  }
  // Null clears the link by setting each own column of the navigation to null. No BoundRef is
  // recorded, because there is no entity to refer to, so `body.binds` may be empty although a bind
  // wrote values.
  if (value.is_null()) {
    for (const auto& [own, other] : nav->pairs) body.values.emplace_back(SharedStr(own), Value::null());
    return {};
  }
  if (value.kind() != ValueKind::String) {
    return std::unexpected(
        ODataError::invalid_request("`@odata.bind` must be the URL of an entity or null").with_target(path));
  }
  const EntitySet* target = catalog.set(nav->target);
  if (target == nullptr) return std::unexpected(ODataError::bug("a navigation names a missing set"));
  std::optional<ValueList> earlier;
  // Both the pointer and the callable behind it may be empty. The callable has three outcomes: an
  // error refuses the bind, a list of key values is used as it stands, and an empty optional means
  // the text is no name from the group, so it is read as a URL below.
  if (chained != nullptr && *chained) {
    auto found = (*chained)(value.as_string(), *target);
    if (!found) return std::unexpected(std::move(found.error()).with_target(path));
    earlier = std::move(*found);
  }
  std::string key;
  ValueList typed;
  if (earlier) {
    // The entity is created in this group: its key is the chain's, and
    // there is no key text to read.
    typed = std::move(*earlier);
  } else {
    auto in_url = entity_in_url(catalog, *target, value.as_string());
    if (!in_url) return std::unexpected(ODataError::invalid_request(std::move(in_url.error())).with_target(path));
    auto values = key_values(*target, *in_url);
    if (!values) return std::unexpected(ODataError::invalid_request(std::move(values.error())).with_target(path));
    key = std::move(*in_url);
    typed = std::move(*values);
  }
  ValueList added;
  BoundRef ref{std::string(value.as_string()), std::move(key), {}, path, target->name};
  for (const auto& [own, other] : nav->pairs) {
    // The reference yields just the target's key values, so a pair whose far column is not among
    // them cannot be filled in and the bind is refused.
    const Value* v = find(typed, other);
    if (v == nullptr) {
      return std::unexpected(ODataError::not_implemented(tick(nav->name.view()) + " is over " + tick(other) + " of " +
                                                         tick(target->name.view()) +
                                                         ", which is not its key: it cannot be bound by URL")
                                 .with_target(path));
    }
    added.emplace_back(SharedStr(own), *v);
    ref.columns.emplace_back(own);
  }
  // The pairs were gathered aside in `added`, so `body` changes only after each pair of the
  // navigation has found its value.
  for (auto& pair : added) body.values.push_back(std::move(pair));
  body.binds.push_back(std::move(ref));
  return {};
}

// Splits deltas by ownership. A collection the set does not own goes to `ref_delta` as references;
// an owned navigation has its entries parsed as entities. What remains, an unknown name or a
// single navigation that is not owned, is refused by `owned_nav`.
std::expected<void, ODataError> delta_member(const ServiceCatalog& catalog, const EntitySet& set, std::string_view name,
                                             std::string_view key, const BufferedValue& value,
                                             const std::string& prefix, std::uint16_t depth,
                                             std::vector<ErrorDetail>& details, EntityBody& body,
                                             const ChainedBind* chained) {
  const std::string path = prefix + std::string(key);
  const Navigation* nav = set.nav(name);
  if (nav != nullptr && nav->many && !set.writes.is_owned(name)) {
    auto refs = ref_delta(catalog, set, *nav, value, prefix, path);
    if (!refs) return std::unexpected(std::move(refs.error()));
    body.navs.emplace_back(nav->name, Refs{std::move(*refs)});
    return {};
  }
  // Must come before `nav` is dereferenced below: `nav` may still be null here, and `owned_nav`
  // returns an error in that case.
  auto owned = owned_nav(set, name, prefix);
  if (!owned) return std::unexpected(std::move(owned.error()));
  if (value.kind() != ValueKind::Array) {
    return std::unexpected(
        ODataError::invalid_request(tick(key) + " must be an array (a delta payload)").with_target(path));
  }
  const EntitySet* target = catalog.set(nav->target);
  if (target == nullptr) return std::unexpected(ODataError::bug("a navigation names a missing set"));
  Delta delta;
  std::size_t i = 0;
  for (const auto element : value.elements()) {
    const std::string at = prefix + nav->name.str() + "[" + std::to_string(i++) + "]/";
    if (element.kind() != ValueKind::Object) {
      return std::unexpected(ODataError::invalid_request("a delta entry must be an object").with_target(trimmed(at)));
    }
    const auto members = sorted_members(element);
    DeltaEntry entry;
    if (const BufferedValue* id = annotation(members, "id")) {
      if (id->kind() != ValueKind::String) {
        return std::unexpected(ODataError::invalid_request("`@id` must be a string").with_target(at + "@id"));
      }
      entry.id = std::string(id->as_string());
    }
    const BufferedValue* removed = annotation(members, "removed");
    if (removed != nullptr) {
      if (removed->kind() == ValueKind::Object) {
        const auto inner = sorted_members(*removed);
        const BufferedValue* reason = member(inner, "reason");
        // `ref_delta` takes `changed` as an unlink, but an owned entity has no existence apart
        // from its owner, so here the reason is refused and a removal means a delete.
        if (reason != nullptr && reason->kind() == ValueKind::String && reason->as_string() == "changed") {
          return std::unexpected(
              ODataError::invalid_request("an owned entity cannot be removed with reason \"changed\"; use \"deleted\"")
                  .with_target(trimmed(at)));
        }
      }
      entry.kind = DeltaEntry::Kind::Removed;
    }
    // Annotations are skipped by the entity parse, so a removed entry's
    // body is its plain members either way.
    auto parsed = entity(catalog, *target, element, at, static_cast<std::uint16_t>(depth + 1), details, chained);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    entry.body.push_back(std::move(*parsed));
    delta.entries.push_back(std::move(entry));
  }
  body.navs.emplace_back(nav->name, std::move(delta));
  return {};
}

// Reads a navigation given inline, without `@delta`. The shape must match the navigation: an array
// of objects for a collection, one object or null for a single one. Null still records the
// navigation, with no items, so it stays distinct from a navigation the body does not mention.
std::expected<void, ODataError> nested(const ServiceCatalog& catalog, const EntitySet& set, std::string_view key,
                                       const BufferedValue& value, const std::string& prefix, std::uint16_t depth,
                                       std::vector<ErrorDetail>& details, EntityBody& body,
                                       const ChainedBind* chained) {
  const std::string path = prefix + std::string(key);
  auto owned = owned_nav(set, key, prefix);
  if (!owned) return std::unexpected(std::move(owned.error()));
  const Navigation& nav = *set.nav(key);
  const EntitySet* target = catalog.set(nav.target);
  if (target == nullptr) return std::unexpected(ODataError::bug("a navigation names a missing set"));
  const auto wrong_shape = [&] {
    return ODataError::invalid_request(tick(key) + " has the wrong shape for a " +
                                       (nav.many ? "collection-valued" : "single-valued") + " navigation")
        .with_target(path);
  };
  Entities out;
  const auto next = static_cast<std::uint16_t>(depth + 1);
  if (value.is_null()) {
    if (nav.many) return std::unexpected(wrong_shape());
  } else if (value.kind() == ValueKind::Array) {
    if (!nav.many) return std::unexpected(wrong_shape());
    // Checks the kind of each element before parsing the first, since `entity` expects an object.
    // A stray number at the end of the array is thus reported ahead of an error inside an earlier
    // element.
    for (const auto element : value.elements()) {
      if (element.kind() != ValueKind::Object) {
        return std::unexpected(
            ODataError::invalid_request(tick(key) + " must be an array of objects").with_target(path));
      }
    }
    std::size_t i = 0;
    for (const auto element : value.elements()) {
      auto child = entity(catalog, *target, element, path + "[" + std::to_string(i++) + "]/", next, details, chained);
      if (!child) return std::unexpected(std::move(child.error()));
      out.items.push_back(std::move(*child));
    }
  } else if (value.kind() == ValueKind::Object) {
    if (nav.many) return std::unexpected(wrong_shape());
    auto child = entity(catalog, *target, value, path + "/", next, details, chained);
    if (!child) return std::unexpected(std::move(child.error()));
    out.items.push_back(std::move(*child));
  } else {
    return std::unexpected(wrong_shape());
  }
  body.navs.emplace_back(nav.name, std::move(out));
  return {};
}

// Keeps one value per column after binds and plain properties have landed in the same list. With
// `Item` bound to `/Items(7)`, a plain `ItemId` of 7 is dropped as a repeat, while 8 is refused.
// Two binds that share a column are compared in the same way.
std::expected<void, ODataError> dedupe(EntityBody& body, const std::string& prefix) {
  // Fewer than two values cannot clash. An empty `binds` is not enough to skip the pass, because a
  // null bind writes columns without leaving a BoundRef.
  if (body.binds.empty() && body.values.size() < 2) return {};
  ValueList kept;
  kept.reserve(body.values.size());
  for (auto& [name, value] : body.values) {
    if (const Value* earlier = find(kept, name.view())) {
      if (values_equal(*earlier, value)) continue;
      return std::unexpected(ODataError::invalid_request(tick(name.view()) +
                                                         " is given twice with different values (once through "
                                                         "`@odata.bind`)")
                                 .with_target(prefix + name.str()));
    }
    kept.emplace_back(std::move(name), std::move(value));
  }
  body.values = std::move(kept);
  return {};
}

// The first name an object of `value` gives twice (names compared as the
// reader decoded them, escapes and all), as the target of its second
// occurrence; `path` is where `value` sits ("" for the root).
std::optional<std::pair<std::string_view, std::string>> repeated_member(const BufferedValue& value,
                                                                        const std::string& path) {
  if (value.kind() == ValueKind::Array) {
    std::size_t i = 0;
    for (const auto element : value.elements()) {
      if (auto found = repeated_member(element, path + "[" + std::to_string(i++) + "]")) return found;
    }
    return std::nullopt;
  }
  if (value.kind() != ValueKind::Object) return std::nullopt;
  const std::string prefix = path.empty() ? path : path + "/";
  std::vector<std::string_view> keys;
  keys.reserve(value.size());
  for (const auto m : value.members()) keys.push_back(m.key);
  std::sort(keys.begin(), keys.end());
  // Equal names are neighbours once sorted. An object's own names are checked before its children,
  // so for `{"Notes":[{"No":1,"No":2}]}` the root passes, the search goes down through `Notes` and
  // `Notes[0]`, and the target is `Notes[0]/No`.
  if (const auto twice = std::adjacent_find(keys.begin(), keys.end()); twice != keys.end()) {
    return std::pair{*twice, prefix + std::string(*twice)};
  }
  for (const auto m : value.members()) {
    if (auto found = repeated_member(m.value, prefix + std::string(m.key))) return found;
  }
  return std::nullopt;
}

}  // namespace

std::expected<BufferedValue, ODataError> read_json(strict_json::Document& doc, std::string_view text) {
  strict_json::de::Reader reader(text);
  auto root = reader.read_document(doc);
  if (!root) {
    return std::unexpected(
        ODataError::invalid_request("the request body is not valid JSON: " + root.error().to_string()));
  }
  if (auto end = reader.finish(); !end) {
    return std::unexpected(
        ODataError::invalid_request("the request body is not valid JSON: " + end.error().to_string()));
  }
  // A member given twice would leave one of its values unread, so it is
  // refused here rather than one of them chosen.
  if (auto twice = repeated_member(*root, "")) {
    return std::unexpected(
        ODataError::invalid_request(tick(twice->first) + " is given more than once in one object of the request body")
            .with_target(std::move(twice->second)));
  }
  return *root;
}

// Success does not mean that the values were all accepted: conversion errors are left in
// `details`, and the properties concerned are missing from the returned body. A caller has to look
// at both.
std::expected<EntityBody, ODataError> parse_entity(const ServiceCatalog& catalog, const EntitySet& set,
                                                   std::string_view text, std::vector<ErrorDetail>& details,
                                                   const ChainedBind* chained) {
  // Declared here so that it lives until `entity` has returned, as the parse works on values and
  // key views read from the document.
  strict_json::Document doc(text);
  auto root = read_json(doc, text);
  if (!root) return std::unexpected(std::move(root.error()));
  if (root->kind() != ValueKind::Object) {
    return std::unexpected(ODataError::invalid_request("the request body must be a JSON object (one entity)"));
  }
  return entity(catalog, set, *root, "", 0, details, chained);
}

std::expected<EntityBody, ODataError> entity(const ServiceCatalog& catalog, const EntitySet& set,
                                             const BufferedValue& object, const std::string& prefix,
                                             std::uint16_t depth, std::vector<ErrorDetail>& details,
                                             const ChainedBind* chained) {
  // The root is depth 0 and each nested or delta entity adds one, so an object at exactly
  // `kMaxDepth` is still read. The test stands at the top of the recursion and so covers both ways
  // into it.
  if (depth > kMaxDepth) {
    return std::unexpected(ODataError::make(400, "QueryTooExpensive",
                                            "the request body nests more than " + std::to_string(kMaxDepth) + " levels")
                               .with_target(trimmed(prefix)));
  }
  EntityBody body;
  if (object.size() == 0) return body;
  // Members are taken in key order, not in the order of the text. The order of values, binds and
  // navigations in the body, and which structural error is reported first, therefore do not depend
  // on how the client arranged the object.
  for (const auto& m : sorted_members(object)) {
    const std::string path = prefix + std::string(m.key);
    if (m.key.starts_with('@')) continue;
    if (const std::size_t at = m.key.find('@'); at != std::string_view::npos) {
      const std::string_view name = m.key.substr(0, at);
      std::string_view note = m.key.substr(at + 1);
      if (note.starts_with("odata.")) note.remove_prefix(6);
      if (note == "bind") {
        if (auto ok = bind_nav(catalog, set, name, m.value, path, body, chained); !ok)
          return std::unexpected(std::move(ok.error()));
      } else if (note == "delta") {
        if (auto ok = delta_member(catalog, set, name, m.key, m.value, prefix, depth, details, body, chained); !ok) {
          return std::unexpected(std::move(ok.error()));
        }
      }
      continue;
    }
    if (const auto* prop = set.prop(m.key)) {
      auto typed = value_of(*prop, m.value);
      std::expected<void, std::string> fits;
      if (typed) fits = check_facets(set, *prop, *typed);
      // `fits` starts out as success and is set only when the conversion worked, so a failed
      // conversion is reported with its own message. Going on to the next member lets one answer
      // list several bad values.
      if (!typed || !fits) {
        details.push_back(ErrorDetail::make("Type", typed ? fits.error() : typed.error(), path)
                              .param("type", quoted(prop->ty.name())));
        continue;
      }
      Value v = std::move(*typed);
      // Comes after `check_facets`, so the facets are judged on the empty text the client sent and
      // not on the null that replaces it.
      if (set.writes.is_empty_as_null(m.key) && v.kind() == Value::Kind::String && v.as_string().view().empty()) {
        v = Value::null();
      }
      body.values.emplace_back(prop->name, std::move(v));
      continue;
    }
    if (set.nav(m.key) != nullptr) {
      if (auto ok = nested(catalog, set, m.key, m.value, prefix, depth, details, body, chained); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
      continue;
    }
    return std::unexpected(
        ODataError::invalid_request(tick(m.key) + " is not a property of " + tick(set.name.view())).with_target(path));
  }
  // Has to wait for the whole loop, since a bind and the plain property it overlaps may be far
  // apart in key order. Child entities have already been through this in their own call.
  if (auto ok = dedupe(body, prefix); !ok) return std::unexpected(std::move(ok.error()));
  return body;
}

// Finds the entity of `set` that a URL addresses and returns its key as text; `bind_nav` converts
// it to typed values afterwards. For `/svc/Items(7)?x=1` the query is cut, the segments before
// `Items(7)` are dropped, and `/Items(7)` is parsed.
std::expected<std::string, std::string> entity_in_url(const ServiceCatalog& catalog, const EntitySet& set,
                                                      std::string_view url) {
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    const std::size_t slash = rest.find('/', start);
    segments.push_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::optional<std::size_t> found;
  // Searches from the end so that a leading part of the URL that happens to equal the set name is
  // passed over: `/Items/Items(7)` matches the second segment. Decrementing inside the condition
  // lets the unsigned index reach 0 without wrapping in the body.
  for (std::size_t i = segments.size(); i-- > 0;) {
    const std::string_view s = segments[i];
    if (s.substr(0, s.find('(')) == set.name.view()) {
      found = i;
      break;
    }
  }
  if (!found) return std::unexpected(tick(url) + " is not the URL of an entity of " + tick(set.name.view()));
  // Joins the segments again from the match onward, which also restores a slash that belonged to a
  // key, as in `Items('a/b')`. Later segments are kept, so that `parse_path` judges the whole
  // remainder and not just the matching part.
  std::string path;
  for (std::size_t i = *found; i < segments.size(); ++i) {
    path += '/';
    path += segments[i];
  }
  auto target = path::parse_path(path, catalog);
  const auto* one = target ? std::get_if<path::Entity>(&target->form) : nullptr;
  // A match by name is not enough: the path must parse, take the form of a single entity, and
  // belong to the expected set.
  if (one == nullptr || one->set != set.name.view()) {
    return std::unexpected(tick(url) + " does not address one entity of " + tick(set.name.view()));
  }
  return one->key;
}

}  // namespace velid_webdata_odata::write::body
