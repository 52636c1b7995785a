// The analysis walk shared by the planner's analysis files: the Analyzer
// that visits every node bottom-up and decides where it runs, and the small
// capability tests its rules share. analyze.cpp holds the walk, the plain
// kinds, sub-plan sources and context rows; analyze_rows.cpp the row-operator
// rules; analyze_writes.cpp the write and Check rules; analyze_filter.cpp the
// filter split and may_fail.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velid-webdata/planner/analyze.h"
#include "velid-webdata/planner/caps.h"
#include "velid-webdata/typing/typing.h"

namespace velid_webdata_planner::analyze::internal {

namespace cap = ir::capabilities;
namespace ex = ir::expr;
namespace node = ir::plan::node;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::source::SourceRef;
using NK = ir::plan::PlanNode::Kind;
using Check = caps::Check;

// It does not return, so code after a guarded call may take the checked condition as true.
[[noreturn]] void fatal(const char* what);

// Builds the failed value itself, so a rule can return it directly as its Check, or from a
// function whose error type is Reason.
inline std::unexpected<Reason> missing(std::string path, const SourceRef& s) {
  return std::unexpected(Reason::missing(std::move(path), s));
}

// Every source of the need must pass the test; the first that does not is named.
template <class Test>
Check require(const caps::Need& need, std::string_view path, Test test) {
  // Sources are tested in the order the need lists them, which decides which one is named when
  // several would fail. A need with no pairs passes.
  for (const auto& [s, c] : need.pairs()) {
    if (!test(*c)) return missing(std::string(path), *s);
  }
  // A default Check is success.
  return {};
}

inline bool has_query(const cap::Capabilities& c) { return c.query.has_value(); }

// Collects where several inputs run, one add at a time. Whoever reads backend has to look at mixed
// first, because backend alone does not show that a second one was met.
struct Gather {
  std::optional<ir::source::BackendId> backend;
  std::set<SourceRef> sources;
  bool saw_anywhere = false;
  bool saw_residual = false;
  bool mixed = false;

  // The first backend added stays. Adding backend A, then B, then A again leaves backend at A and
  // mixed true, with the sources of the three calls merged; nothing here clears mixed afterwards.
  void add(const ir::source::BackendId& b, const std::set<SourceRef>& s) {
    if (!backend || *backend == b) {
      backend = b;
    } else {
      mixed = true;
    }
    // Sources are merged after a mismatch too, so the set covers the inputs of both backends.
    sources.insert(s.begin(), s.end());
  }
};

// True for a one-name path with no variable. A path of two names, a field of a variable or a
// computed expression fails.
inline bool plain_column(const ex::Expr& x) {
  const auto* f = x.get<ex::Field>();
  return f != nullptr && !f->var && f->path.size() == 1;
}

// A test on one capability group's flag, for `require`.
inline auto query_flag(bool cap::QueryCapabilities::*flag) {
  // The group is tested before its flag is read, so a source without query capabilities fails the
  // test instead of reaching into an empty optional.
  return [flag](const cap::Capabilities& c) { return c.query && c.query.value().*flag; };
}
inline auto aggregate_flag(bool cap::AggregateCapabilities::*flag) {
  // Two levels may be absent here, the query group and the aggregate group inside it, and either
  // absence counts as the flag being off.
  return
      [flag](const cap::Capabilities& c) { return c.query && c.query->aggregate && c.query->aggregate.value().*flag; };
}
inline auto mutation_flag(bool cap::MutationCapabilities::*flag) {
  return [flag](const cap::Capabilities& c) { return c.mutation && c.mutation.value().*flag; };
}
// Asks only whether the aggregate group exists; aggregate_flag also asks for one flag inside it.
inline bool has_aggregate(const cap::Capabilities& c) { return c.query && c.query->aggregate; }

struct ExprSources {
  std::optional<ir::source::BackendId> backend;
  std::set<SourceRef> sources;
};

// The five constructor arguments are kept by reference, so they must outlive the Analyzer. visit
// reports only success or an error; the results gather in analysis_ and leave through take.
class Analyzer {
 public:
  Analyzer(const ir::plan::Plan& plan, const velid_webdata_validate::validate::Validated& validated,
           const ir::source::SchemaCatalog& schema, const caps::CapsCache& cache, const Options& options)
      : plan_(plan),
        validated_(validated),
        schema_(schema),
        cache_(cache),
        options_(options),
        has_subplans_(any_subplan(plan.arena())) {
    analysis_.statuses.reserve(plan.size());
  }

