// Reference writes (`/Orders(1)/Customer/$ref`, `/Orders(1)/Lines/$ref`):
// each becomes an ordinary write planned elsewhere. A navigation kept in
// foreign-key columns is a PATCH of the entity that holds them; a
// many-to-many one inserts or deletes its link-table row.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/odata/policy_error.h"
#include "velid-webdata/odata/write/stored.h"
#include "velid-webdata/rewrite/policy.h"

namespace velid_webdata_odata::write {

namespace {

namespace node = ir::plan::node;
namespace policy = velid_webdata_rewrite::policy;
using velid_webdata_catalog::entity_set::Navigation;
using velid_webdata_catalog::refusal::Method;

// These lists go into the method_not_allowed errors as the methods that are accepted. The tests
// themselves are written out in single_reference, collection_reference and link_reference, so a
// change to one must be matched in the other.
constexpr Method kSingleAllowed[] = {Method::Get, Method::Put, Method::Delete};
constexpr Method kCollectionAllowed[] = {Method::Get, Method::Post, Method::Delete};
// Used when the set that would change is read-only, which leaves reading the reference as the one
// method on offer.
constexpr Method kReadOnlyAllowed[] = {Method::Get};

// The key is still text, to be typed by typed_key against the target set. The url is kept as the
// client wrote it, for use in error messages.
struct Referenced {
  std::string key;
  std::string url;
};

// The entity the body's "@odata.id" (else "@id") names in `target`.
std::expected<Referenced, ODataError> referenced(const Engine& engine, const Request& request,
                                                 const EntitySet& target) {
  if (!request.body) {
    return std::unexpected(ODataError::invalid_request(R"(a reference write needs `{"@odata.id": ...}` in its body)"));
  }
  strict_json::Document doc(*request.body);
  auto root = body::read_json(doc, *request.body);
  if (!root) return std::unexpected(std::move(root.error()));
  std::optional<strict_json::BufferedValue> id;
  if (root->kind() == strict_json::ValueKind::Object) {
    // The two spellings are collected apart and merged after the loop, so the order of the members
    // does not matter: a body with "@id" first and "@odata.id" second still yields the
    // "@odata.id".
    std::optional<strict_json::BufferedValue> short_id;
    for (const auto m : root->members()) {
      if (m.key == "@odata.id") id = m.value;
      if (m.key == "@id") short_id = m.value;
    }
    if (!id) id = short_id;
  }
  // This one test covers a root that is not an object, a missing id and an id that is not a
  // string, because in the first two cases id is still empty.
  if (!id || id->kind() != strict_json::ValueKind::String) {
    return std::unexpected(
        ODataError::invalid_request(R"(a reference is `{"@odata.id": "<entity url>"}`)").with_target("@odata.id"));
  }
  std::string url(id->as_string());
  auto key = body::entity_in_url(engine.catalog(), target, url);
  if (!key) return std::unexpected(ODataError::invalid_request(std::move(key.error())).with_target("@odata.id"));
  return Referenced{std::move(*key), std::move(url)};
}

// Serves key text from the path, from the body and from $id alike, so a key that cannot be typed
// is reported as an invalid request without a target.
std::expected<ValueList, ODataError> typed_key(const EntitySet& set, std::string_view text) {
  auto key = key_values(set, text);
  if (!key) return std::unexpected(ODataError::invalid_request(std::move(key.error())));
  return std::move(*key);
}

// The row of `set` with that key under the caller's decision for `op`.
std::expected<std::optional<Stored>, ODataError> read_row(const Engine& engine, const Planning& planning,
                                                          const EntitySet& set, const ValueList& key,
                                                          policy::Operation op) {
  // The result has two levels: an error means that the read failed, an empty optional that no row
  // was found. Callers decide what absence means, since it depends on whether the URL or the body
  // named the entity.
  return read_stored(engine, planning, set, key, op, {});
}

// For the entity the URL addresses, where absence is a not_found. Entities named in a request body
// go through read_row and become an invalid request instead.
std::expected<Stored, ODataError> require_stored(const Engine& engine, const Planning& planning, const EntitySet& set,
                                                 const ValueList& key, policy::Operation op) {
  auto row = read_row(engine, planning, set, key, op);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row)
    return std::unexpected(ODataError::not_found("no entity of `" + set.name.str() + "` has the requested key"));
  return std::move(**row);
}

// A reference write returns no entity, whatever the request prefers.
void answer_without_entity(PlannedWrite& planned) {
  // Only an applied return=representation is withdrawn; another applied preference stays as it is.
  planned.representation = false;
  if (planned.preference_applied && *planned.preference_applied == "return=representation") {
    planned.preference_applied.reset();
  }
}

// A PATCH of the entity with that key setting only `values`, planned as any
// PATCH is (rights, ETag, value checks); the answer carries no entity. The
// request's query options shaped the reference's answer, not this entity's:
// the PATCH has none, so its reread (for the ETag) reads the bare entity.
std::expected<void, ODataError> update_key(const Engine& engine, Planning& planning, const EntitySet& set,
                                           const ValueList& key, ValueList values) {
  // The method and target are changed on a copy, so planning.request keeps the reference request
  // as it came in.
  Request patch = planning.request;
  patch.method = Method::Patch;
  // Cuts at the first ? or #, so /Orders(1)/Lines/$ref?$id=x becomes /Orders(1)/Lines/$ref.
  // Without either character find_first_of gives npos and substr keeps the whole target.
  patch.target = patch.target.substr(0, patch.target.find_first_of("?#"));
  PlannedWrite& planned = planning.planned;
  // This is the set that holds the foreign key, which for a collection navigation is the target
  // and not the set the URL starts from.
  planned.set = set.name;
  answer_without_entity(planned);
  body::EntityBody body;
  body.values = std::move(values);
  // References read first.
  Planning inner{{}, patch, planning.context, planning.group, planned, true, planning.instant, std::nullopt};
  auto ok = plan_update_of(engine, inner, set, key, body, false, std::nullopt);
  // Set again because plan_update_of works on the same planned write; whatever it left there, the
  // answer carries no entity.
  planned.representation = false;
  return ok;
}

// Two nulls do not count as equal, as in a join: a child whose foreign key is null belongs to no
// parent. A null pointer, for a column the row does not have, is treated the same way.
bool same_value(const Value* a, const Value* b) {
  return a != nullptr && b != nullptr && !a->is_null() && !b->is_null() && values_equal(*a, *b);
}

// The child's key for a removal: the path's or the `$id`'s, never both.
std::expected<std::pair<ValueList, bool>, ODataError> removed_key(const Engine& engine, const EntitySet& target,
                                                                  const path::NavStep& step,
                                                                  const std::optional<std::string>& id) {
  // The returned flag is true when $id named the child. Callers use it to choose the error for a
  // missing child: an invalid request for $id, a not_found for a key in the path.
  if (step.key && id) {
    return std::unexpected(
        ODataError::invalid_request("the reference to remove is named by the path or by $id, not both")
            .with_target("$id"));
  }
  if (!step.key && !id) {
    return std::unexpected(
        ODataError::invalid_request("a collection's reference is removed by `Nav(key)/$ref` or `Nav/$ref?$id=<url>`"));
  }
  std::string text;
  if (id) {
    // The $id is a URL and must first be reduced to the key text of an entity in the target set; a
    // key in the path is such text already. From there both take the same way through typed_key.
    auto key = body::entity_in_url(engine.catalog(), target, *id);
    if (!key) return std::unexpected(ODataError::invalid_request(std::move(key.error())).with_target("$id"));
    text = std::move(*key);
  } else {
    text = *step.key;
  }
  auto key = typed_key(target, text);
  if (!key) return std::unexpected(std::move(key.error()));
  return std::pair{std::move(*key), id.has_value()};
}

// The foreign key lies in the source, so the source is PATCHed and the target is left unchanged.
// With the pair (CustomerId, Id), a PUT on /Orders(1)/Customer/$ref naming Customers(7) becomes a
// PATCH of Orders(1) that sets CustomerId to 7; a DELETE sets it to null.
std::expected<void, ODataError> single_reference(const Engine& engine, Planning& planning, const EntitySet& source,
                                                 const Navigation& nav, const EntitySet& target,
                                                 const path::NavStep& step, const ValueList& parent_key) {
  const Method method = planning.request.method;
  // A key after a single-valued navigation is refused here as well, with the same error as a wrong
  // method.
  if (step.key || (method != Method::Put && method != Method::Delete)) {
    return std::unexpected(ODataError::method_not_allowed(
        kSingleAllowed, "a single-valued reference is set with PUT and cleared with DELETE"));
  }
  ValueList values;
  if (method == Method::Delete) {
    // The row's values are not used; the read makes a missing source a not_found before the PATCH
    // is planned. It is read under the update decision because this is the row that changes.
    auto parent = require_stored(engine, planning, source, parent_key, policy::Operation::Update);
    if (!parent) return std::unexpected(std::move(parent.error()));
    for (const auto& [own, other] : nav.pairs) values.emplace_back(SharedStr(own), Value::null());
    return update_key(engine, planning, source, parent_key, std::move(values));
  }
  auto ref = referenced(engine, planning.request, target);
  if (!ref) return std::unexpected(std::move(ref.error()));
  auto key = typed_key(target, ref->key);
  if (!key) return std::unexpected(std::move(key.error()));
  // The target is only pointed at, not changed, so the fetch decision is enough for it.
  auto found = read_row(engine, planning, target, *key, policy::Operation::Fetch);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    return std::unexpected(
        ODataError::invalid_request("`" + ref->url + "` names no entity of `" + target.name.str() + "`")
            .with_target("@odata.id"));
  }
  // The values are taken from the typed key, not from the row just read. A pair over a column
  // outside the target's key has no value there, so it is refused before find is asked for it.
  for (const auto& [own, other] : nav.pairs) {
    if (!target.is_key(other)) {
      return std::unexpected(ODataError::not_implemented("the navigation is over `" + other + "` of `" +
                                                         target.name.str() +
                                                         "`, which is not its key: it cannot be set by reference"));
    }
    const Value* v = find(*key, other);
    values.emplace_back(SharedStr(own), v != nullptr ? *v : Value::null());
  }
  return update_key(engine, planning, source, parent_key, std::move(values));
}

