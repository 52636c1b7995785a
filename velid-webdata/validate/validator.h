// The state of one validation run and the checks every node rule shares.
// `Validator::node` validates one node and, through the rule of its kind, the
// subtree below it, and returns the node's row type; findings go to the error
// list at the node that is wrong and never stop the run, so one run reports
// every problem of a plan. A rule whose part failed to type still returns a
// usable row type (a nullable column of the null type), so the nodes above it
// are judged too.
//
//   Validator v(plan, schema, limits);
//   RowType row = v.node(root, NodePlace::Root);
//   // v.errors() holds the findings, v.row_types() every validated node's row
//
// The caller must have run the structure and depth passes first: the node
// pass recurses once per plan level and follows ids without checking them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/shared_str.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/ir/types.h"
#include "velid-webdata/validate/validate_error.h"

namespace velid_webdata_validate::validate {

using RowTypes = std::unordered_map<ir::id::PlanId, ir::source::RowType>;

// One expression typed against a row.
struct TypedExpr {
  ir::types::Type type;
  // The same type with the plan's rows turned back into `Row`/`Rows`.
  ir::source::ColumnType column_type;
  bool nullable = true;
};

class Validator {
 public:
  // All three are borrowed for the validator's life.
  Validator(const ir::plan::Plan& plan, const ir::source::SchemaCatalog& schema, const ir::exec::CostLimits& limits)
      : plan_(plan), schema_(schema), limits_(limits) {}

  // `id` must name a node of the plan.
  ir::source::RowType node(ir::id::PlanId id, NodePlace place);

  const std::vector<ValidationError>& errors() const { return errors_; }
  std::vector<ValidationError> take_errors() { return std::move(errors_); }
  const RowTypes& row_types() const { return row_types_; }
  RowTypes take_row_types() { return std::move(row_types_); }

  // ---- the shared checks; each reports at `at` ----

  // Types `expr` against `row` (as a predicate when asked), validating the
  // sub-plans it meets on first sight; none when typing reported an error or
  // left a collation or enum literal unresolved.
  std::optional<TypedExpr> ty(ir::id::PlanId at, const ir::source::RowType& row, ir::id::ExprId expr, bool predicate,
                              std::string_view context);
  // A string needs a collation; anything else but the null type refuses one.
  void collation_rule(ir::id::PlanId at, const ir::types::Type& type, bool has_collation, std::string_view context);
  // Grouping, partition, navigation, selector and hierarchy keys: strings
  // compare exactly without a collation.
  void key_collation(ir::id::PlanId at, const std::optional<ir::types::Type>& type,
                     const std::optional<ir::collation::Collation>& collation, std::string_view context);
  void declared_collations(ir::id::PlanId at, const std::vector<ir::source::ColumnDecl>& columns);
  void sort_keys(ir::id::PlanId at, const ir::source::RowType& row, const std::vector<ir::plan::SortKey>& keys,
                 std::string_view context);
  // A `Page` bound: strict bounds are non-negative int64 literals or int64
  // parameters; lenient ones any literal or parameter.
  void page_bound(ir::id::PlanId at, ir::id::ExprId expr, bool lenient);
  void constant(ir::id::PlanId at, ir::id::ExprId expr, std::size_t row, std::size_t column);
  // Appends one column per item, duplicates reported and kept.
  void named_columns(ir::id::PlanId at, const ir::source::RowType& row, const std::vector<ir::plan::NamedExpr>& items,
                     std::string_view context, std::vector<ir::source::Column>& columns);
  // The column names at the correlation leaf below `start`, when known.
  std::optional<std::vector<ir::shared_str::SharedStr>> leaf_columns(
      ir::id::PlanId at, ir::id::PlanId start, const std::optional<ir::source::SourceRef>& expected);
  void assign(ir::id::PlanId at, const ir::source::RowType& row, const ir::plan::NamedExpr& item,
              std::string_view context);
  void selector(ir::id::PlanId at, const ir::source::SourceRef& target,
                const std::optional<ir::source::SourceInfo>& info, const ir::plan::Selector& selector);
  void source_columns(ir::id::PlanId at, const std::vector<ir::source::Column>& source,
                      const std::vector<ir::source::Column>& target);
  ir::types::Type aggregate_type(ir::id::PlanId at, const ir::source::RowType& row, const ir::plan::AggFunc& function,
                                 std::optional<ir::id::ExprId> argument, bool has_collation, std::string_view context);

 private:
  void report(ir::id::PlanId at, ValidationErrorKind kind) { errors_.push_back({at, std::move(kind)}); }
  void check_sub_plan(ir::id::PlanId at, const ir::expr::Expr& e);

  ir::source::RowType node_scan(ir::id::PlanId id, const ir::plan::node::Scan& n);
  ir::source::RowType node_native(ir::id::PlanId id, const ir::plan::node::Native& n);
  ir::source::RowType node_values(ir::id::PlanId id, const ir::plan::node::Values& n);
  ir::source::RowType node_input(ir::id::PlanId id, const ir::plan::node::Input& n);
  ir::source::RowType node_filter(ir::id::PlanId id, const ir::plan::node::Filter& n);
  ir::source::RowType node_project(ir::id::PlanId id, const ir::plan::node::Project& n);
  ir::source::RowType node_join(ir::id::PlanId id, const ir::plan::node::Join& n);
  ir::source::RowType node_expand(ir::id::PlanId id, const ir::plan::node::Expand& n);
  ir::source::RowType node_aggregate(ir::id::PlanId id, const ir::plan::node::Aggregate& n);
  ir::source::RowType node_window(ir::id::PlanId id, const ir::plan::node::Window& n);
  ir::source::RowType node_union(ir::id::PlanId id, const ir::plan::node::Union& n);
  ir::source::RowType node_search(ir::id::PlanId id, const ir::plan::node::Search& n);
  ir::source::RowType node_sort(ir::id::PlanId id, const ir::plan::node::Sort& n);
  ir::source::RowType node_page(ir::id::PlanId id, const ir::plan::node::Page& n);
  ir::source::RowType node_count(const ir::plan::node::Count& n);
  ir::source::RowType node_traverse(ir::id::PlanId id, const ir::plan::node::Traverse& n);
  ir::source::RowType node_insert(ir::id::PlanId id, const ir::plan::node::Insert& n);
  ir::source::RowType node_update(ir::id::PlanId id, const ir::plan::node::Update& n);
  ir::source::RowType node_delete(ir::id::PlanId id, const ir::plan::node::Delete& n);
  ir::source::RowType node_upsert(ir::id::PlanId id, const ir::plan::node::Upsert& n);
  ir::source::RowType node_invoke(ir::id::PlanId id, const ir::plan::node::Invoke& n, NodePlace place);
  ir::source::RowType node_check(ir::id::PlanId id, const ir::plan::node::Check& n);
  ir::source::RowType node_batch(ir::id::PlanId id, const ir::plan::node::Batch& n, NodePlace place);
  // The target's source, reporting an unknown one.
  std::optional<ir::source::SourceInfo> target_info(ir::id::PlanId id, const ir::source::SourceRef& target);
  static ir::source::RowType write_output(const std::optional<ir::source::SourceInfo>& info,
                                          ir::plan::Returning returning);

  const ir::plan::Plan& plan_;
  const ir::source::SchemaCatalog& schema_;
  const ir::exec::CostLimits& limits_;
  std::vector<ValidationError> errors_;
  RowTypes row_types_;
  std::uint16_t expand_depth_ = 0;
};

}  // namespace velid_webdata_validate::validate