  std::expected<void, PlanError> visit(PlanId id, bool nested);
  // Moves the result out, so it is called once, after the last visit.
  Analysis take() { return std::move(analysis_); }

 private:
  // Two kinds of failure run through these rules: a PlanError in place of a Status, and a failed
  // Check, which carries the Reason a capability test did not pass.
  std::expected<Status, PlanError> decide(PlanId id, bool nested);
  std::expected<Status, PlanError> filter(PlanId id, const node::Filter& f);
  std::expected<Status, PlanError> common(PlanId id, const ir::plan::PlanNode& n, bool nested);
  std::expected<Status, PlanError> write(PlanId id, const ir::plan::PlanNode& n);
  std::expected<Status, PlanError> check_node(const node::Check& c);
  Check kind_checks(const ir::plan::PlanNode& n, const caps::Need& need, const ir::source::RowType& row, bool nested);
  Check aggregate(const node::Aggregate& a, const caps::Need& need, const ir::source::RowType& row);
  Check window(const node::Window& w, const caps::Need& need, const ir::source::RowType& row);
  Check expand(const node::Expand& e, const caps::Need& need);
  Check traverse(const node::Traverse& t, const caps::Need& need, const ir::source::RowType& row);
  Check write_checks(const ir::plan::PlanNode& n, const caps::Need& need, const ir::source::RowType& row);
  Check selector(const caps::Need& need, const ir::source::RowType& row, const ir::plan::Selector& s);
  Check precondition(const caps::Need& need, const ir::source::RowType& row,
                     const std::optional<ir::plan::Precondition>& p);
  Check group_key(const caps::Need& need, const ir::source::RowType& row, ExprId e,
                  const std::optional<ir::collation::Collation>& collation);
  Check agg_func(const caps::Need& need, const ir::source::RowType& row, const ir::plan::AggFunc& f,
                 std::optional<ExprId> arg, const std::optional<ir::collation::Collation>& collation);
  Check sort_keys(const caps::Need& need, const ir::source::RowType& row, const std::vector<ir::plan::SortKey>& keys);
  velid_webdata_typing::typing::Typing typing(const ir::source::RowType& row, ExprId e, bool predicate) const;
  Check expr(const caps::Need& need, const ir::source::RowType& row, ExprId e, bool predicate = false) const;
  Gather gather(const std::vector<PlanId>& ids) const;
  Gather gather_children(const ir::plan::PlanNode& n) const;
  void gather_one(Gather& g, PlanId id) const;
  std::expected<ExprSources, Reason> expr_sources(ExprId e) const;
  std::optional<Reason> add_expr_sources(Gather& g, const std::vector<ExprId>& exprs) const;
  std::expected<ir::source::RowType, PlanError> context_row(PlanId id, const ir::plan::PlanNode& n) const;
  void prepare_decorrelations(PlanId id, const ir::plan::PlanNode& n);
  void record_decorrelations(const std::vector<ExprId>& exprs, const std::set<SourceRef>& sources);

  const ir::plan::Plan& plan_;
  const velid_webdata_validate::validate::Validated& validated_;
  const ir::source::SchemaCatalog& schema_;
  const caps::CapsCache& cache_;
  const Options& options_;
  Analysis analysis_;
  // Keyed by expression, so each expression has at most one entry.
  std::map<ExprId, caps::Decorrelation> decorrelations_;
  // Most plans hold no sub-plan: then no expression needs walking for one.
  bool has_subplans_;

  // Static because the constructor calls it in its initializer list and it needs nothing but the
  // arena. The cheap question comes first, so an arena that rules sub-plans out is not scanned.
  static bool any_subplan(const ir::arena::ExprArena& arena) {
    if (!arena.may_hold_sub_plans()) return false;
    // Expression ids are the dense range from 0 to size - 1, so counting reaches each expression
    // in the arena, whichever node uses it.
    for (std::uint32_t i = 0; i < arena.size(); ++i) {
      if (arena.get(ExprId{i}).sub_plan() != nullptr) return true;
    }
    return false;
  }
};

}  // namespace velid_webdata_planner::analyze::internal
