// The Aggregate operator: groups the whole input by its normalised keys on
// the first pull, one accumulator per group and measure, then hands out one
// row per group in the order the groups first appeared.
#include <cassert>
#include <string>
#include <unordered_map>

#include "velid-webdata/ir/plan.h"
#include "velid-webdata/residual/aggregate.h"
#include "velid-webdata/residual/cmp.h"
#include "velid-webdata/residual/eval.h"
#include "velid-webdata/residual/ops.h"

namespace velid_webdata_residual::ops {

namespace {

namespace node = ir::plan::node;
using error::ExecError;
using ir::id::PlanId;
using ir::value::Value;

// Works in two phases, told apart by child_: while it is set the input is still unread, and once
// read_all has reset it next only walks results_.
class AggregateOp final : public Op {
 public:
  AggregateOp(SharedProgram program, OpPtr child, PlanId node)
      : program_(std::move(program)),
        child_(std::move(child)),
        node_(node),
        agg_(program_->plan->node(node).get<node::Aggregate>()) {}

  Next next(ctx::RunCtx& ctx) override {
    if (child_) {
      if (auto r = read_all(ctx); !r) return std::unexpected(std::move(r).error());
    }
    if (pos_ >= results_.size()) return std::optional<Tup>();
    // Each result row was charged as one unit at the end of read_all, so the budget gets it back
    // as the row moves out to the consumer.
    ctx.release(1);
    held_ -= std::min<std::uint64_t>(held_, 1);
    return std::optional<Tup>(Tup{std::move(results_[pos_++]), nullptr});
  }
  std::expected<void, ExecError> finish_count(ctx::RunCtx&) override { return {}; }

 private:
  // The keys are the evaluated values of the group's first row, not their normalised forms; accs
  // runs parallel to the node's measures.
  struct Group {
    std::vector<Value> keys;
    std::vector<aggregate::Acc> accs;
  };

  std::vector<aggregate::Acc> fresh_accs() const {
    std::vector<aggregate::Acc> accs;
    accs.reserve(agg_->measures.size());
    for (const auto& m : agg_->measures) {
      std::optional<collate::Coll> coll;
      // An argument whose id lies beyond the collation table gets no collation, as does a measure
      // without an argument.
      if (m.arg && m.arg->value < program_->colls.size()) coll = program_->colls[m.arg->value];
      accs.emplace_back(m.func, m.arg.has_value(), m.distinct, coll);
    }
    return accs;
  }

