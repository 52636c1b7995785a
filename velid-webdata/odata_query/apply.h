// The parsed steps of a $apply text (OData Data Aggregation): a `/`-separated
// sequence of transformations. Expressions of a step (filter predicates,
// aggregated values) live in the arena the parse was given; grouping paths,
// hierarchy names and aliases are kept as text, and the arguments of
// orderby, top, skip and a traversal's sibling order only as spans into the
// $apply text as received, which the lowering reads again.
//
//   parse_apply_into(arena, "groupby((Kind),aggregate(Score with sum as S))", options)
//   // one GroupBy: props {Kind}, aggregations {S = sum(Score)}
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velid-webdata/ir/arena.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/odata_query/parse_error.h"
#include "velid-webdata/odata_query/query.h"

namespace velid_webdata_odata_query::apply {

// Byte offsets into the $apply text as received (still percent-encoded).
struct TextSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const TextSpan&, const TextSpan&) = default;
};

struct GroupProp {
  std::string path;  // names as written, joined by "/"
  TextSpan span;
};

struct Rollup {
  std::vector<GroupProp> props;
  TextSpan span;
  bool all = false;  // the first parameter was $all (or null)
};

// Method ids: 0 sum, 1 min, 2 max, 3 average, 4 countdistinct, 5 first,
// 6 concat, 7 concatDistinct, 8 count.
struct Aggregation {
  std::string alias;
  bool has_expression = false;  // false: `$count as Alias`
  std::uint8_t method = 0;
  velid_webdata_ir::id::ExprId expression{0};
  TextSpan alias_span;
  TextSpan span;
};

struct Filter {
  TextSpan span;
  velid_webdata_ir::id::ExprId predicate{0};
};
struct GroupBy {
  std::vector<GroupProp> props;
  std::vector<Rollup> rollups;
  std::vector<Aggregation> aggregations;
  TextSpan span;
};
struct Aggregate {
  std::vector<Aggregation> aggregations;
  TextSpan span;
};
// The head every hierarchy transformation starts with.
struct HierarchyHead {
  std::vector<std::string> nodes_path;  // the names after $root/
  TextSpan nodes_span;
  std::string qualifier;
  TextSpan qualifier_span;
  GroupProp node_property;
};
struct Hierarchy {
  HierarchyHead head;
  std::vector<velid_webdata_ir::id::ExprId> start_filters;
  std::optional<std::uint32_t> max_distance;
  TextSpan span;
  bool descendants = false;
  bool keep_start = false;
};
struct Traverse {
  std::optional<TextSpan> sibling_order;
  HierarchyHead head;
  TextSpan span;
  bool postorder = false;
};
// orderby, top and skip: the text between their parentheses.
struct OrderBy {
  TextSpan argument;
  TextSpan span;
};
struct Top {
  TextSpan argument;
  TextSpan span;
};
struct Skip {
  TextSpan argument;
  TextSpan span;
};

using ApplyStep = std::variant<Filter, GroupBy, Aggregate, Hierarchy, Traverse, OrderBy, Top, Skip>;

}  // namespace velid_webdata_odata_query::apply

namespace velid_webdata_odata_query {

// Into the caller's arena; on failure the nodes already added stay there.
std::expected<std::vector<apply::ApplyStep>, ParseError> parse_apply_into(velid_webdata_ir::arena::ExprArena& arena,
                                                                          std::string_view text,
                                                                          const Options& options);

}  // namespace velid_webdata_odata_query
