#include "velid-webdata/planner/emit.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "velid-webdata/ir/plan_copy.h"

namespace velid_webdata_planner::emit {

namespace {

namespace ex = ir::expr;
namespace node = ir::plan::node;
using error::PlanError;
using ir::fragment::FragmentId;
using ir::id::ExprId;
using ir::id::PlanId;
using summary::Placement;

struct Builder {
  ir::plan::Plan plan;
  std::vector<ir::fragment::InputBinding> inputs;
  FragmentId id;
};

class Emitter {
 public:
  Emitter(const ir::plan::Plan& plan, const velid_webdata_validate::validate::Validated& validated,
          const analyze::Analysis& analysis)
      : plan_(plan), validated_(validated), analysis_(analysis) {}

  std::expected<Emitted, PlanError> run(PlanId root);

 private:
  FragmentId reserve() {
    fragments_.emplace_back();
    return FragmentId{static_cast<std::uint32_t>(fragments_.size() - 1)};
  }
  Builder builder(FragmentId id) const {
    return Builder{ir::plan::Plan::with_limits(plan_.arena().max_depth(), plan_.max_depth()), {}, id};
  }
  void finish(Builder b, const ir::source::BackendId& backend, PlanId root) {
    ir::fragment::Fragment f{std::move(b.plan), backend, std::move(b.inputs), root, std::nullopt};
    fragments_.at(b.id.value) = std::move(f);
  }
  std::expected<FragmentId, PlanError> pushed(PlanId node, const ir::source::BackendId& backend,
                                              const std::vector<ExprId>* conjuncts);
  std::expected<PlanId, PlanError> residual(Builder& b, PlanId node);
  std::expected<PlanId, PlanError> input_leaf(Builder& b, FragmentId from, PlanId node);
  std::expected<ExprId, PlanError> conjunction(ir::plan::Plan& dst, const std::vector<ExprId>& conjuncts);
  void place_subtree(PlanId node, const ir::source::BackendId& backend, FragmentId f);

