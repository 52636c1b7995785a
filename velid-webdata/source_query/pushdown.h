// What a virtual source declares it can narrow by: the fields it filters and
// the operators it filters them with, and whether it honours ordering,
// paging, field selection, code-point string comparison and key batches.
// Nothing beyond the declaration is ever put in a query for it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include "velid-webdata/ir/shared_str.h"

namespace velid_webdata_source_query::pushdown {

namespace ir = velid_webdata_ir;

// Ordered as declarations list them.
enum class Op : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge, In, IsNull };
std::string_view name(Op op);

struct FilterPushdown {
  std::set<ir::shared_str::SharedStr> fields;
  std::set<Op> ops;  // declared once for every listed field
};

struct Pushdown {
  std::optional<FilterPushdown> filter;  // absent: no predicate is ever lowered
  bool order = false;
  bool paging = false;
  bool select = false;
  bool string_compare = false;  // code point, case-sensitive
  bool key_batches = false;

  bool allows(std::string_view field, Op op) const;
};

}  // namespace velid_webdata_source_query::pushdown
