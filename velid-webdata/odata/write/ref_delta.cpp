// `Nav@delta` entries of a navigation the updated entity does not own: each
// names an existing entity by `@id` and links it to the entity (sets its
// foreign-key columns, or adds the link-table row), unlinks it (clears
// them, or removes the row) or deletes it. Every change is a write planned
// as its kind always is.
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/odata/write/stored.h"
#include "velid-webdata/rewrite/policy.h"

namespace velid_webdata_odata::write {

namespace {

namespace policy = velid_webdata_rewrite::policy;
using body::RefAction;
using velid_webdata_catalog::entity_set::Navigation;

struct Parent {
  const EntitySet& set;
  const Stored& stored;
  const std::string& prefix;
  bool etag_matched = false;
  bool etag_pushed = false;  // its ETag held once, before the first link row changes
};

struct Entry {
  const body::RefEntry& ref;
  const Navigation& nav;
  const EntitySet& target;
  std::string at;  // "Tags[0]"
};

std::string no_such(const Entry& e) { return "`" + e.nav.name.str() + "` of this entity has no such entity"; }

Value value_or_null(const Stored& row, std::string_view column) {
  const Value* v = row.value(column);
  return v != nullptr ? *v : Value::null();
}

// The entity the entry names, read under the caller's delete decision for
// a delete, its update decision otherwise.
std::expected<Stored, ODataError> named(const Engine& engine, const Planning& planning, const Entry& e) {
  auto key = key_values(e.target, e.ref.key);
  if (!key) return std::unexpected(ODataError::invalid_request(std::move(key.error())).with_target(e.at));
  const auto op = e.ref.action == RefAction::Delete ? policy::Operation::Remove : policy::Operation::Update;
  auto found = read_stored(engine, planning, e.target, *key, op, {});
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return std::move(**found);
  if (e.ref.action == RefAction::Add) {
    return std::unexpected(
        ODataError::invalid_request("`" + e.ref.url + "` names no entity of `" + e.target.name.str() + "`")
            .with_target(e.at));
  }
  return std::unexpected(ODataError::not_found(no_such(e)).with_target(e.at));
}

bool linked(const Parent& p, const Entry& e, const Stored& entity) {
  for (const auto& [own, theirs] : e.nav.pairs) {
    const Value* a = p.stored.value(own);
    const Value* b = entity.value(theirs);
    if (a == nullptr || b == nullptr || a->is_null() || b->is_null() || !values_equal(*a, *b)) return false;
  }
  return true;
}

bool entry_etag(const Parent& p, const Entry& e) { return p.etag_matched && e.target.token_columns().has_value(); }

// A foreign-key navigation: the entry's columns PATCHed, or the entry deleted.
std::expected<void, ODataError> plan_keyed_entry(const Engine& engine, Planning& planning, const Parent& p,
                                                 const Entry& e, const Stored& entity) {
  const bool is_linked = linked(p, e, entity);
  if (e.ref.action != RefAction::Add && !is_linked) {
    return std::unexpected(ODataError::not_found(no_such(e)).with_target(e.at));
  }
  if (e.ref.action == RefAction::Delete) {
    auto gone = delete_entity(engine, planning, e.target, entity, entry_etag(p, e), e.at + "/");
    if (!gone) return std::unexpected(std::move(gone.error()));
    planning.planned.checked.push_back(*gone);
    return {};
  }
  body::EntityBody patch;
  for (const auto& [own, theirs] : e.nav.pairs) {
    patch.values.emplace_back(SharedStr(theirs),
                              e.ref.action == RefAction::Add ? value_or_null(p.stored, own) : Value::null());
  }
  const UpdateRequest update{{}, e.at + "/", e.target, entity, patch, false, false, entry_etag(p, e)};
  auto done = update_entity(engine, planning, update);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// A many-to-many navigation: its link row added or removed, or the entry
// deleted with it.
std::expected<void, ODataError> plan_link_entry(const Engine& engine, Planning& planning, Parent& p, const Entry& e,
                                                const Stored& entity) {
  // Adding or removing a link row updates both ends: each is held to the
  // caller's row policy, as a `$ref` write is. A deleted entry is held to
  // the remove decision its delete reads under.
  if (e.ref.action != RefAction::Delete) {
    if (auto ok = update_gate(engine, planning, p.set, p.stored); !ok) return ok;
    if (auto ok = update_gate(engine, planning, e.target, entity); !ok) return ok;
  }
  const EntitySet& table = engine.catalog().link_table(*e.nav.link);
  const auto [row, link_key] = link_row(table, e.nav, p.stored, entity);
  auto link = read_stored(engine, planning, table, link_key, policy::Operation::Fetch, {});
  if (!link) return std::unexpected(std::move(link.error()));
  if (e.ref.action == RefAction::Add && *link) return {};  // linked already: nothing changes
  if (e.ref.action != RefAction::Add && !*link)
    return std::unexpected(ODataError::not_found(no_such(e)).with_target(e.at));
  if (p.etag_matched && !p.etag_pushed) {
    p.etag_pushed = true;
    if (auto ok = push_etag_unchanged(engine, planning, p.set, p.stored, p.prefix); !ok) return ok;
  }
  if (e.ref.action == RefAction::Add) {
    if (auto ok = push_parent_exists(engine, planning, p.set, p.stored, p.prefix); !ok) return ok;
    if (auto ok = push_entity_exists(engine, planning, e.target, entity, no_such(e), e.at); !ok) return ok;
    auto index = push_insert(engine, planning, table, row, {}, e.at + "/");
    if (!index) return std::unexpected(std::move(index.error()));
    return {};
  }
  // A deleted entry takes its link row with it: its own set may declare
  // no navigation back through this table.
  auto index = push_link_row_delete(engine, planning, table, link_key, e.at);
  if (!index) return std::unexpected(std::move(index.error()));
  planning.planned.checked.push_back(*index);
  if (e.ref.action == RefAction::Unlink) return {};
  auto gone = delete_entity(engine, planning, e.target, entity, entry_etag(p, e), e.at + "/");
  if (!gone) return std::unexpected(std::move(gone.error()));
  planning.planned.checked.push_back(*gone);
  return {};
}

}  // namespace

std::expected<void, ODataError> plan_ref_delta(const Engine& engine, Planning& planning, const EntitySet& set,
                                               const Stored& parent, const std::string& prefix, bool etag_matched,
                                               const Navigation& nav, const std::vector<body::RefEntry>& entries) {
  const EntitySet* target = engine.catalog().set(nav.target);
  if (target == nullptr) return std::unexpected(ODataError::bug("a navigation names a missing set"));
  Parent p{set, parent, prefix, etag_matched, false};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry e{entries[i], nav, *target, prefix + nav.name.str() + "[" + std::to_string(i) + "]"};
    auto entity = named(engine, planning, e);
    if (!entity) return std::unexpected(std::move(entity.error()));
    auto ok =
        nav.link ? plan_link_entry(engine, planning, p, e, *entity) : plan_keyed_entry(engine, planning, p, e, *entity);
    if (!ok) return ok;
  }
  return {};
}

}  // namespace velid_webdata_odata::write