// The foreign key lies in the child, so the child is PATCHed and the source is only read. With the
// pair (Id, OrderId), a POST on /Orders(1)/Lines/$ref naming Lines(5) sets OrderId of Lines(5) to
// 1; removing that reference sets it to null.
std::expected<void, ODataError> collection_reference(const Engine& engine, Planning& planning, const EntitySet& source,
                                                     const Navigation& nav, const EntitySet& target,
                                                     const path::NavStep& step, const ValueList& parent_key,
                                                     const std::optional<std::string>& id) {
  const Method method = planning.request.method;
  // A POST names its child in the body, so a key in the path is refused for it. A DELETE may carry
  // one, and removed_key sorts that out.
  if ((method == Method::Post && step.key) || (method != Method::Post && method != Method::Delete)) {
    return std::unexpected(ODataError::method_not_allowed(
        kCollectionAllowed, "a collection's references are added with POST and removed with DELETE"));
  }
  ValueList values;
  if (method == Method::Post) {
    auto parent = require_stored(engine, planning, source, parent_key, policy::Operation::Fetch);
    if (!parent) return std::unexpected(std::move(parent.error()));
    auto ref = referenced(engine, planning.request, target);
    if (!ref) return std::unexpected(std::move(ref.error()));
    auto key = typed_key(target, ref->key);
    if (!key) return std::unexpected(std::move(key.error()));
    // The child is the row that will change, so it is read under the update decision, while the
    // parent above needs just the fetch decision.
    auto child = read_row(engine, planning, target, *key, policy::Operation::Update);
    if (!child) return std::unexpected(std::move(child.error()));
    if (!*child) {
      return std::unexpected(
          ODataError::invalid_request("`" + ref->url + "` names no entity of `" + target.name.str() + "`")
              .with_target("@odata.id"));
    }
    for (const auto& [own, other] : nav.pairs) {
      // The value comes from the parent's stored row and not from the key in the URL, so a
      // navigation over a column outside the parent's key works too.
      const Value* v = parent->value(own);
      values.emplace_back(SharedStr(other), v != nullptr ? *v : Value::null());
    }
    return update_key(engine, planning, target, *key, std::move(values));
  }
  // The child's key is settled before the reads, so a removal that names its child twice or not at
  // all is refused without reading a row.
  auto removed = removed_key(engine, target, step, id);
  if (!removed) return std::unexpected(std::move(removed.error()));
  auto parent = require_stored(engine, planning, source, parent_key, policy::Operation::Fetch);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto child = read_row(engine, planning, target, removed->first, policy::Operation::Update);
  if (!child) return std::unexpected(std::move(child.error()));
  if (!*child) {
    const std::string missing = "`" + target.name.str() + "` has no such entity";
    if (removed->second) return std::unexpected(ODataError::invalid_request(missing).with_target("$id"));
    return std::unexpected(ODataError::not_found(missing));
  }
  for (const auto& [own, other] : nav.pairs) {
    if (!same_value(parent->value(own), (*child)->value(other))) {
      return std::unexpected(
          ODataError::not_found("that `" + target.name.str() + "` is not in `" + nav.name.str() + "` of this entity"));
    }
  }
  for (const auto& [own, other] : nav.pairs) values.emplace_back(SharedStr(other), Value::null());
  return update_key(engine, planning, target, removed->first, std::move(values));
}

