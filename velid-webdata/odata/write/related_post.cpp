// POST through a collection navigation (`/Orders(1)/Lines`): a new entity
// of the target set, linked to the entity the path starts at. Over foreign
// keys the new row takes the parent's values in its link columns; over a
// link table the new row and its link row are inserted together.
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/odata/write/reread.h"
#include "velid-webdata/odata/write/stored.h"
#include "velid-webdata/rewrite/policy.h"

namespace velid_webdata_odata::write {

namespace {

namespace policy = velid_webdata_rewrite::policy;
using velid_webdata_catalog::entity_set::Navigation;
using velid_webdata_catalog::refusal::Method;

constexpr Method kPostAllowed[] = {Method::Get};

std::expected<Stored, ODataError> parent_row(const Engine& engine, const Planning& planning, const EntitySet& set,
                                             const std::string& key_text, policy::Operation op) {
  auto key = key_values(set, key_text);
  if (!key) return std::unexpected(ODataError::invalid_request(std::move(key.error())));
  auto row = read_stored(engine, planning, set, *key, op, {});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row)
    return std::unexpected(ODataError::not_found("no entity of `" + set.name.str() + "` has the requested key"));
  return std::move(**row);
}

std::expected<body::EntityBody, ODataError> new_entity(const Engine& engine, Planning& planning,
                                                       const EntitySet& target) {
  if (!planning.request.body) return std::unexpected(ODataError::invalid_request("a POST needs an entity in its body"));
  auto body = parse_request_body(engine, planning, target);
  if (!body) return std::unexpected(std::move(body.error()));
  if (auto ok = check_binds(engine, planning, *body); !ok) return std::unexpected(std::move(ok.error()));
  return body;
}

// Over a link table: the parent read under the caller's update decision and
// held to the request's preconditions, the entity inserted through the
// target's add binding, then its link row naming both, then the answer's
// read of the new entity.
std::expected<void, ODataError> plan_linked_post(const Engine& engine, Planning& planning, const EntitySet& source,
                                                 const Navigation& nav, const EntitySet& target,
                                                 const std::string& key_text) {
  auto parent = parent_row(engine, planning, source, key_text, policy::Operation::Update);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto matched = check_conditions(source, *parent, planning.request);
  if (!matched) return std::unexpected(std::move(matched.error()));
  auto body = new_entity(engine, planning, target);
  if (!body) return std::unexpected(std::move(body.error()));
  // The write is held to the parent's ETag: a precondition that fails
  // reports the parent's current one.
  planning.planned.etag_target.emplace(source.name, parent->key(source.key));
  if (auto ok = push_parent_exists(engine, planning, source, *parent, ""); !ok) return ok;
  if (*matched) {
    if (auto ok = push_etag_unchanged(engine, planning, source, *parent, ""); !ok) return ok;
  }
  auto binding = write_binding(engine, target, velid_webdata_catalog::binding::BindingKind::Kind::Add);
  if (!binding) return std::unexpected(std::move(binding.error()));
  if (*binding != nullptr) {
    if (auto ok = refuse_unapplied_binding(target, **binding); !ok) return ok;
  }
  auto forced = forced_values(target, *binding);
  if (!forced) return std::unexpected(std::move(forced.error()));
  auto inserted = insert_entity(engine, planning, InsertInput{target, *body, {}, {}, "", std::move(*forced)});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  if (!planning.details.empty()) return std::unexpected(validation(std::move(planning.details)));
  const std::uint32_t created = *inserted;
  const EntitySet& table = engine.catalog().link_table(*nav.link);
  ValueList row;
  Links links;
  for (const auto& [own, column] : nav.link->pairs_in) {
    const Value* v = parent->value(own);
    row.emplace_back(SharedStr(column), v != nullptr ? *v : Value::null());
  }
  for (const auto& [column, theirs] : nav.link->pairs_out) {
    const Value* known = find(body->values, theirs);
    links.emplace_back(SharedStr(column),
                       Created{created, SharedStr(theirs), known ? std::optional<Value>(*known) : std::nullopt});
  }
  auto index = push_insert(engine, planning, table, row, links, "");
  if (!index) return std::unexpected(std::move(index.error()));
  if (!planning.details.empty()) return std::unexpected(validation(std::move(planning.details)));
  // Read back once the link row is in, so an expansion over this link
  // shows the parent.
  return push_created_reread(engine, planning, target, *body, created);
}

}  // namespace

std::expected<void, ODataError> plan_related_post(const Engine& engine, Planning& planning,
                                                  const path::Related& related, std::optional<Return> ret) {
  const auto* from = std::get_if<std::string>(&related.from);
  if (from == nullptr) {
    return std::unexpected(
        ODataError::not_implemented("a reference written through a batch reference is not supported"));
  }
  if (related.steps.size() != 1) {
    return std::unexpected(ODataError::not_implemented(
        "a reference through a path of several navigations is not supported; address the entity that holds the key"));
  }
  const EntitySet* source = engine.catalog().set(related.from_set);
  if (source == nullptr) {
    return std::unexpected(ODataError::not_found("the resource `" + related.from_set + "` does not exist"));
  }
  const path::NavStep& step = related.steps.front();
  const Navigation* nav = source->nav(step.name.view());
  if (nav == nullptr) return std::unexpected(ODataError::bug("the path named an unknown navigation"));
  const EntitySet* target = engine.catalog().set(nav->target);
  if (target == nullptr) return std::unexpected(ODataError::bug("a navigation names a missing set"));
  if (!nav->many || step.key || related.single) {
    return std::unexpected(ODataError::method_not_allowed(
        kPostAllowed, "POST creates an entity in a collection-valued navigation property"));
  }
  if (auto reason = target->read_only_reason()) {
    return std::unexpected(ODataError::method_not_allowed(kPostAllowed, *reason));
  }
  planning.planned.representation = !ret || *ret == Return::Representation;
  if (nav->link && planning.chained) {
    return std::unexpected(
        ODataError::not_implemented("a many-to-many navigation of an entity created in the same atomicity group "
                                    "cannot be posted to: its link row names both ends, and the other end is read "
                                    "before the group runs"));
  }
  if (nav->link) return plan_linked_post(engine, planning, *source, *nav, *target, *from);
  // An entity an earlier request of the atomicity group creates is taken
  // from the group's chain: a key the database assigns is bound when the
  // group runs.
  auto parent = planning.chained ? fresh_stored(engine, planning.group, *source, *planning.chained)
                                 : parent_row(engine, planning, *source, *from, policy::Operation::Fetch);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto body = new_entity(engine, planning, *target);
  if (!body) return std::unexpected(std::move(body.error()));
  Links links;
  for (const auto& [own, theirs] : nav->pairs) {
    const Value* v = parent->value(own);
    links.emplace_back(SharedStr(theirs), v != nullptr ? *v : Value::null());
  }
  return plan_create_linked(engine, planning, *target, *body, {}, std::move(links));
}

}  // namespace velid_webdata_odata::write
