// Cascading deletes of one entity: the rows its owned collection navigations
// reach, found and counted while planning (`cascade_layers`), then deleted
// by criteria in the write's group, deepest first, before the entity itself
// (`push_cascade`).
//
//   auto layers = cascade::cascade_layers(engine, planning, orders, key);   // Parts, Lines, the order
//   auto ok = cascade::push_cascade(engine, planning, orders, *layers, bound);
//   delete_entity(engine, planning, orders, stored, matched, "");
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velid-webdata/odata/write/stored.h"

namespace velid_webdata_odata::write::cascade {

// One step of a path from the deleted entity: an owned collection
// navigation to its target set, or the rows exactly `level` levels below
// the current rows in a cascading hierarchy of the same set.
struct Step {
  const velid_webdata_catalog::entity_set::Navigation* nav = nullptr;
  const velid_webdata_catalog::facts::Hierarchy* hierarchy = nullptr;
  std::uint32_t level = 0;
};

// The rows one path from the deleted entity reaches: over `steps`, `count`
// of them when planning read them, in `set`. The entity's own layer has no
// steps.
struct Layer {
  std::vector<Step> steps;
  std::uint64_t count = 0;
  const EntitySet* set = nullptr;
};

// Every layer comes after the layers below it; the entity's own is last.
struct Cascade {
  ValueList key;
  std::vector<Layer> layers;
};

// Whether deleting an entity of the set deletes owned rows or the subtree
// of a cascading hierarchy with it.
bool cascades(const EntitySet& set);
// The "velid.max-affected=N" item of a Prefer header; a malformed count is 400.
std::expected<std::optional<std::uint64_t>, ODataError> max_affected(const std::optional<std::string>& prefer);
// The layers of the entity with that key, a cascading hierarchy's levels
// each a layer of their own. A path deeper than 16 navigation steps, a
// navigation over several column pairs or two cascading hierarchies in one
// set is 501; rows the caller may not
// delete are 403 "the delete would also remove rows the caller cannot see".
std::expected<Cascade, ODataError> cascade_layers(const Engine& engine, const Planning& planning, const EntitySet& set,
                                                  const ValueList& key);
// The keys of the layer's rows the caller may delete, in key order, at
// most `limit` of them.
std::expected<std::vector<std::vector<Value>>, ODataError> layer_keys(const Engine& engine, const Planning& planning,
                                                                      const EntitySet& set, const ValueList& key,
                                                                      const Layer& layer, std::uint64_t limit);
// GET `/{set}({key})/DeletePreview()`: per entity set, how many rows a
// delete of the entity would remove with it and the first 1000 of their
// keys. Nothing is deleted.
std::expected<Response, ODataError> delete_preview(const Engine& engine, const Request& request, const EntitySet& set,
                                                   std::string_view key_text);

// The group made serializable; with a bound, a recount that fails the group
// with 409 PreviewStale when more rows would go; then each layer but the
// entity's own: its link-table rows, then its rows. A reached set that
// refuses deletes is 409 ModelIntegrity.
std::expected<void, ODataError> push_cascade(const Engine& engine, Planning& planning, const EntitySet& set,
                                             const Cascade& cascade, std::optional<std::uint64_t> bound);

}  // namespace velid_webdata_odata::write::cascade
