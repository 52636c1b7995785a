// The in-memory evaluator's pull operators: one per plan node, pulled by the
// consumer row by row. The streaming operators here (stored and streamed
// leaves, filters, projections, unions, counts) hold one row at a time; the
// buffering ones charge what they hold to the run's row budget.
//
//   auto root = ops::open(program, program->root, ops::CorrEnv{}, ctx);
//   while (true) {
//     auto t = (*root)->next(ctx);        // a row, none at the end, or the error
//     if (!t) return t.error();
//     if (!*t) break;
//     use((*t)->values);
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/types.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/residual/aggregate.h"
#include "velid-webdata/residual/cmp.h"
#include "velid-webdata/residual/ctx.h"
#include "velid-webdata/residual/error.h"
#include "velid-webdata/residual/program.h"

namespace velid_webdata_residual::ops {

namespace ir = velid_webdata_ir;
using SharedProgram = std::shared_ptr<const program::Program>;
using RowIndexes = std::shared_ptr<const std::vector<std::size_t>>;

// Side information of a row: the expand counts recorded below it (the path
// locates the nested collection, as in a bound input's counts) and, under a
// keyset sort, the row's sort-key values.
struct Meta {
  std::vector<ctx::ExpandEntry> counts;
  std::optional<std::vector<ir::value::Value>> keys;
};

struct Tup {
  std::vector<ir::value::Value> values;
  std::unique_ptr<Meta> meta;
};

// Restricts Scan and Input leaves to listed rows, in list order: how a
// correlated sub-plan or a navigation sees only the rows of one outer row.
class CorrEnv {
 public:
  // Replaces any pair of `node`; the other pairs keep their order.
  CorrEnv with(ir::id::PlanId node, RowIndexes rows) &&;
  const RowIndexes* find(ir::id::PlanId node) const;
  const std::vector<std::pair<ir::id::PlanId, RowIndexes>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<ir::id::PlanId, RowIndexes>> pairs_;
};

using Next = std::expected<std::optional<Tup>, error::ExecError>;

class Op {
 public:
  Op() = default;
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;
  virtual ~Op() = default;
  virtual Next next(ctx::RunCtx& ctx) = 0;
  // The consumer takes no more rows, but the totals of exact Counts below
  // must still be completed.
  virtual std::expected<void, error::ExecError> finish_count(ctx::RunCtx& ctx) = 0;
};
using OpPtr = std::unique_ptr<Op>;

std::expected<OpPtr, error::ExecError> open(const SharedProgram& program, ir::id::PlanId node, const CorrEnv& env,
                                            ctx::RunCtx& ctx);
// A Filter, Project or Count node.
std::expected<OpPtr, error::ExecError> open_row_op(const SharedProgram& program, ir::id::PlanId node,
                                                   const CorrEnv& env, ctx::RunCtx& ctx);
// A Sort, Aggregate or Window node.
std::expected<OpPtr, error::ExecError> open_buffering(const SharedProgram& program, ir::id::PlanId node,
                                                      const CorrEnv& env, ctx::RunCtx& ctx);
// A Sort node; with a limit k it keeps only the first k rows of the order
// (top-K), holding at most max(2k, 1) at a time.
std::expected<OpPtr, error::ExecError> open_sort(const SharedProgram& program, ir::id::PlanId node, const CorrEnv& env,
                                                 ctx::RunCtx& ctx, std::optional<std::uint64_t> limit);
std::expected<OpPtr, error::ExecError> open_page(const SharedProgram& program, ir::id::PlanId node, const CorrEnv& env,
                                                 ctx::RunCtx& ctx);
// A page bound ("skip" or "take"): a non-negative int64, else "page {} is
// null", "page {} {} is negative" or "page {} is {}".
std::expected<std::uint64_t, error::ExecError> int_bound(const ir::value::Value& v, std::string_view name);

// Stored rows, all or the listed ones, with a bound input's counts by row index.
OpPtr rows_op(ctx::SharedRows rows, RowIndexes items = nullptr,
              std::shared_ptr<const ctx::ExpandCounts> counts = nullptr);

// Appends the counts of `meta` with `key` put in front of each path.
void lift_counts(std::vector<ctx::ExpandEntry>& target, std::unique_ptr<Meta> meta, std::uint64_t key);

// The Aggregate and Window nodes, which read their whole input on the first pull.
std::expected<OpPtr, error::ExecError> open_aggregate(const SharedProgram& program, ir::id::PlanId node,
                                                      const CorrEnv& env, ctx::RunCtx& ctx);
std::expected<OpPtr, error::ExecError> open_window(const SharedProgram& program, ir::id::PlanId node,
                                                   const CorrEnv& env, ctx::RunCtx& ctx);

// A Join node: the right input is read whole first (the build side), then
// each left row is tried against its candidates.
std::expected<OpPtr, error::ExecError> open_join(const SharedProgram& program, ir::id::PlanId node, const CorrEnv& env,
                                                 ctx::RunCtx& ctx);
// An Expand node: each input row with its related rows appended as one cell.
std::expected<OpPtr, error::ExecError> open_expand(const SharedProgram& program, ir::id::PlanId node,
                                                   const CorrEnv& env, ctx::RunCtx& ctx);

// The hash-join key of one row on one side: the normalised parts, none when
// a part is null or NaN (such a row matches nothing through an index), or
// `mismatch` when a value's kind does not fit its key class.
enum class JoinSide : std::uint8_t { Left, Right };
struct JoinKey {
  std::optional<cmp::KeyList> key;
  bool mismatch = false;
};
std::expected<JoinKey, error::ExecError> join_key(const program::JoinKeys& keys,
                                                  const std::vector<ir::value::Value>& row, JoinSide side);

// A Values node: its rows computed once, read like stored rows.
std::expected<OpPtr, error::ExecError> open_values(const SharedProgram& program, ir::id::PlanId node, ctx::RunCtx& ctx);
// A Search node: each input row with its vector score appended (text search
// has no in-memory meaning and is refused).
std::expected<OpPtr, error::ExecError> open_search(const SharedProgram& program, ir::id::PlanId node,
                                                   const CorrEnv& env, ctx::RunCtx& ctx);
// The elements of a collection as doubles: doubles as they are, int64 to the
// nearest double, decimals converted; anything else fails.
std::expected<std::vector<double>, error::ExecError> as_vector(const std::vector<ir::value::Value>& items);

// Over rows ordered by `key`, a key on the integer column `column`: a test
// that is true for exactly the leading rows that one of the filter
// `predicates` rules out by bounding that column from the side the order
// starts on ("Seq gt 41" under an ascending Seq), and none for a value that is
// not an integer; none when no predicate bounds it so.
using RowTest = std::function<std::optional<bool>(const std::vector<ir::value::Value>&)>;
std::optional<RowTest> leading_rows_ruled_out(const program::Program& p, std::span<const ir::id::ExprId> predicates,
                                              const ir::plan::SortKey& key, std::size_t column);

// The collation of each sort key, from the prepared program.
aggregate::Colls sort_colls(const program::Program& p, const std::vector<ir::plan::SortKey>& keys);

// A computed value in its column's type: int64 to decimal or double, decimal
// to double or to a decimal with facets; anything else unchanged.
std::expected<ir::value::Value, error::ExecError> coerce(ir::value::Value v, const ir::types::Type& target);

}  // namespace velid_webdata_residual::ops