  const ir::plan::Plan& plan_;
  const velid_webdata_validate::validate::Validated& validated_;
  const analyze::Analysis& analysis_;
  std::vector<std::optional<ir::fragment::Fragment>> fragments_;
  summary::PushdownSummary summary_;
};

bool expr_has_subplans(const ir::plan::Plan& plan, ExprId root) {
  std::vector<ExprId> stack{root};
  while (!stack.empty()) {
    const ex::Expr& x = plan.arena().get(stack.back());
    stack.pop_back();
    if (x.sub_plan() != nullptr) return true;
    for (ExprId c : x.children()) stack.push_back(c);
  }
  return false;
}

bool has_subplans(const ir::plan::Plan& plan, const std::vector<ExprId>& exprs) {
  for (ExprId e : exprs) {
    if (expr_has_subplans(plan, e)) return true;
  }
  return false;
}

void Emitter::place_subtree(PlanId node, const ir::source::BackendId& backend, FragmentId f) {
  for (PlanId id : ir::plan::reachable(plan_, node)) {
    Placement p;
    p.kind = Placement::Kind::Push;
    p.backend = backend;
    p.fragment = f;
    summary_.placements.push_back({id, std::string(plan_.node(id).kind()), std::move(p)});
  }
}

std::expected<ExprId, PlanError> Emitter::conjunction(ir::plan::Plan& dst, const std::vector<ExprId>& conjuncts) {
  std::vector<ExprId> copies;
  ir::plan::VarMap vars;
  for (ExprId c : conjuncts) {
    auto e = ir::plan::copy_expr(dst, &plan_, c, vars);
    if (!e) return std::unexpected(PlanError::of_build(e.error()));
    copies.push_back(*e);
  }
  if (copies.size() == 1) return copies.front();
  auto e = dst.expr(ex::And{std::move(copies)});
  if (!e) return std::unexpected(PlanError::of_arena(e.error()));
  return *e;
}

// A fragment on the backend holding the node's whole subtree; with conjuncts,
// a Filter of them over the node.
std::expected<FragmentId, PlanError> Emitter::pushed(PlanId node, const ir::source::BackendId& backend,
                                                     const std::vector<ExprId>* conjuncts) {
  const FragmentId id = reserve();
  Builder b = builder(id);
  ir::plan::VarMap vars;
  auto top = ir::plan::copy_plan(b.plan, &plan_, node, vars);
  if (!top) return std::unexpected(PlanError::of_build(top.error()));
  PlanId root = *top;
  place_subtree(node, backend, id);
  if (conjuncts != nullptr) {
    auto pred = conjunction(b.plan, *conjuncts);
    if (!pred) return std::unexpected(std::move(pred.error()));
    auto f = b.plan.add(node::Filter{root, *pred});
    if (!f) return std::unexpected(PlanError::of_build(f.error()));
    root = *f;
  }
  finish(std::move(b), backend, root);
  return id;
}

std::expected<PlanId, PlanError> Emitter::input_leaf(Builder& b, FragmentId from, PlanId node) {
  const auto row = validated_.row_type(node);
  if (!row) return std::unexpected(PlanError::of_node(PlanError::Kind::NoRowType, node));
  std::vector<ir::source::ColumnDecl> columns;
  for (const auto& c : row->columns()) {
    if (!c.type.is_type()) return std::unexpected(PlanError::refused("a cut below a node with nested rows", node));
    columns.push_back(ir::source::ColumnDecl{c.type.type, std::nullopt, c.name, c.nullable});
  }
  const ir::plan::InputId input{static_cast<std::uint32_t>(b.inputs.size())};
  b.inputs.push_back(ir::fragment::InputBinding{std::nullopt, input, from});
  auto leaf = b.plan.add(node::Input{input, std::move(columns)});
  if (!leaf) return std::unexpected(PlanError::of_build(leaf.error()));
  return *leaf;
}

// The node in the residual fragment: pushed children are cut into fragments
// of their own and read through Input leaves.
std::expected<PlanId, PlanError> Emitter::residual(Builder& b, PlanId id) {
  const analyze::Status& status = analysis_.status(id);
  if (status.kind == analyze::Status::Kind::Pushed) {
    auto f = pushed(id, status.backend, nullptr);
    if (!f) return std::unexpected(std::move(f.error()));
    return input_leaf(b, *f, id);
  }
  const ir::plan::PlanNode& n = plan_.node(id);
  if (const analyze::Split* split = analysis_.split(id)) {
    const auto& filter = *n.get<node::Filter>();
    if (has_subplans(plan_, split->residual)) {
      return std::unexpected(PlanError::refused("sub-plans are not planned yet", id));
    }
    auto f = pushed(filter.input, split->backend, &split->pushed);
    if (!f) return std::unexpected(std::move(f.error()));
    auto leaf = input_leaf(b, *f, filter.input);
    if (!leaf) return leaf;
    auto pred = conjunction(b.plan, split->residual);
    if (!pred) return std::unexpected(std::move(pred.error()));
    auto out = b.plan.add(node::Filter{*leaf, *pred});
    if (!out) return std::unexpected(PlanError::of_build(out.error()));
    Placement p;
    p.kind = Placement::Kind::Split;
    p.reason = split->reason;
    p.backend = split->backend;
    p.pushed_conjuncts = split->pushed.size();
    p.residual_conjuncts = split->residual.size();
    p.fragment = *f;
    p.residual_fragment = b.id;
    summary_.placements.push_back({id, "Filter", std::move(p)});
    return *out;
  }
  if (has_subplans(plan_, n.exprs())) return std::unexpected(PlanError::refused("sub-plans are not planned yet", id));
  Placement p;
  p.kind = Placement::Kind::Residual;
  p.reason = status.kind == analyze::Status::Kind::Residual ? status.reason
                                                            : error::Reason::of(error::Reason::Kind::NoBackend);
  p.fragment = b.id;
  summary_.placements.push_back({id, std::string(n.kind()), std::move(p)});
  ir::plan::PlanNode copy = n;
  std::optional<PlanError> failed;
  ir::plan::VarMap vars;
  copy.for_each_ref_mut([&](ir::plan::NodeRefMut r) {
    if (failed) return;
    if (r.kind == ir::plan::NodeRef::Kind::Plan) {
      auto c = residual(b, *r.plan);
      if (!c) {
        failed = std::move(c.error());
        return;
      }
      *r.plan = *c;
    } else {
      auto e = ir::plan::copy_expr(b.plan, &plan_, *r.expr, vars);
      if (!e) {
        failed = PlanError::of_build(e.error());
        return;
      }
      *r.expr = *e;
    }
  });
  if (failed) return std::unexpected(std::move(*failed));
  auto out = b.plan.add(std::move(copy));
  if (!out) return std::unexpected(PlanError::of_build(out.error()));
  return *out;
}

std::expected<Emitted, PlanError> Emitter::run(PlanId root) {
  const analyze::Status& status = analysis_.status(root);
  if (status.kind == analyze::Status::Kind::Pushed) {
    auto f = pushed(root, status.backend, nullptr);
    if (!f) return std::unexpected(std::move(f.error()));
  } else {
    const FragmentId id = reserve();
    Builder b = builder(id);
    auto top = residual(b, root);
    if (!top) return std::unexpected(std::move(top.error()));
    finish(std::move(b), ir::source::BackendId::residual(), *top);
  }
  Emitted out;
  for (auto& f : fragments_) {
    if (!f) std::abort();  // every reserved slot is filled before run returns
    out.graph.fragments.push_back(std::move(*f));
  }
  out.graph.output = FragmentId{0};
  out.summary = std::move(summary_);
  return out;
}

}  // namespace

std::expected<std::uint32_t, PlanError> batch_size(const caps::CapsCache& cache, std::uint32_t requested,
                                                   const ir::plan::Plan& plan, PlanId node, std::uint32_t per_row) {
  constexpr std::uint32_t kDefaultBudget = 60000;
  std::uint32_t budget = kDefaultBudget;
  for (PlanId id : ir::plan::reachable(plan, node)) {
    const auto* scan = plan.node(id).get<node::Scan>();
    if (scan == nullptr) continue;
    const auto& c = *cache.get(scan->source);
    std::uint32_t own = kDefaultBudget;
    if (c.statement && c.statement->bound_parameter_limit) own = *c.statement->bound_parameter_limit;
    budget = std::min(budget, own);
  }
  const std::uint32_t width = std::max<std::uint32_t>(per_row, 1);
  if (budget < width)
    return std::unexpected(PlanError::refused("a key row exceeds the backend's bound-parameter budget", node));
  const std::uint32_t rows = std::min(budget / width, std::max<std::uint32_t>(requested, 1));
  std::uint32_t pow = 1;
  while (pow <= rows / 2) pow *= 2;
  return pow;
}

std::expected<Emitted, PlanError> run(const ir::plan::Plan& plan, PlanId root,
                                      const velid_webdata_validate::validate::Validated& validated,
                                      const analyze::Analysis& analysis) {
  return Emitter(plan, validated, analysis).run(root);
}

}  // namespace velid_webdata_planner::emit
