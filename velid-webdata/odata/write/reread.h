// The written entity read back for the answer. A write that needs its
// entity (a representation, or the data of its ETag) gets one read member
// at the end of its own group: the entity by its key, as the caller reads
// it after everything the group wrote, with the request's $select and
// $expand, its rows and fields held to the caller's read rights.
//
// Rules:
// - A created entity's key may be known only once the insert ran: its key
//   takes slots bound to the insert member's returned row.
// - Without $select and $expand, a created or deep-updated entity is read
//   with the owned navigations its body wrote, at every depth, so the
//   answer shows the children the request made or replaced.
// - A caller who may write the set but not read it gets a bare read (no
//   row security, no options), marked write-only: the answer shows the key.
// - A plain key read whose fields the write member already returns adds no
//   member: the answer takes those columns from the write's own row.
// - A read that finds no row (the caller's read restrictions leave it out)
//   leaves the answer without a body: 204 with the entity id.
//
//   // POST /Orders?$expand=Lines {"Id":7,"Lines":[{"No":1}]}
//   auto index = insert_entity(engine, planning, input);
//   push_created_reread(engine, planning, orders, body, *index);
//   // members: insert Orders, insert Lines, read Orders(7) with Lines
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "velid-webdata/ir/group.h"
#include "velid-webdata/odata/lower.h"
#include "velid-webdata/odata/query.h"
#include "velid-webdata/odata/write/body.h"
#include "velid-webdata/odata/write/plan.h"
#include "velid-webdata/rewrite/policy.h"

namespace velid_webdata_odata::write {

// A planned reread, not yet in the group.
struct PlannedRead {
  ir::group::GroupMember member;
  lower::Shape shape;
  // The set's columns the read returns, in output order, when it is a plain
  // key read of the set; none otherwise.
  std::optional<std::vector<SharedStr>> plain_fields;
  // The caller may write the set but not read it: the read serves the headers.
  bool write_only = false;
};

// The entity of `set` with the key `key` (values or slots) read with `query`
// as the caller reads it, or bare when the caller may not read the set.
// None when no representation is wanted and the set has no ETag.
std::expected<std::optional<PlannedRead>, ODataError> plan_reread(const Engine& engine,
                                                                  const velid_webdata_rewrite::policy::Context& context,
                                                                  bool representation, const EntitySet& set,
                                                                  const query::Query& query,
                                                                  const std::vector<lower::KeyValue>& key);

// The read queued after the write (`bindings` fill its key slots), or, when
// `write_member` may serve and returns every plain field, that member's own
// row made the answer. Either way the answer's shape is the read's.
std::expected<void, ODataError> push_planned_reread(WriteGroup& group, PlannedWrite& planned, PlannedRead read,
                                                    std::vector<ir::group::MemberBinding> bindings,
                                                    std::optional<std::uint32_t> write_member);

// After an insert: the planned write becomes a creation answered from the
// created entity, its key bound to the insert member's row.
std::expected<void, ODataError> push_created_reread(const Engine& engine, Planning& planning, const EntitySet& set,
                                                    const body::EntityBody& body, std::uint32_t insert);

// The reread of an entity whose key is known (values) or bound when the
// group runs (slots `bindings` fill), with `query`, as a member of its own:
// for writes whose own members return no row the answer may take (a file
// action's, a key change's). None is queued when no representation is
// wanted and the set has no ETag.
std::expected<void, ODataError> push_reread(const Engine& engine, Planning& planning, const EntitySet& set,
                                            const query::Query& query, const std::vector<lower::KeyValue>& key,
                                            std::vector<ir::group::MemberBinding> bindings = {});

// After an update of the entity with `key`: its reread, served by
// `update_member` when that returns every plain field.
std::expected<void, ODataError> push_updated_reread(const Engine& engine, Planning& planning, const EntitySet& set,
                                                    const body::EntityBody& body, const ValueList& key,
                                                    std::optional<std::uint32_t> update_member);

// The query the answer shows: the request's $select and $expand when it has
// either, else an $expand of the owned navigations the body wrote.
std::expected<query::Query, ODataError> showing(const Engine& engine, const Request& request, const EntitySet& set,
                                                const body::EntityBody& body);

// The set's columns a one-fragment key read returns, in output order: its
// projections plain column references over exactly one key filter over a
// scan of the set. None for any other read.
std::optional<std::vector<SharedStr>> plain_fields(const ir::group::BatchOp& op, const EntitySet& set);

namespace owned_expand {
// Adds to `items` one item per owned navigation the body writes (nested
// entities or a delta), each with the navigations its own bodies write; a
// navigation already listed is left as it is, references add nothing.
void items(const body::EntityBody& body, std::vector<query::ExpandItem>& items);
}  // namespace owned_expand

}  // namespace velid_webdata_odata::write