  std::expected<void, ExecError> read_all(ctx::RunCtx& ctx) {
    const std::string node_text = ir::id::to_string(node_);
    const std::string groups_what = "groups of Aggregate " + node_text;
    const std::string kept_what = "values kept by an ordered measure of Aggregate " + node_text;
    // Maps normalised keys to positions in groups. Positions stay valid when that vector grows,
    // and output follows the vector, so the map's hash order never shows.
    std::unordered_map<cmp::KeyList, std::size_t, cmp::KeyHash> index(0, cmp::KeyHash::random());
    std::vector<Group> groups;
    // Resolved once per measure and indexed like the measures; used only when the final values are
    // computed.
    std::vector<aggregate::Colls> order_colls;
    order_colls.reserve(agg_->measures.size());
    for (const auto& m : agg_->measures) order_colls.push_back(sort_colls(*program_, m.order));
    cmp::KeyList norm;
    while (true) {
      auto row = child_->next(ctx);
      if (!row) return std::unexpected(std::move(row).error());
      if (!*row) break;
      const auto at = eval::RowCtx::of((*row)->values);
      std::vector<Value> keys;
      keys.reserve(agg_->keys.size());
      norm.clear();
      for (std::size_t i = 0; i < agg_->keys.size(); ++i) {
        auto v = ev_.eval(agg_->keys[i].expr, at, ctx);
        if (!v) return std::unexpected(std::move(v).error());
        const std::optional<collate::Coll> coll = program_->key_coll(node_, i);
        auto k = cmp::norm_key(*v, coll ? std::optional(coll->mode()) : std::nullopt, false, true);
        if (!k) return std::unexpected(std::move(k).error());
        // A key with no normalised form still contributes a default entry, so the row is grouped
        // rather than dropped and the list keeps one part per key.
        norm.push_back(k->value_or(cmp::NormKey{}));
        keys.push_back(std::move(*v));
      }
      auto found = index.find(norm);
      std::size_t g = 0;
      if (found == index.end()) {
        // The budget is charged before the group is stored, and held_ grows only after the charge
        // succeeds, so it counts just what was granted.
        if (auto h = ctx.hold(1, groups_what); !h) return h;
        ++held_;
        g = groups.size();
        index.emplace(norm, g);
        groups.push_back(Group{std::move(keys), fresh_accs()});
      } else {
        g = found->second;
      }
      for (std::size_t m = 0; m < agg_->measures.size(); ++m) {
        const ir::plan::Measure& measure = agg_->measures[m];
        if (measure.filter) {
          auto t = ev_.truth(*measure.filter, at, ctx);
          if (!t) return std::unexpected(std::move(t).error());
          // False and unknown both skip this measure only. The group already exists by now, so a
          // group whose rows all fail the filter still yields a row.
          if (*t != cmp::Truth::True) continue;
        }
        Value arg;
        if (measure.arg) {
          auto v = ev_.eval(*measure.arg, at, ctx);
          if (!v) return std::unexpected(std::move(v).error());
          arg = std::move(*v);
        }
        std::vector<Value> order;
        order.reserve(measure.order.size());
        for (const auto& k : measure.order) {
          auto v = ev_.eval(k.expr, at, ctx);
          if (!v) return std::unexpected(std::move(v).error());
          order.push_back(std::move(*v));
        }
        using AK = ir::plan::AggFunc::Kind;
        // These kinds are charged one unit per row that passes the filter, on top of the group's
        // own unit; the other kinds add nothing per row.
        if (measure.func.kind == AK::Concat || measure.func.kind == AK::First) {
          if (auto h = ctx.hold(1, kept_what); !h) return h;
          ++held_;
        }
        if (auto a = groups[g].accs[m].add(std::move(arg), std::move(order)); !a) return a;
      }
    }
    // Drops the exhausted input and marks the reading as done, so later pulls go straight to the
    // results.
    child_.reset();
    // Without grouping there is always exactly one row.
    if (agg_->keys.empty() && groups.empty()) groups.push_back(Group{{}, fresh_accs()});
    // Swaps the charge for groups and kept values for one per result row. With one Concat measure,
    // 10 unfiltered rows in 3 groups hold 3 + 10 = 13 units; these are released, then 3 are
    // charged below.
    ctx.release(held_);
    held_ = 0;
    results_.reserve(groups.size());
    for (Group& group : groups) {
      // Output columns are the group keys first, then one value per measure, both in plan order.
      std::vector<Value> out = std::move(group.keys);
      out.reserve(out.size() + group.accs.size());
      for (std::size_t m = 0; m < group.accs.size(); ++m) {
        auto v = group.accs[m].value(agg_->measures[m].order, order_colls[m]);
        if (!v) return std::unexpected(std::move(v).error());
        out.push_back(std::move(*v));
      }
      results_.push_back(std::move(out));
    }
    if (auto h = ctx.hold(results_.size(), "result rows of Aggregate " + node_text); !h) return h;
    held_ = results_.size();
    return {};
  }

  // Must stay declared before agg_ and ev_: both are initialised from this member, and agg_ points
  // into the plan it keeps alive.
  SharedProgram program_;
  std::vector<std::vector<Value>> results_;
  std::size_t pos_ = 0;
  OpPtr child_;
  // Units currently charged to the run: groups and kept values while reading, undelivered result
  // rows afterwards.
  std::uint64_t held_ = 0;
  PlanId node_;
  const node::Aggregate* agg_;
  eval::Evaluator ev_{program_};
};

}  // namespace

// The node must be an Aggregate. The input is opened here with the same env, so row restrictions
// reach the leaves below, but no row is pulled until the first next.
std::expected<OpPtr, ExecError> open_aggregate(const SharedProgram& program, PlanId id, const CorrEnv& env,
                                               ctx::RunCtx& ctx) {
  const auto* a = program->plan->node(id).get<node::Aggregate>();
  assert(a != nullptr && "open_aggregate opens Aggregate nodes");
  auto child = open(program, a->input, env, ctx);
  if (!child) return child;
  return OpPtr(std::make_unique<AggregateOp>(program, std::move(*child), id));
}

}  // namespace velid_webdata_residual::ops
