// A plan prepared for the in-memory evaluator: everything about it that can be
// settled once instead of once per row. Preparation validates the plan (one
// that carries the validator's proof for this catalog and these limits,
// `validate::validate_and_prove`, is not validated again), resolves every
// field path to column positions, records the collation of every
// collation-bearing expression, resolves the keys of correlated
// sub-plans and navigations, finds the equality keys of joins that can run as
// hash joins, and notes where the result's total count comes from. It refuses,
// with the reason, every construct the evaluator cannot run with the meaning
// the IR gives it, before any row is read.
//
//   auto p = program::prepare(std::move(plan), root, catalog, limits);
//   if (!p) return std::unexpected(p.error());  // "invalid plan: ...", "unsupported: ..."
//   const FieldPath& f = *p->paths[expr.value];  // RowPath {2, 0}: column 2's nested row, column 0
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/residual/collate.h"
#include "velid-webdata/residual/error.h"
#include "velid-webdata/residual/regex_tr.h"

namespace velid_webdata_residual::program {

namespace ir = velid_webdata_ir;

// One resolved field expression.
struct FieldPath {
  enum class Kind : std::uint8_t { WholeRow, RowPath, VarPath };
  Kind kind = Kind::WholeRow;
  std::optional<ir::id::VarId> var;  // VarPath
  // Into the current row (RowPath) or the variable's element row (VarPath);
  // each step after the first indexes into the row the previous one selected.
  std::vector<std::size_t> positions;
  friend bool operator==(const FieldPath&, const FieldPath&) = default;
};

// How an outer row finds the leaf rows of a correlated sub-plan or navigation.
struct Correlation {
  std::vector<std::size_t> outer;
  std::vector<std::size_t> inner;
  // Either side is a double: both are normalised as doubles.
  std::vector<bool> as_double;
  std::vector<std::optional<collate::Coll>> colls;
  ir::id::PlanId leaf;
};

// The key class of one hash-join key, by the two columns' scalar types.
enum class KeyClass : std::uint8_t {
  ExactNumber = 0,  // int64 or decimal on both sides, any mix
  Double = 1,       // double on one side, a number on the other
  String = 2,       // with the comparison's collation
  Boolean = 3,
  Date = 4,
  TimeOfDay = 5,
  DateTimeOffset = 6,
  Duration = 7,
  Guid = 8,
  Binary = 9,
};

struct JoinKeys {
  std::vector<std::size_t> left;
  std::vector<std::size_t> right;
  std::vector<KeyClass> classes;
  std::vector<std::optional<collate::Coll>> colls;  // string keys only
};

// A Filter straight over a Scan that compares every key column of the
// scanned table for equality with a literal or a parameter: the rows it can
// keep are found through the table's key index (`TableSource::probe`), and
// the filter is still tested on each of them.
struct KeyProbe {
  std::vector<std::size_t> positions;                         // the key columns in the scanned rows, in key order
  std::vector<ir::id::ExprId> values;                         // the literal or parameter each is compared with
  std::vector<std::optional<ir::collation::CaseMode>> modes;  // of each comparison; none but for text
  std::vector<ir::types::ScalarType> types;                   // each key column's
};

// Where the total count of the root's rows comes from.
struct CountSource {
  enum class Kind : std::uint8_t { None, Count, Input };
  Kind kind = Kind::None;
  ir::id::PlanId count;     // Count: an exact Count node
  ir::plan::InputId input;  // Input: the leaf whose producer reports it
  friend bool operator==(const CountSource&, const CountSource&) = default;
};

struct Program {
  // Set by prepare; shared by every run of the program and never changed.
  std::shared_ptr<const ir::plan::Plan> plan;
  ir::id::PlanId root;
  std::unordered_map<ir::id::PlanId, ir::source::RowType> row_types;
  // One entry per expression of the arena: set for field expressions.
  std::vector<std::optional<FieldPath>> paths;
  // One entry per expression: set for those that carry a collation.
  std::vector<std::optional<collate::Coll>> colls;
  // The compiled pattern, or its compile error, of each match whose pattern
  // is a string literal; an error is reported only when a row reaches it.
  std::map<ir::id::ExprId, std::expected<regex_tr::CompiledRegex, error::ExecError>> regexes;
  // By sub-plan root (the related rows of an Expand).
  std::map<ir::id::PlanId, Correlation> correlations;
  std::map<ir::id::PlanId, JoinKeys> join_keys;
  // The collation of each key position of nodes with keys.
  std::map<ir::id::PlanId, std::vector<std::optional<collate::Coll>>> key_colls;
  CountSource count_source;
  // An Expand's sub-plan root to the exact Count it ends in.
  std::map<ir::id::PlanId, ir::id::PlanId> expand_counts;
  std::set<ir::id::PlanId> counted_pages;
  // A keyset Page to the Sort that orders its input, and those sorts.
  std::map<ir::id::PlanId, ir::id::PlanId> keyset_sorts;
  std::set<ir::id::PlanId> keyset_sorted;
  // By Filter node.
  std::map<ir::id::PlanId, KeyProbe> key_probes;

  // None when the node has no key list, the position is past it, or that key
  // has no collation.
  std::optional<collate::Coll> key_coll(ir::id::PlanId node, std::size_t position) const;
};

std::expected<Program, error::ExecError> prepare(std::shared_ptr<const ir::plan::Plan> plan, ir::id::PlanId root,
                                                 const ir::source::SchemaCatalog& catalog,
                                                 const ir::exec::CostLimits& limits);
std::expected<Program, error::ExecError> prepare(ir::plan::Plan plan, ir::id::PlanId root,
                                                 const ir::source::SchemaCatalog& catalog,
                                                 const ir::exec::CostLimits& limits);

// The case mode a key probe normalises a compared value under: none for an
// exact number and the other kinds compared by value alike, the
// comparison's for text; none at all (no probe) for a pair the index
// cannot answer: a double, kinds that are not compared as keys, or text
// without a collation.
std::optional<std::optional<ir::collation::CaseMode>> probe_mode(
    const ir::types::ScalarType& column, const ir::types::ScalarType& value,
    const std::optional<ir::collation::CaseMode>& collation);

// A key field's collation: none, its Coll, or "unresolved key collation".
std::expected<std::optional<collate::Coll>, error::ExecError> key_coll(
    const std::optional<ir::collation::Collation>& collation);

// The positions of `names` walked from `row` and the column type reached (the
// whole row for no names), or "unknown field `{}`", "`{}` has no properties"
// or the refusal of a path through a structured column.
std::expected<std::pair<std::vector<std::size_t>, ir::source::ColumnType>, error::ExecError> resolve_path(
    const ir::source::RowType& row, const std::vector<ir::shared_str::SharedStr>& names);

// "db.add has database semantics: it runs only in the database that holds the rows".
error::ExecError database_semantics(ir::expr::DbOp op);

// Whether evaluating the expression can never raise an error.
bool cannot_fail(const ir::arena::ExprArena& arena, ir::id::ExprId id);

}  // namespace velid_webdata_residual::program
