// Keyed writes: an update or delete of one entity planned without reading
// it first. The write addresses the row by its key and carries the
// request's If-Match tags as a precondition the backend checks when it
// writes. Only plain writes are keyed: anything that needs the stored row
// (rules, uniqueness, hierarchies, cascades, read-only values, deep
// updates) is planned read-first, and a keyed write that fails or finds no
// row is planned again read-first, which reports why.
//
//   if (auto k = keyed::keyed_condition(engine, planning, orders, Operation::Update)) { ... }
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "velid-webdata/odata/write/stored.h"

namespace velid_webdata_odata::write::keyed {

// Keyed, with its condition (`Keyed::conditional`), or none: read-first.
std::optional<Keyed> keyed_condition(const Engine& engine, const Planning& planning, const EntitySet& set,
                                     velid_webdata_rewrite::policy::Operation op);
// The token values an ETag stands for, typed by the set's token columns;
// none when the tag is not one this set's rows could carry.
std::optional<ValueList> decode_tag(const EntitySet& set, std::string_view opaque);
// "the token columns hold one tag's values": a disjunction over the tags
// that decode, literal false when none does.
std::expected<ir::id::ExprId, ODataError> token_precondition(ir::plan::Plan& plan, const EntitySet& set,
                                                             const std::vector<std::string>& tags);
// case when `column` is null then 1 else `column` + 1 end.
std::expected<ir::id::ExprId, ODataError> next_version(ir::plan::Plan& plan, const std::string& column);

// The keyed attempts of the update and delete planners: an error means
// "plan it read-first", never an answer. An update writes `forced` (the
// values its operation binding forces) over the body's checked values.
std::expected<void, ODataError> plan_keyed_update(const Engine& engine, Planning& planning, const EntitySet& set,
                                                  const ValueList& key, const body::EntityBody& body, bool put,
                                                  const Keyed& condition, const ValueList& forced = {});
std::expected<void, ODataError> plan_keyed_delete(const Engine& engine, Planning& planning, const EntitySet& set,
                                                  const ValueList& key, const Keyed& condition);

// What a keyed attempt changes, restored when it gives way.
struct Marks {
  std::size_t members = 0;
  std::size_t details = 0;
  std::uint32_t next_slot = 0;
  bool serializable = false;
  bool retry_conflicts = false;
  PlannedWrite planned;
};
Marks mark(const Planning& planning);
void undo(Planning& planning, Marks marks);

// Whether the keyed write of a run group must be planned again read-first:
// the group failed, or the write found no row.
bool gave_way(const WriteGroup& group, const PlannedWrite& planned, const ir::group::GroupResult& result);

}  // namespace velid_webdata_odata::write::keyed