// Neither end has a column to change, so this does not go through update_key. It reads both ends
// and the link row, pushes the checks on the two ends, and then pushes the insert or the delete of
// the link row itself.
std::expected<void, ODataError> link_reference(const Engine& engine, Planning& planning, const EntitySet& source,
                                               const Navigation& nav, const EntitySet& target,
                                               const path::NavStep& step, const ValueList& parent_key,
                                               const std::optional<std::string>& id) {
  const Method method = planning.request.method;
  if ((method == Method::Post && step.key) || (method != Method::Post && method != Method::Delete)) {
    return std::unexpected(
        ODataError::method_not_allowed(kCollectionAllowed,
                                       "a many-to-many collection's references are added with POST and removed "
                                       "with DELETE; they are not replaced"));
  }
  // nav.link is dereferenced without a test; plan_reference comes here only when it is set.
  const EntitySet& table = engine.catalog().link_table(*nav.link);
  ValueList key;
  // The url is filled for a POST and by_id for a DELETE. Both serve just to word the error when
  // the other end is not found.
  std::string url;
  bool by_id = false;
  if (method == Method::Post) {
    auto ref = referenced(engine, planning.request, target);
    if (!ref) return std::unexpected(std::move(ref.error()));
    auto typed = typed_key(target, ref->key);
    if (!typed) return std::unexpected(std::move(typed.error()));
    key = std::move(*typed);
    url = std::move(ref->url);
  } else {
    auto removed = removed_key(engine, target, step, id);
    if (!removed) return std::unexpected(std::move(removed.error()));
    key = std::move(removed->first);
    by_id = removed->second;
  }
  // A change of the link counts as an update of both ends, although neither row is written, so
  // both are read under the update decision.
  auto parent = require_stored(engine, planning, source, parent_key, policy::Operation::Update);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto other = read_row(engine, planning, target, key, policy::Operation::Update);
  if (!other) return std::unexpected(std::move(other.error()));
  if (!*other) {
    if (method == Method::Post) {
      return std::unexpected(ODataError::invalid_request("`" + url + "` names no entity of `" + target.name.str() + "`")
                                 .with_target("@odata.id"));
    }
    if (by_id) {
      return std::unexpected(
          ODataError::invalid_request("`$id` names no entity of `" + target.name.str() + "`").with_target("$id"));
    }
    return std::unexpected(ODataError::not_found("`" + target.name.str() + "` has no such entity"));
  }
  // The gates come after the reads because they decide on the values of the rows that were found.
  if (auto ok = update_gate(engine, planning, source, *parent); !ok) return ok;
  if (auto ok = update_gate(engine, planning, target, **other); !ok) return ok;
  // The request's conditions are held against the source, the entity the URL addresses. The result
  // also says whether its ETag has to be pinned in the group further down.
  auto matched = check_conditions(source, *parent, planning.request);
  if (!matched) return std::unexpected(std::move(matched.error()));
  const LinkRow joined = link_row(table, nav, *parent, **other);
  const ValueList& row = joined.row;
  const ValueList& link_key = joined.key;
  // The link row is looked up by its key while planning. Whether it exists decides between an
  // insert and nothing for a POST, and between a delete and a not_found for a DELETE.
  auto link = read_row(engine, planning, table, link_key, policy::Operation::Fetch);
  if (!link) return std::unexpected(std::move(link.error()));
  PlannedWrite& planned = planning.planned;
  // The planned write names the source and its key, not the link table, although the row that
  // changes is in the table.
  planned.set = source.name;
  planned.values = parent_key;
  answer_without_entity(planned);
  // Both ends were read while planning; the group holds them to what was
  // read when it runs, so a link never joins a row gone or changed since.
  if (auto ok = push_parent_exists(engine, planning, source, *parent, ""); !ok) return ok;
  if (auto ok =
          push_entity_exists(engine, planning, target, **other, "`" + target.name.str() + "` has no such entity", "");
      !ok) {
    return ok;
  }
  // Pushed after the existence checks and ahead of the change to the link row, and only when the
  // conditions matched on the source's ETag.
  if (*matched) {
    if (auto ok = push_etag_unchanged(engine, planning, source, *parent, ""); !ok) return ok;
  }
  if (method == Method::Post) {
    // Repeating a POST succeeds without a second row; the group then holds the checks pushed above
    // and no insert.
    if (*link) return {};  // the reference is there already
    auto index = push_insert(engine, planning, table, row, {}, "");
    if (!index) return std::unexpected(std::move(index.error()));
    return {};
  }
  if (!*link) {
    return std::unexpected(
        ODataError::not_found("that `" + target.name.str() + "` is not in `" + nav.name.str() + "` of this entity"));
  }
  auto index = push_link_row_delete(engine, planning, table, link_key, "");
  if (!index) return std::unexpected(std::move(index.error()));
  // The index of the delete is recorded here, as plan_link_entry does for its own; the index of an
  // insert is not.
  planned.checked.push_back(*index);
  return {};
}

}  // namespace

