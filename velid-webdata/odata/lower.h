// The read side of the lowering, as far as the engine front serves it today:
// a resolved resource path (a collection, one entity by key, or a $count of a
// set) with its system query options becomes one IR plan rooted at the node
// whose rows answer the request, with the shape the response is written in.
//
//   Items?$filter=Price gt 5&$orderby=Name&$top=3&$select=Name
//   // Project[Name, Code] <- Page(skip 0, take 4) <- Sort(Name) <- Filter <- Scan(Items)
//
// Filters and orderings are parsed by the expression parser, typed against
// the set's columns and bound to the service's collation here; what this
// lowering does not take yet ($expand, $apply, $search, $skiptoken, paths
// through navigations, properties and references) is refused as not
// implemented rather than answered approximately. A paged read asks for one
// row past the page so the front knows whether a next link is due; the page
// is the configuration's page size, or the client's smaller `max_page_size`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "velid-webdata/catalog/config.h"
#include "velid-webdata/catalog/entity_set.h"
#include "velid-webdata/catalog/service_catalog.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/odata/error.h"
#include "velid-webdata/odata/path.h"
#include "velid-webdata/odata/query.h"

namespace velid_webdata_odata::lower {

using velid_webdata_catalog::entity_set::EdmType;

struct ShapeCol {
  std::string name;
  EdmType ty;
  bool selected = true;
};

struct Shape {
  std::vector<ShapeCol> columns;  // in row order
  std::vector<std::string> key;
  std::string set;
  bool explicit_select = false;
};

enum class ReadKind : std::uint8_t { Collection, Entity, Count };

struct Lowered {
  velid_webdata_ir::plan::Plan plan;
  velid_webdata_ir::id::PlanId root;
  Shape shape;
  ReadKind kind = ReadKind::Collection;
  // Collections: rows past this many are the next page's (the plan reads one more).
  std::optional<std::uint64_t> page_size;
  std::optional<std::uint64_t> top;  // the client's $top
  std::uint64_t skip = 0;            // the client's $skip
  bool count = false;                // $count=true: the trailer carries the total
};

std::expected<Lowered, error::ODataError> lower_read(
    const velid_webdata_catalog::config::ServiceConfig& config,
    const velid_webdata_catalog::service_catalog::ServiceCatalog& catalog, const path::Target& target,
    const query::ParsedQuery& query, std::optional<std::uint64_t> max_page_size = std::nullopt);

}  // namespace velid_webdata_odata::lower
