// PATCH and PUT of one entity: the stored entity is read first (under lock
// inside the group's transaction where its backend has transactions), the
// request's conditions are held against it, and the update (with the writes
// of the owned children a deep update names) is planned from it.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/odata/path.h"
#include "velid-webdata/odata/policy_error.h"
#include "velid-webdata/odata/write/hierarchy.h"
#include "velid-webdata/odata/write/keyed.h"
#include "velid-webdata/odata/write/reread.h"
#include "velid-webdata/odata/write/stored.h"
#include "velid-webdata/rewrite/policy.h"

namespace velid_webdata_odata::write {

namespace {

namespace node = ir::plan::node;
namespace policy = velid_webdata_rewrite::policy;
using velid_webdata_catalog::entity_set::Navigation;
using velid_webdata_catalog::refusal::Method;
using velid_webdata_catalog::refusal::WriteKind;

// Trailing slashes go, so the path that serves as a prefix for a child's properties can name the
// child itself: `Lines[2]/` becomes `Lines[2]`. An empty prefix stays empty.
std::string entity_target(std::string prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix;
}

bool left_alone(const std::vector<SharedStr>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const SharedStr& n) { return n.view() == name; });
}

// Builds the plan of one row update and pushes it as a member of the group, returning what the
// push gives back as its index. The key comes from the stored row and not from the request, so the
// update addresses the row that was read. `assign` holds the new values; the version column is
// handled here and not by the caller.
std::expected<std::uint32_t, ODataError> push_update(const Engine& engine, Planning& planning, const EntitySet& set,
                                                     const Stored& stored, const ValueList& assign, bool returning,
                                                     bool etag_matched, const std::string& prefix) {
  ir::plan::Plan plan;
  auto keys = cas::key_values(plan, set, stored.key(set.key));
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto bump = cas::version_bump(engine, set, stored);
  if (!bump) return std::unexpected(std::move(bump.error()));
  std::vector<ir::plan::NamedExpr> items;
  for (const auto& [name, v] : assign) {
    // Leaving the column out here also avoids naming it twice, since it is added below either as a
    // plain value or as an increment.
    if (*bump && name.view() == (*bump)->column) continue;  // the server advances it
    auto e = plan.expr(ir::expr::Expr(ir::expr::Literal{v}));
    if (!e) return std::unexpected(error::from_build_error(e.error()));
    items.push_back({name, *e});
  }
  std::vector<ir::plan::AtomicIncrement> increments;
  // The version advances in one of two ways. When the bump carries a `next` value, that value is
  // written like any other column; when it carries none, the update adds 1 to the column, so a
  // stored 4 becomes 5 without the new number being known here. A set without a bump gets neither.
  const bool set_bump = *bump && (*bump)->next;
  if (set_bump) {
    auto e = plan.expr(ir::expr::Expr(ir::expr::Literal{*(*bump)->next}));
    if (!e) return std::unexpected(error::from_build_error(e.error()));
    items.push_back({SharedStr((*bump)->column), *e});
  } else if (*bump) {
    increments.push_back({SharedStr((*bump)->column), 1});
  }
  // The guard is built from the stored row, so the update is tied to the state the conditions were
  // held against. It needs the bump as well, which is why the bump is worked out first.
  auto guard = cas::write_guard(plan, set, stored, etag_matched, *bump);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The full row is asked for only when the caller will answer from it; nested updates pass false
  // and get nothing back.
  auto root = plan.add(node::Update{set.source_ref(), ir::plan::Selector::of_keys(std::move(*keys)), std::move(items),
                                    std::move(increments), std::move(*guard),
                                    returning ? ir::plan::Returning::Full : ir::plan::Returning::Nothing});
  if (!root) return std::unexpected(error::from_plan_build_error(root.error()));
  auto op = plan_write_member(engine, planning, std::move(plan), *root);
  if (!op) return std::unexpected(std::move(op.error()));
  ir::group::GroupMember member;
  member.op = std::move(*op);
  // The row read before must still be there: no row updated fails the group.
  member.op.flag = returning;
  return planning.group.push(std::move(member), prefix, set.source_ref());
}

