// Include plans: widening one scan in place with columns of related rows
// (joins along navigations, possibly chained) and with values aggregated per
// row over a related collection (summaries: a count, a sum, a concatenation,
// an existence flag). The lowering describes what it wants in a Widening; the
// widened plan holds only Scan, Filter, Join, Project and Aggregate nodes, so
// it is secured, validated and planned like any other plan.
//
//   Widening w;
//   w.joins.push_back({.keys = {{"CustomerId", "Id"}}, .source = customers});
//   w.columns = {WideColumn::base("Id"), WideColumn::joined(0, "Customer", "Name")};
//   include_from(plan, scan, w);  // scan now reads Id and the customer's Name
//
// Generated names start with "$": "$l"/"$r" are the two sides of every join,
// "$j0.Name" a column carried from join 0, "$s0" a summary's value, "$k0" a
// summary's group key and "$v" its measure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/ir/types.h"
#include "velid-webdata/rewrite/include_error.h"
#include "velid-webdata/rewrite/secure.h"

namespace velid_webdata_rewrite::include {

namespace ir = velid_webdata_ir;
using ir::shared_str::SharedStr;

struct JoinKey {
  SharedStr parent_column;
  SharedStr child_column;
  std::optional<ir::collation::Collation> collation;
  std::optional<ir::types::Type> parent_cast;
  std::optional<ir::types::Type> child_cast;
};

struct IncludeJoin {
  std::optional<std::uint32_t> parent;  // keys read the columns carried from this earlier join
  std::vector<JoinKey> keys;
  std::optional<ir::id::ExprId> filter;  // over the related rows, before joining
  ir::source::SourceRef source;
  ir::plan::JoinKind kind = ir::plan::JoinKind::Left;  // Inner or Left
};

struct ConcatSpec {
  std::string prefix;
  std::string suffix;
  std::vector<std::pair<SharedStr, std::optional<ir::collation::Collation>>> order;
  bool as_text = false;
  // Rendered as text with ".0" appended to a plain integer text; wins over as_text.
  bool decimal_text = false;
};

struct SummaryAs {
  enum class Kind : std::uint8_t { Cast, NonZero, ZeroedInt64, ZeroedDouble };
  Kind kind = Kind::Cast;
  ir::types::Type type;  // Cast
  bool cast = false;     // ZeroedInt64, ZeroedDouble
};

struct IncludeSummary {
  std::optional<std::uint32_t> parent;
  std::vector<ir::expr::KeyPair> keys;  // outer: parent side, inner: related side
  ir::source::SourceRef source;
  std::optional<ir::id::ExprId> filter;
  std::vector<IncludeJoin> joins;
  std::shared_ptr<const IncludeSummary> nested;
  ir::plan::AggFunc function;
  std::optional<ir::id::ExprId> value;
  SharedStr value_column;
  std::optional<ir::collation::Collation> collation;
  bool distinct = false;
  bool zero_if_missing = false;
  std::optional<ConcatSpec> concat;
  std::optional<SummaryAs> as;
};

struct WideColumn {
  enum class Kind : std::uint8_t { Base, Joined, Summary };
  Kind kind = Kind::Base;
  std::uint32_t source = 0;  // Joined: the join; Summary: the summary
  SharedStr name;            // the output name
  SharedStr column;          // Joined: the related set's column

  static WideColumn base(SharedStr n) { return {Kind::Base, 0, std::move(n), {}}; }
  static WideColumn joined(std::uint32_t join, SharedStr n, SharedStr c) {
    return {Kind::Joined, join, std::move(n), std::move(c)};
  }
  static WideColumn summary(std::uint32_t s, SharedStr n) { return {Kind::Summary, s, std::move(n), {}}; }
};

struct Widening {
  std::vector<IncludeJoin> joins;
  std::vector<IncludeSummary> summaries;
  std::vector<WideColumn> columns;
};

secure::Result<void> include_from(ir::plan::Plan& plan, ir::id::PlanId node, const Widening& widening);
secure::Result<ir::id::PlanId> summary_aggregate(ir::plan::Plan& plan, const IncludeSummary& summary);
secure::Result<ir::id::ExprId> path(ir::plan::Plan& plan, std::string_view alias, SharedStr name);
secure::Result<ir::id::ExprId> cast(ir::plan::Plan& plan, ir::id::ExprId e, ir::types::Type type);
SharedStr carried(std::uint32_t join, std::string_view column);
SharedStr carried_summary(std::uint32_t summary);

}  // namespace velid_webdata_rewrite::include
