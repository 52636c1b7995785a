// The walk behind the security rewrite: for every node, the columns of the
// rows it produces and the hidden fields each carries (its taint), the checks
// of every expression against the row it reads, and the scans and writes the
// rewrite must secure. A hidden field may flow through pass-through
// projections, joins, unions and expansions; any computation on it is refused
// with a message naming the field, its set and the kind of use.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/rewrite/policy.h"

namespace velid_webdata_rewrite::policy::refs {

// (source name, field name), ordered by source then field.
using TaintPair = std::pair<SharedStr, SharedStr>;
using TaintSet = std::set<TaintPair>;

struct Col;
using Scope = std::map<SharedStr, Col>;

// The taint of one column: its own pairs, and for a column standing for a
// whole nested row (a join side, an expansion) the scope of that row.
struct Col {
  std::shared_ptr<const Scope> members;
  TaintSet taint;

  // Its own pairs and every member's, recursively.
  TaintSet all() const;
  static Col nested(Scope s) { return Col{std::make_shared<const Scope>(std::move(s)), {}}; }
};

// The column a path denotes: the whole row for an empty path; a path into a
// plain column is as tainted as the column.
Col resolve(const Scope& scope, const std::vector<SharedStr>& path);
// The refusal of the first pair under the usage, or nothing for an empty set.
Result<void> refuse_if(const TaintSet& taint, std::string_view usage);
std::vector<ir::id::ExprId> window_exprs(const ir::plan::PageWindow& window);

class Walk {
 public:
  Walk(const ir::plan::Plan& plan, const ir::source::SchemaCatalog& schema, const PolicyCatalog& catalog,
       const Context& context)
      : plan_(plan), schema_(schema), catalog_(catalog), context_(context) {}

  // The root's scope: every node reachable from the root (sub-plans of
  // expressions included) by the rule of its kind, inputs before their
  // owner, with a work list instead of recursion.
  Result<Scope> run(ir::id::PlanId root);
  // A node's scope: the one `run` made, or the node's rule applied now.
  Result<Scope> node(ir::id::PlanId id);
  // The cached decision (none when the set has no policy for the operation);
  // a fetch first checks the set's read gates, once per walk.
  Result<const Decision*> decision(const SourceRef& set, Operation op);
  Result<Scope> source_cols(const SourceRef& set, Operation op);
  Result<void> used(ir::id::ExprId e, const Scope& scope, std::string_view usage);
  Result<Scope> subplan(const ir::expr::SubPlan& sub, const Scope& scope, TaintSet& taint);
  Result<void> selector(const ir::plan::Selector& sel, const Scope& target);
  Result<void> check_written(const SourceRef& set, Operation op, const std::vector<SharedStr>& fields);

  std::vector<std::pair<ir::id::PlanId, SourceRef>> read_sites;
  std::vector<std::tuple<ir::id::PlanId, SourceRef, Operation>> write_sites;
  std::map<std::pair<SourceRef, Operation>, Decision> decisions;
  std::set<SourceRef> gated;

 private:
  Result<Scope> rule(ir::id::PlanId id);
  Result<Scope> scan(ir::id::PlanId id, const ir::plan::node::Scan& n);
  Result<Scope> project(const ir::plan::node::Project& n);
  Result<Scope> join(const ir::plan::node::Join& n);
  Result<Scope> expand(const ir::plan::node::Expand& n);
  Result<Scope> aggregate(const ir::plan::node::Aggregate& n);
  Result<Scope> window(const ir::plan::node::Window& n);
  Result<Scope> union_of(const ir::plan::node::Union& n);
  Result<Scope> search(const ir::plan::node::Search& n);
  Result<Scope> traverse(const ir::plan::node::Traverse& n);
  Result<Scope> insert(const ir::plan::node::Insert& n);
  Result<Scope> update(ir::id::PlanId id, const ir::plan::node::Update& n);
  Result<Scope> remove(ir::id::PlanId id, const ir::plan::node::Delete& n);
  Result<Scope> upsert(const ir::plan::node::Upsert& n);
  Result<Scope> invoke(const ir::plan::node::Invoke& n);
  Result<Scope> check(const ir::plan::node::Check& n);
  Result<Scope> simple(const ir::plan::PlanNode& n);
  Result<void> all_used(const std::vector<ir::id::ExprId>& exprs, const Scope& scope, std::string_view usage);

  const ir::plan::Plan& plan_;
  const ir::source::SchemaCatalog& schema_;
  const PolicyCatalog& catalog_;
  const Context& context_;
  // By node id: the scopes made and not yet taken by their owner.
  std::vector<std::optional<Scope>> done_;
};

}  // namespace velid_webdata_rewrite::policy::refs