// Decides the update policy for one row that has already been read, and turns a refusal into an
// OData error. A set with no declared policy passes. On success the decision itself is dropped, so
// a caller learns just that the update was not refused.
std::expected<void, ODataError> update_gate(const Engine& engine, const Planning& planning, const EntitySet& set,
                                            const Stored& row) {
  const auto* declared = engine.catalog().policy_of(set.name.view());
  if (declared == nullptr) return {};
  // A copy, because the stored values belong to this one row; link_reference calls this for both
  // ends with the same planning, and each call must see its own row.
  policy::Context ctx = planning.context;
  ctx.stored = row.values;
  auto decided = policy::decide(*declared, set.source_ref(), policy::Operation::Update, ctx, engine.catalog());
  if (!decided) return std::unexpected(engine::policy_error(decided.error()));
  return {};
}

// The two lists of pairs are laid out in opposite order: pairs_in gives the parent's column first,
// pairs_out the link table's column first. With (Id, OrderId) in and (TagId, Id) out, order 1 and
// tag 4 give the row OrderId 1, TagId 4. A column missing from either end becomes null.
LinkRow link_row(const EntitySet& table, const Navigation& nav, const Stored& parent, const Stored& other) {
  LinkRow out;
  for (const auto& [own, column] : nav.link->pairs_in) {
    const Value* v = parent.value(own);
    out.row.emplace_back(SharedStr(column), v != nullptr ? *v : Value::null());
  }
  for (const auto& [column, theirs] : nav.link->pairs_out) {
    const Value* v = other.value(theirs);
    out.row.emplace_back(SharedStr(column), v != nullptr ? *v : Value::null());
  }
  // The key is picked out of the finished row, so this loop has to come last. It follows the order
  // of the table's key properties, not that of the pairs, and a key column that neither list fills
  // becomes null.
  for (const auto* prop : table.key_properties()) {
    const Value* v = find(out.row, prop->name.view());
    out.key.emplace_back(prop->name, v != nullptr ? *v : Value::null());
  }
  return out;
}