// A nested body's key: its own key values, a link column filled from its parent.
std::optional<ValueList> child_key(const EntitySet& target, const ValueList& values, const Links& links) {
  // The key is built in the order of the target's key columns, with a value in the body taken
  // before the link. For a target keyed by OrderId and No, linked by OrderId to a parent with Id
  // 7, the body {"No":1} gives OrderId 7, No 1. A body without No gives no key at all, never a
  // partial one.
  ValueList key;
  for (const auto& name : target.key) {
    if (const Value* v = find(values, name)) {
      key.emplace_back(SharedStr(name), *v);
      continue;
    }
    const auto link = std::find_if(links.begin(), links.end(), [&](const auto& l) { return l.first.view() == name; });
    // A link that holds something other than a plain value counts as missing here, because the key
    // must be compared with stored rows while planning.
    const Value* fixed = link != links.end() ? std::get_if<Value>(&link->second) : nullptr;
    if (fixed == nullptr) return std::nullopt;
    key.emplace_back(SharedStr(name), *fixed);
  }
  return key;
}

// The key an `@id` names: the id is the service root (which may be left
// out) and the path of one entity of the target set by its key.
std::expected<std::optional<ValueList>, ODataError> id_key(const Engine& engine, const EntitySet& target,
                                                           const std::optional<std::string>& id,
                                                           const std::string& prefix) {
  // No `@id` is not an error: the result is a success without a key, and the caller decides
  // whether it can go on without one.
  if (!id) return std::nullopt;
  std::string_view rest = *id;
  if (rest.starts_with(engine.config().root)) rest.remove_prefix(engine.config().root.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  // The leading slashes were stripped so that exactly one can be put back: `Lines(1)` and
  // `/Lines(1)` parse alike, with or without the service root before them.
  auto parsed = path::parse_path("/" + std::string(rest), engine.catalog());
  const auto* one = parsed ? std::get_if<path::Entity>(&parsed->form) : nullptr;
  // One error covers an id that does not parse, one that names something other than a single
  // entity, and one that names an entity of another set.
  if (one == nullptr || one->set != target.name.view()) {
    return std::unexpected(
        ODataError::invalid_request("`" + *id + "` is not the id of an entity of `" + target.name.str() + "`")
            .with_target(prefix + "@id"));
  }
  auto typed = key_values(target, one->key);
  if (!typed) return std::unexpected(ODataError::invalid_request(std::move(typed.error())));
  return *typed;
}

// What the writes of one navigation share. The first three members are references, so the catalog,
// the stored parent and its expanded children must outlive it. `current` holds the children as
// they were read before any write was planned, and `link_columns` repeats the column names of
// `links`, for an update to leave out of a PUT's reset.
struct Related {
  const Navigation& nav;
  const EntitySet& target;
  const std::vector<Stored>& current;
  Links links;
  std::vector<SharedStr> link_columns;
  bool put = false;
  bool etag_matched = false;
};

// Updates the child when its key is among the children read with the parent, and inserts it
// otherwise. A child without a full key cannot be looked up and is therefore inserted. The update
// goes back through `update_entity`, so a nested body may carry nested payloads of its own, to any
// depth.
std::expected<void, ODataError> upsert_child(const Engine& engine, Planning& planning, const Related& r,
                                             const body::EntityBody& child, const std::optional<ValueList>& key,
                                             const std::string& prefix, bool put, std::vector<ValueList>& kept) {
  const Stored* found = key ? find_stored(r.target, r.current, *key) : nullptr;
  if (found != nullptr) {
    // The links are checked before the update, with the child's path, so that a body naming its
    // own link values is held to this parent.
    if (auto ok = check_links(r.target, child, r.links, prefix); !ok) return ok;
    // The link columns are left out of a PUT's reset. Without that, a link column that is not part
    // of the child's key and is not named in the body would be set to its default, and the child
    // would lose its parent.
    const UpdateRequest nested{r.link_columns, prefix, r.target, *found, child, false, put, r.etag_matched};
    auto done = update_entity(engine, planning, nested);
    if (!done) return std::unexpected(std::move(done.error()));
    kept.push_back(*key);
    return {};
  }
  const InsertInput input{r.target, child, r.links, {}, prefix};
  auto inserted = insert_entity(engine, planning, input);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // A child inserted without a known key is not recorded, which is harmless: the deletes that
  // follow walk the children read earlier, and a new row is not among them.
  if (key) kept.push_back(*key);
  return {};
}

// Plans the writes of one owned navigation, from either of two payloads. A full list of entities
// replaces the children, while a delta touches only the children it names. Paths for errors are
// built from the parent's prefix, so they grow with the nesting.
std::expected<void, ODataError> write_related(const Engine& engine, Planning& planning, const Related& r,
                                              const body::NavPayload& payload, const std::string& prefix) {
  const std::string name = r.nav.name.str();
  const auto element = [&](std::size_t i) {
    // The index appears only for a navigation to many: the second of several Lines is `Lines[1]/`,
    // while a single related entity is just its name and a slash.
    return prefix + name + (r.nav.many ? "[" + std::to_string(i) + "]/" : "/");
  };
  std::vector<ValueList> kept;
  if (const auto* entities = std::get_if<body::Entities>(&payload)) {
    for (std::size_t i = 0; i < entities->items.size(); ++i) {
      const auto& child = entities->items[i];
      const auto key = child_key(r.target, child.values, r.links);
      if (auto ok = upsert_child(engine, planning, r, child, key, element(i), r.put, kept); !ok) return ok;
    }
    // The payload replaces the related entities: those it leaves out go.
    for (const Stored& s : r.current) {
      const ValueList key = s.key(r.target.key);
      if (std::any_of(kept.begin(), kept.end(), [&](const ValueList& k) { return same_key(k, key); })) continue;
      auto gone = delete_entity(engine, planning, r.target, s, r.etag_matched, prefix + name + "/");
      if (!gone) return std::unexpected(std::move(gone.error()));
      planning.planned.checked.push_back(*gone);
    }
    return {};
  }
  if (const auto* delta = std::get_if<body::Delta>(&payload)) {
    for (std::size_t i = 0; i < delta->entries.size(); ++i) {
      const auto& entry = delta->entries[i];
      const std::string at = prefix + name + "[" + std::to_string(i) + "]/";
      // A removed entry needs a body element too: its key values are read from there, and
      // `front()` requires one to exist.
      const auto& child = entry.body.front();
      std::optional<ValueList> key = child_key(r.target, child.values, r.links);
      if (!key) {
        // Key values in the entry come first, and `@id` is looked at only when they and the links
        // do not give a full key. The key may still be missing after this: an upsert then inserts,
        // while a removal is refused below.
        auto by_id = id_key(engine, r.target, entry.id, at);
        if (!by_id) return std::unexpected(std::move(by_id.error()));
        key = std::move(*by_id);
      }
      if (entry.kind == body::DeltaEntry::Kind::Upsert) {
        // A delta entry changes what it names and never replaces the entity.
        if (auto ok = upsert_child(engine, planning, r, child, key, at, false, kept); !ok) return ok;
        continue;
      }
      if (!key) {
        return std::unexpected(
            ODataError::invalid_request("a removed entry needs `@id` or its key").with_target(entity_target(at)));
      }
      // The search covers just the children of this parent, so an entry that names a child of
      // another parent ends in not found and deletes nothing.
      const Stored* found = find_stored(r.target, r.current, *key);
      if (found == nullptr) {
        return std::unexpected(ODataError::not_found("`" + name + "` of this entity has no entity with that key")
                                   .with_target(entity_target(at)));
      }
      auto gone = delete_entity(engine, planning, r.target, *found, r.etag_matched, at);
      if (!gone) return std::unexpected(std::move(gone.error()));
      planning.planned.checked.push_back(*gone);
    }
    return {};
  }
  // References are sent to `plan_ref_delta` by `update_entity` before this function is called, so
  // arriving here means the planner itself went wrong, not the request.
  return std::unexpected(ODataError::bug("a reference delta reached the writes of an owned navigation"));
}

}  // namespace

