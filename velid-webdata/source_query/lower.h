// Lowering of one fragment into the query its virtual source receives. It
// never fails: what the source's declaration cannot express exactly is left
// out, and the fragment is evaluated in memory over the rows returned. Paging
// is lowered only over a filter, and an order, that were lowered whole.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/fragment.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/types.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/source_query/pushdown.h"
#include "velid-webdata/source_query/query.h"

namespace velid_webdata_source_query::lower {

namespace ir = velid_webdata_ir;
using query::Pred;
using query::Query;

struct Lowered {
  std::optional<Pred> pred;
  bool dropped = false;  // some nested member was left out on the way
};

struct Lowering {
  const pushdown::Pushdown& pushdown;
  const std::map<ir::id::ParamId, ir::value::Value>& params;
  const std::map<ir::shared_str::SharedStr, ir::types::ScalarType>& types;
  const std::vector<ir::shared_str::SharedStr>& keys;

  // One boolean expression, under an odd number of negations when negated.
  Lowered lower(const ir::plan::Plan& plan, ir::id::ExprId e, bool negated) const;
  std::optional<ir::value::Value> typed(const ir::shared_str::SharedStr& field, const ir::value::Value& v,
                                        const std::optional<ir::collation::Collation>& collation) const;
  std::optional<ir::value::Value> value(const ir::plan::Plan& plan, ir::id::ExprId e) const;
  std::optional<std::uint64_t> count(const ir::plan::Plan& plan, ir::id::ExprId e) const;
  std::optional<query::OrderKey> order_key(const ir::plan::Plan& plan, const ir::plan::SortKey& key) const;
  std::optional<Pred> membership(const ir::plan::Plan& plan, const ir::expr::In& in, bool negated) const;

  // The field a pushable reference names: the current row, one name, a typed field.
  const ir::shared_str::SharedStr* pushable(const ir::plan::Plan& plan, ir::id::ExprId e) const;

 private:
  std::optional<Pred> comparison(const ir::plan::Plan& plan, const ir::expr::Compare& c, bool negated) const;
  Lowered list(const ir::plan::Plan& plan, const std::vector<ir::id::ExprId>& members, bool negated,
               bool all_or_nothing, bool as_and) const;
};

Query lower_fragment(const ir::plan::Plan& plan, ir::id::PlanId root, const Lowering& lowering);
Query lower_fragment_with_keys(const ir::plan::Plan& plan, ir::id::PlanId root, const Lowering& lowering,
                               const std::vector<ir::fragment::InputBatch>& inputs);

// Appends the top-level field names the expression mentions, each once.
void referenced_fields(const ir::plan::Plan& plan, ir::id::ExprId e, std::vector<ir::shared_str::SharedStr>& out);
// Nothing for none, the element for one, And of the list for more.
std::optional<Pred> conj(std::vector<Pred> list);
// Appends the conjuncts, descending through nested and-lists.
void flatten_and(const ir::plan::Plan& plan, ir::id::ExprId e, std::vector<ir::id::ExprId>& out);

}  // namespace velid_webdata_source_query::lower