// Plans the delete of one link row by its key and pushes it to the group, returning the index the
// group gives it. The `Nav@delta` entries use it as well: they pass the entry's path as prefix,
// while a reference write passes an empty one.
std::expected<std::uint32_t, ODataError> push_link_row_delete(const Engine& engine, Planning& planning,
                                                              const EntitySet& table, const ValueList& key,
                                                              const std::string& prefix) {
  ir::plan::Plan plan;
  auto keys = cas::key_values(plan, table, key);
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto root = plan.add(node::Delete{table.source_ref(), ir::plan::Selector::of_keys(std::move(*keys)), std::nullopt});
  if (!root) return std::unexpected(error::from_plan_build_error(root.error()));
  // The root refers to a node inside the plan, so the two are handed over together; the local plan
  // is not to be used after this move.
  auto op = plan_write_member(engine, planning, std::move(plan), *root);
  if (!op) return std::unexpected(std::move(op.error()));
  ir::group::GroupMember member;
  member.op = std::move(*op);
  return planning.group.push(std::move(member), prefix, table.source_ref());
}

// Checks that the entities a body binds to exist, first for the body itself and then, by
// recursion, for the bodies nested in its navigations. The first failure ends the walk, and its
// error carries the bind's own target so that a deep one can still be located.
std::expected<void, ODataError> check_binds(const Engine& engine, const Planning& planning,
                                            const body::EntityBody& body) {
  for (const auto& bind : body.binds) {
    const EntitySet* target = engine.catalog().set(bind.set.view());
    if (target == nullptr) continue;
    // An entity an earlier request of the group creates is not there to
    // read yet; the chain stands for it.
    const auto& names = planning.group.chain.names;
    // The match is on the bind's url as written, so only that same spelling is taken as a name
    // from the chain; another one goes on to the read below.
    if (std::find(names.begin(), names.end(), bind.url) != names.end()) continue;
    auto key = key_values(*target, bind.key);
    if (!key) return std::unexpected(ODataError::invalid_request(std::move(key.error())).with_target(bind.target));
    // The bound entity is only pointed at, so the fetch decision is enough for it.
    auto found = read_row(engine, planning, *target, *key, policy::Operation::Fetch);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) {
      return std::unexpected(
          ODataError::invalid_request("`" + bind.url + "` names no entity of `" + target->name.str() + "`")
              .with_target(bind.target));
    }
  }
  // Nested bodies occur in two forms, a list of entities or a delta. A payload of another form is
  // passed over here.
  for (const auto& [name, payload] : body.navs) {
    if (const auto* entities = std::get_if<body::Entities>(&payload)) {
      for (const auto& item : entities->items) {
        if (auto ok = check_binds(engine, planning, item); !ok) return ok;
      }
    } else if (const auto* delta = std::get_if<body::Delta>(&payload)) {
      for (const auto& entry : delta->entries) {
        // This loop also covers a delta entry without a body, for which it runs zero times.
        for (const auto& item : entry.body) {
          if (auto ok = check_binds(engine, planning, item); !ok) return ok;
        }
      }
    }
  }
  return {};
}