// The body's values; a PUT also resets every other writable property to its default.
ValueList put_values(const EntitySet& set, const ValueList& values, bool put, const std::vector<SharedStr>& leave) {
  ValueList out = values;
  if (!put) return out;
  for (const auto& p : set.properties) {
    const std::string_view name = p.name.view();
    // For a set with the key Id and the properties Note and Qty, a PUT of {"Note":"p7"} gives Note
    // p7 and Qty its default. Id stays out as a key, and computed properties and those in `leave`
    // are not touched either.
    if (find(values, name) != nullptr || set.is_key(name) || set.writes.is_computed(name) || left_alone(leave, name)) {
      continue;
    }
    out.emplace_back(p.name, set.writes.default_of(name));
  }
  return out;
}

// The written values without the key values equal to the stored ones; a
// key value that differs is kept, for the value checks to refuse.
std::expected<ValueList, ODataError> without_key(const EntitySet& set, const ValueList& written, const Stored& stored,
                                                 const std::string& /*prefix*/) {
  ValueList out;
  for (const auto& [name, v] : written) {
    if (set.is_key(name.view())) {
      const Value* was = stored.value(name.view());
      // A body may repeat its own key without that counting as a change. With Id 1 stored,
      // {"Id":1} leaves an empty list, while {"Id":9} goes on to the checks.
      if (was != nullptr && values_equal(*was, v)) continue;
    }
    out.emplace_back(name, v);
  }
  return out;
}

