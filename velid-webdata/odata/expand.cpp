/*
 * Rewrites the expand list of a query in place, one level per call. Stars are replaced first, then
 * $levels on an item becomes one nested copy that carries the remaining count, and the recursive
 * call on the item's own query unfolds that copy in turn. `depth` grows by one with each call, and
 * the levels still allowed are worked out from it. On an error the list has already been moved out
 * of the query, so the caller must not go on using that query.
 */
#include "velid-webdata/odata/expand.h"

#include <algorithm>
#include <string>
#include <vector>

namespace velid_webdata_odata::expand {

namespace {

using error::ODataError;
using query::ExpandItem;
using query::Levels;
using velid_webdata_catalog::entity_set::EntitySet;

std::string quoted(std::string_view s) { return "`" + std::string(s) + "`"; }

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Parallel vectors: `from_star[i]` belongs to `items[i]`, so the two must grow together.
struct Expanded {
  std::vector<ExpandItem> items;
  std::vector<bool> from_star;
};

Expanded expand_stars(const EntitySet& set, std::vector<ExpandItem> items) {
  // Collected before the loop because the loop moves the items away, and because a star may stand
  // ahead of an explicit item: in `*,B($select=x)` the star must already leave out B.
  std::vector<std::string> explicit_names;
  explicit_names.reserve(items.size());
  for (const ExpandItem& i : items) explicit_names.push_back(i.path);
  Expanded out;
  std::vector<std::string> added;
  for (ExpandItem& item : items) {
    if (item.path != "*") {
      out.items.push_back(std::move(item));
      out.from_star.push_back(false);
      continue;
    }
    for (const auto& nav : set.navigations) {
      const std::string name = nav.name.str();
      // `added` keeps a second star from adding the same navigation again.
      if (contains(explicit_names, name) || contains(added, name)) continue;
      added.push_back(name);
      out.items.push_back(ExpandItem{item.query, name, false});
      out.from_star.push_back(true);
    }
  }
  return out;
}

}  // namespace

std::expected<void, ODataError> resolve(const velid_webdata_catalog::service_catalog::ServiceCatalog& catalog,
                                        std::string_view set_name, query::Query& query, std::uint32_t depth,
                                        std::uint16_t max_expand_depth) {
  const EntitySet* set = catalog.set(set_name);
  if (query.expand.empty() || set == nullptr) return {};
  Expanded expanded = expand_stars(*set, std::move(query.expand));
  for (std::size_t i = 0; i < expanded.items.size(); ++i) {
    ExpandItem& item = expanded.items[i];
    const auto* nav = set->nav(item.path);
    if (nav == nullptr) continue;
    std::optional<Levels> levels = item.query.levels;
    // Must happen before the query is copied below, or the copy would start with the full count
    // instead of one less.
    item.query.levels.reset();
    const bool recursive = nav->target == set_name;
    if (levels && !recursive) {
      if (!expanded.from_star[i]) {
        return std::unexpected(ODataError::invalid_query("$levels on " + quoted(item.path) +
                                                         " is refused: it is not a recursive navigation (its target " +
                                                         quoted(nav->target) + " is not " + quoted(set_name) +
                                                         "), so there is nothing to repeat")
                                   .with_target("$levels"));
      }
      // A star hands its options to every navigation it adds, so its $levels can land on one that
      // does not recurse. Nobody asked for that by name, so it is dropped without an error.
      levels.reset();
    }
    if (levels && !item.count) {
      // Signed 64-bit arithmetic keeps a depth beyond the limit from wrapping around. With a limit
      // of 8, depth 1 leaves 8 levels and depth 3 leaves 6.
      const std::int64_t room = static_cast<std::int64_t>(max_expand_depth) - static_cast<std::int64_t>(depth) + 1;
      const auto budget = static_cast<std::uint32_t>(std::max<std::int64_t>(1, room));
      // `max` takes the whole budget; only a numeric depth can exceed it and be refused.
      std::uint32_t count = budget;
      if (levels->kind == Levels::Kind::Depth) {
        if (levels->depth > budget) {
          return std::unexpected(ODataError::make(400, "QueryTooExpensive",
                                                  "$levels=" + std::to_string(levels->depth) + " on " +
                                                      quoted(item.path) + " is deeper than the $expand limit of " +
                                                      std::to_string(max_expand_depth) + " levels")
                                     .with_target("$levels"));
        }
        count = levels->depth;
      }
      const bool already = std::any_of(item.query.expand.begin(), item.query.expand.end(),
                                       [&](const ExpandItem& e) { return e.path == item.path; });
      // The count includes the item itself. $levels=3 nests a copy with levels 2, which nests one
      // with no levels left, and there the chain ends.
      if (count > 1 && !already) {
        ExpandItem copy{item.query, item.path, false};
        if (count - 1 > 1) copy.query.levels = Levels::of(count - 1);
        item.query.expand.push_back(std::move(copy));
      }
    }
    // Has to follow the insertion above, since this call is what unfolds the copy.
    auto nested = resolve(catalog, nav->target, item.query, depth + 1, max_expand_depth);
    if (!nested) return nested;
  }
  query.expand = std::move(expanded.items);
  return {};
}

}  // namespace velid_webdata_odata::expand