// Resolves the path to a source, one navigation and its target, then hands over by where the
// relation is stored: in a link table, in the source's columns or in the target's. Path shapes
// that cannot be written are refused before a row is read, and those functions rely on the checks
// made here.
std::expected<void, ODataError> plan_reference(const Engine& engine, Planning& planning, const path::Ref& ref,
                                               const std::optional<std::string>& id) {
  const auto* related = ref.target ? std::get_if<path::Related>(&ref.target->form) : nullptr;
  if (related == nullptr) {
    return std::unexpected(
        ODataError::invalid_request("a reference is written through a navigation property: `Set(key)/Nav/$ref`"));
  }
  // The start of the path is either key text or something else that stands for a batch reference;
  // only key text can be typed below.
  const auto* from = std::get_if<std::string>(&related->from);
  if (from == nullptr) {
    return std::unexpected(
        ODataError::not_implemented("a reference written through a batch reference is not supported"));
  }
  // The key in the path belongs to the first entity. With a second navigation, the entity that
  // holds the relation would have to be looked up first, which none of the three functions does.
  if (related->steps.size() != 1) {
    return std::unexpected(ODataError::not_implemented(
        "a reference through a path of several navigations is not supported; address the entity that holds the key"));
  }
  const EntitySet* source = engine.catalog().set(related->from_set);
  if (source == nullptr) {
    return std::unexpected(ODataError::not_found("the resource `" + related->from_set + "` does not exist"));
  }
  const path::NavStep& step = related->steps.front();
  const Navigation* nav = source->nav(step.name.view());
  if (nav == nullptr) return std::unexpected(ODataError::bug("the path named an unknown navigation"));
  const EntitySet* target = engine.catalog().set(nav->target);
  if (target == nullptr) return std::unexpected(ODataError::bug("a navigation names a missing set"));
  // For a single-valued navigation the source holds the foreign key, for a collection the target
  // does, so that is the set whose read-only state counts.
  const EntitySet& changed = nav->many ? *target : *source;
  if (auto reason = changed.read_only_reason()) {
    return std::unexpected(ODataError::method_not_allowed(kReadOnlyAllowed, *reason));
  }
  auto parent_key = typed_key(*source, *from);
  if (!parent_key) return std::unexpected(std::move(parent_key.error()));
  // The link is tested before many, because the two functions below work on nav.pairs and would
  // PATCH an end instead of changing the link table.
  if (nav->link) return link_reference(engine, planning, *source, *nav, *target, step, *parent_key, id);
  if (!nav->many) return single_reference(engine, planning, *source, *nav, *target, step, *parent_key);
  return collection_reference(engine, planning, *source, *nav, *target, step, *parent_key, id);
}

}  // namespace velid_webdata_odata::write