// Plans one entity's update and then the writes of its navigations, calling itself through
// `write_related` for nested children. The values pass through a fixed order: PUT defaults,
// removal of the unchanged key, value checks, forced values, hashing, stamping. The result is the
// group member that updates the row, or nothing when no column of the row itself is written.
std::expected<std::optional<std::uint32_t>, ODataError> update_entity(const Engine& engine, Planning& planning,
                                                                      const UpdateRequest& update) {
  const EntitySet& set = update.set;
  // Checked here as well as at the request's entry, because a nested child belongs to another set,
  // which may refuse updates even though its parent allows them.
  if (auto refusal = set.check_write(WriteKind::Update)) return std::unexpected(error::from_refusal(*refusal));
  const ValueList written = put_values(set, update.body.values, update.put, update.leave_out);
  auto changed = without_key(set, written, update.stored, update.prefix);
  if (!changed) return std::unexpected(std::move(changed.error()));
  auto assign = check_update_values(engine, planning, set, *changed, update.stored, update.prefix);
  if (!assign) return std::unexpected(std::move(assign.error()));
  // Forced values join after `check_update_values`, so they are not measured by the checks meant
  // for the client's values, but before hashing and stamping, which then see them too.
  overlay(*assign, update.forced);
  if (auto ok = hash_values(set, *assign, update.prefix); !ok) return std::unexpected(std::move(ok.error()));
  stamp_row(set, planning, policy::Operation::Update, *assign);
  std::optional<std::uint32_t> index;
  // A request that writes only related entities leaves nothing to assign; the row's own update and
  // its checks are skipped, and the navigations below are still planned.
  if (!assign->empty()) {
    static const Links kNoLinks;
    const ValueList key = update.stored.key(set.key);
    // The hook checks get the key together with the new values: for the key Id 1 and a new Qty 5
    // the modeled row is Id 1, Qty 5. Unchanged columns are not in it.
    ValueList modeled = key;
    for (const auto& pair : *assign) modeled.push_back(pair);
    const WriteModel write{set.source_ref(), policy::Operation::Update, {std::move(modeled)}, false};
    // The hooks are pushed in two halves around the update: this call pushes its part first and
    // hands back `after`, which `push_after` adds once the update is in the group. Moving either
    // across `push_update` changes which state of the row it meets.
    auto after = push_hook_checks(engine, planning, set, write, update.prefix);
    if (!after) return std::unexpected(std::move(after.error()));
    const UniqueWrite unique{set, key, *assign, kNoLinks, &update.stored, update.prefix, false};
    if (auto ok = push_unique_checks(engine, planning, unique); !ok) return std::unexpected(std::move(ok.error()));
    auto pushed = push_update(engine, planning, set, update.stored, *assign, update.returning, update.etag_matched,
                              update.prefix);
    if (!pushed) return std::unexpected(std::move(pushed.error()));
    if (auto ok = push_after(planning, std::move(*after), update.prefix); !ok) return std::unexpected(ok.error());
    planning.planned.checked.push_back(*pushed);
    index = *pushed;
    if (auto ok = hierarchy::push_move_checks(engine, planning, set, update.stored, *assign, update.prefix); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  // The test is on the payloads and not on `index`, so it also covers a request that changes only
  // children and pushes no update of the parent.
  if (!update.body.navs.empty()) {
    if (auto ok = push_parent_exists(engine, planning, set, update.stored, update.prefix); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  for (const auto& [name, payload] : update.body.navs) {
    // The lookup is dereferenced at once, so each name in `navs` must already be a navigation of
    // this set.
    const Navigation& nav = *set.nav(name.view());
    if (const auto* refs = std::get_if<body::Refs>(&payload)) {
      if (auto ok = plan_ref_delta(engine, planning, set, update.stored, update.prefix, update.etag_matched, nav,
                                   refs->entries);
          !ok) {
        return std::unexpected(std::move(ok.error()));
      }
      continue;
    }
    const EntitySet* target = engine.catalog().set(nav.target);
    if (target == nullptr) return std::unexpected(ODataError::bug("a navigation names a missing set"));
    // The children must have been read together with the entity. A navigation missing from
    // `expanded` counts as having no children, and everything its payload names would be planned
    // as an insert.
    const auto at = update.stored.expanded.find(name);
    static const std::vector<Stored> kNone;
    Related related{nav, *target, at != update.stored.expanded.end() ? at->second : kNone, {}, {}, update.put, false};
    // A matched ETag of the parent is passed on only to a target that has token columns of its
    // own.
    related.etag_matched = update.etag_matched && target->token_columns().has_value();
    // Each pair names a parent column and the child column that points to it: for Id and OrderId
    // with a stored Id 1, the link is OrderId 1. The value comes from the row as it was read, not
    // from the values this request assigns, and a column the row lacks links as null.
    for (const auto& [parent, child] : nav.pairs) {
      const Value* v = update.stored.value(parent);
      related.links.emplace_back(SharedStr(child), v != nullptr ? *v : Value::null());
      related.link_columns.emplace_back(child);
    }
    if (auto ok = write_related(engine, planning, related, payload, update.prefix); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  return index;
}

std::expected<void, ODataError> plan_update(const Engine& engine, Planning& planning, const EntitySet& set,
                                            std::string_view key_text, std::optional<Return> ret) {
  // Refused before the key and the body are parsed, so a set that takes no updates gives the same
  // answer whatever the request holds.
  if (auto reason = set.refuses(WriteKind::Update)) {
    return std::unexpected(error::from_refusal(set.refused(*reason, true)));
  }
  const bool put = planning.request.method == Method::Put;
  if (!planning.request.body) {
    return std::unexpected(ODataError::invalid_request("an update needs an entity in its body"));
  }
  // A chained entity's key comes from the group's chain, not the URL.
  auto key = planning.chained ? ValueList{} : key_values(set, key_text);
  if (!key) return std::unexpected(ODataError::invalid_request(std::move(key.error())));
  auto body = parse_request_body(engine, planning, set);
  if (!body) return std::unexpected(std::move(body.error()));
  return plan_update_of(engine, planning, set, *key, *body, put, ret);
}

namespace {

// PATCH or PUT of the entity an earlier request of the atomicity group
// creates: taken from the chain, held to the conditions it can meet, and
// answered from the written row (its key may be known only then).
std::expected<void, ODataError> plan_chained_update(const Engine& engine, Planning& planning, const EntitySet& set,
                                                    const body::EntityBody& body, bool put, std::optional<Return> ret,
                                                    const velid_webdata_catalog::binding::OperationBinding* binding,
                                                    ValueList forced) {
  if (binding != nullptr && binding->filter) {
    return std::unexpected(ODataError::not_implemented(
        "`" + set.name.str() +
        "` has an operation binding with criteria, which an entity created in the same atomicity group cannot be "
        "tested against before the group runs"));
  }
  if (!body.navs.empty()) {
    return std::unexpected(ODataError::not_implemented(
        "a nested payload (`@delta`, nested entities, references) cannot update an entity created in the same "
        "atomicity group: which related entities it has is not known before the group runs"));
  }
  // There is no row to read yet, so the stored entity is made up from what the chain knows. It
  // then goes through the same `update_entity` as a row that was read.
  auto stored = fresh_stored(engine, planning.group, set, *planning.chained);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (auto ok = check_without_read(engine, set, planning, "update"); !ok) return std::unexpected(ok.error());
  if (auto ok = check_conditions_fresh(set, planning.request); !ok) return std::unexpected(ok.error());
  PlannedWrite& planned = planning.planned;
  planned.representation = ret == Return::Representation;
  const ValueList key = stored->key(set.key);
  set_written_key(planning.group, *stored, key, planned);
  ValueList chained = body.values;
  // The copy for the chain must be made before `forced` is moved into the update request just
  // below.
  overlay(chained, forced);
  const UpdateRequest update{{}, "", set, *stored, body, true, put, false, std::move(forced)};
  auto index = update_entity(engine, planning, update);
  if (!index) return std::unexpected(std::move(index.error()));
  // The chain takes the new values once the update is planned, so that a later request of the
  // group that names this entity starts from them.
  planning.group.chain.overlay(*planning.chained, chained);
  if (!planning.details.empty()) return std::unexpected(validation(std::move(planning.details)));
  return push_updated_reread(engine, planning, set, body, key, *index);
}

}  // namespace

// Looks up the set's update binding, if it has one, and goes on with it; a caller that already
// holds a binding can use `plan_update_bound` directly.
std::expected<void, ODataError> plan_update_of(const Engine& engine, Planning& planning, const EntitySet& set,
                                               const ValueList& key, const body::EntityBody& body, bool put,
                                               std::optional<Return> ret) {
  auto binding = write_binding(engine, set, velid_webdata_catalog::binding::BindingKind::Kind::Update);
  if (!binding) return std::unexpected(std::move(binding.error()));
  return plan_update_bound(engine, planning, set, key, body, put, ret, *binding);
}

// Takes one of three routes. An entity created earlier in the group goes to `plan_chained_update`;
// an update that can be expressed by key alone is tried without a read; the rest reads the row,
// holds the conditions against it and plans from it.
std::expected<void, ODataError> plan_update_bound(const Engine& engine, Planning& planning, const EntitySet& set,
                                                  const ValueList& key, const body::EntityBody& body, bool put,
                                                  std::optional<Return> ret,
                                                  const velid_webdata_catalog::binding::OperationBinding* binding) {
  if (auto ok = check_binds(engine, planning, body); !ok) return ok;
  auto forced = forced_values(set, binding);
  if (!forced) return std::unexpected(std::move(forced.error()));
  if (planning.chained) return plan_chained_update(engine, planning, set, body, put, ret, binding, std::move(*forced));
  // An upserting set reads first: a missing entity is created. So does a
  // write through a binding with criteria, which the stored row must meet;
  // the values a binding forces are written by the keyed update too.
  const bool criteria = binding != nullptr && binding->filter;
  if (const auto condition = set.writes.upsert || criteria
                                 ? std::nullopt
                                 : keyed::keyed_condition(engine, planning, set, policy::Operation::Update)) {
    // The attempt may have changed the planning before it gives up. The marks taken here let
    // `undo` bring it back, so the reading route starts clean and does not add to a half-built
    // group.
    keyed::Marks marks = keyed::mark(planning);
    planning.planned.representation = ret == Return::Representation;
    if (keyed::plan_keyed_update(engine, planning, set, key, body, put, *condition, *forced)) {
      return push_updated_reread(engine, planning, set, body, key, planning.planned.keyed->member);
    }
    keyed::undo(planning, std::move(marks));
  }
  std::vector<SharedStr> children;
  for (const auto& [name, payload] : body.navs) {
    // Only owned children need their rows for the comparison in `write_related`; references are
    // planned from their entries.
    if (!std::holds_alternative<body::Refs>(payload)) children.push_back(name);
  }
  // On a backend with transactions the entity is read under lock inside the
  // group's transaction (the first planning stops here to be planned again
  // there); elsewhere the update carries a compare-and-set guard.
  const LockedWrite locked{policy::Operation::Update, &body, put, &*forced};
  auto lock = read_first_lock(engine, planning.group, set, locked, false);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto stored = read_fixed(engine, planning, set, key, binding, policy::Operation::Update, children, *lock);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) {
    if (!set.writes.upsert) {
      return std::unexpected(ODataError::not_found("no entity of `" + set.name.str() + "` has the requested key"));
    }
    // If-Match asks for an entity that exists, so it stops an upsert from turning into a create.
    if (planning.request.if_match) {
      return std::unexpected(ODataError::precondition_failed("If-Match: the entity does not exist", std::nullopt));
    }
    // A create answers with the entity unless the client asked otherwise; an update, below, does
    // so only when the client asked for it.
    planning.planned.representation = !ret || *ret == Return::Representation;
    return plan_create_linked(engine, planning, set, body, key);
  }
  if (auto ok = check_without_read(engine, set, planning, "update"); !ok) return std::unexpected(ok.error());
  // The result says whether an ETag was matched, and travels through the update request to the
  // write guard and to the nested children.
  auto matched = check_conditions(set, **stored, planning.request);
  if (!matched) return std::unexpected(std::move(matched.error()));
  PlannedWrite& planned = planning.planned;
  planned.representation = ret == Return::Representation;
  planned.values = (*stored)->key(set.key);
  const UpdateRequest update{{}, "", set, **stored, body, true, put, *matched, std::move(*forced)};
  auto index = update_entity(engine, planning, update);
  if (!index) return std::unexpected(std::move(index.error()));
  // Collected details are reported together after the whole body has been planned, nested children
  // included, so one answer can name several bad values.
  if (!planning.details.empty()) return std::unexpected(validation(std::move(planning.details)));
  return push_updated_reread(engine, planning, set, body, *planned.values, *index);
}

}  // namespace velid_webdata_odata::write
