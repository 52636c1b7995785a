// Completes a parsed $expand tree against the catalog: a `*` item becomes one
// item per navigation of the set, and $levels on a navigation back to the same
// set becomes that many nested copies, within the $expand depth limit.
//
//   // Items has Children (to Items); limit 8, depth 1
//   parse "$expand=Children($levels=3)"  ->  Children($expand=Children($expand=Children))
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "velid-webdata/catalog/service_catalog.h"
#include "velid-webdata/odata/query.h"

namespace velid_webdata_odata::expand {

// `depth` is 1 for the request's own $expand. Items that name no navigation of
// the set are left for the lowering to refuse.
std::expected<void, error::ODataError> resolve(const velid_webdata_catalog::service_catalog::ServiceCatalog& catalog,
                                               std::string_view set, query::Query& query, std::uint32_t depth,
                                               std::uint16_t max_expand_depth);

}  // namespace velid_webdata_odata::expand
