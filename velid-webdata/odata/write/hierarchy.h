// Checks that keep a set's hierarchies trees: an update that moves a row
// under a new parent must not make it its own ancestor, and a delete must
// not leave rows naming the removed row as their parent. Each check is a
// member placed after the write it guards, so it sees the rows as the write
// left them, in the same transaction.
//
//   auto moved = hierarchy::push_move_checks(engine, planning, categories, stored, assigned, "");
//   auto kept = hierarchy::push_children_checks(engine, planning, categories, stored, "");
#pragma once

#include <string>

#include "velid-webdata/odata/write/stored.h"

namespace velid_webdata_odata::write::hierarchy {

// For each hierarchy whose parent column the update assigns a value other
// than null or the root marker: a member that fails with HierarchyCycle
// when the row is now among its own ancestors.
std::expected<void, ODataError> push_move_checks(const Engine& engine, Planning& planning, const EntitySet& set,
                                                 const Stored& stored, const ValueList& assigned,
                                                 const std::string& prefix);
// For each hierarchy of the set: a member that fails with
// HierarchyHasChildren when a row still names the deleted one as its
// parent. A hierarchy whose subtrees cascade gets none while the group
// deletes one entity by its key (its cascade took the subtree), else 501.
std::expected<void, ODataError> push_children_checks(const Engine& engine, Planning& planning, const EntitySet& set,
                                                     const Stored& stored, const std::string& prefix);
// A set-based write of a set with a hierarchy: 501.
std::expected<void, ODataError> refuse_set_based(const EntitySet& set);

}  // namespace velid_webdata_odata::write::hierarchy
