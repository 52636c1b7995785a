// Plan: one query or write as an expression arena plus an append-only list of
// plan nodes. Nodes enter only through `add` and change only through `replace`,
// which keep four invariants the rest of the engine relies on without checking:
// every reference exists; the plan is a forest (one owner per node, no cycles);
// every expression a node uses is a root used by that node only; and every
// node's nesting depth is known and within the plan's limit.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velid-webdata/ir/arena.h"
#include "velid-webdata/ir/plan.h"

namespace velid_webdata_validate::validate {
class Prover;
}

namespace velid_webdata_ir::plan {

struct ProofCarrier;

// The nodes of a plan as numbered in a copy of it: entry n is the copy's
// number for node n, none for a node the copy does not hold.
using NodeMap = std::vector<std::optional<id::PlanId>>;

// What a check of the whole plan settled, kept on the plan while the plan
// stays as it was checked. Only the validator makes and attaches one; the
// plan knows nothing of its content.
class Proof {
 public:
  virtual ~Proof() = default;
  // The same proof for a copy of the plan that holds the same nodes and
  // expressions under the numbers `nodes` gives; none when the copy lacks a
  // node the proof covers.
  virtual std::shared_ptr<const Proof> renumbered(const NodeMap& nodes) const = 0;

 protected:
  Proof() = default;
};

struct PlanBuildError {
  enum class Kind : std::uint8_t {
    DepthExceeded,
    UnknownPlan,
    UnknownExpr,
    UnknownNode,
    Cycle,
    SharedPlan,
    NotARoot,
    ConsumedExpr,
    SharedExpr,
    Expr,
    Full,
  };
  Kind kind = Kind::Full;
  std::uint16_t limit = 0;  // DepthExceeded
  id::PlanId plan;          // UnknownPlan, UnknownNode, Cycle (node), SharedPlan (node)
  id::PlanId child;         // Cycle
  PlanOwner owner;          // SharedPlan
  id::ExprId expr;          // UnknownExpr, NotARoot, ConsumedExpr, SharedExpr
  id::ExprId parent;        // NotARoot
  id::PlanId expr_owner;    // SharedExpr
  arena::BuildError build;  // Expr

  static PlanBuildError depth_exceeded(std::uint16_t l) {
    PlanBuildError e;
    e.kind = Kind::DepthExceeded;
    e.limit = l;
    return e;
  }
  static PlanBuildError unknown_plan(id::PlanId p) {
    PlanBuildError e;
    e.kind = Kind::UnknownPlan;
    e.plan = p;
    return e;
  }
  static PlanBuildError unknown_expr(id::ExprId x) {
    PlanBuildError e;
    e.kind = Kind::UnknownExpr;
    e.expr = x;
    return e;
  }
  static PlanBuildError unknown_node(id::PlanId p) {
    PlanBuildError e;
    e.kind = Kind::UnknownNode;
    e.plan = p;
    return e;
  }
  static PlanBuildError cycle(id::PlanId node, id::PlanId child) {
    PlanBuildError e;
    e.kind = Kind::Cycle;
    e.plan = node;
    e.child = child;
    return e;
  }
  static PlanBuildError shared_plan(id::PlanId node, PlanOwner owner) {
    PlanBuildError e;
    e.kind = Kind::SharedPlan;
    e.plan = node;
    e.owner = owner;
    return e;
  }
  static PlanBuildError not_a_root(id::ExprId x, id::ExprId parent) {
    PlanBuildError e;
    e.kind = Kind::NotARoot;
    e.expr = x;
    e.parent = parent;
    return e;
  }
  static PlanBuildError consumed_expr(id::ExprId x) {
    PlanBuildError e;
    e.kind = Kind::ConsumedExpr;
    e.expr = x;
    return e;
  }
  static PlanBuildError shared_expr(id::ExprId x, id::PlanId owner) {
    PlanBuildError e;
    e.kind = Kind::SharedExpr;
    e.expr = x;
    e.expr_owner = owner;
    return e;
  }
  static PlanBuildError of_expr(arena::BuildError b) {
    PlanBuildError e;
    e.kind = Kind::Expr;
    e.build = b;
    return e;
  }
  static PlanBuildError full() { return PlanBuildError{}; }

  std::string message() const;
  std::string debug_string() const;
  friend bool operator==(const PlanBuildError&, const PlanBuildError&) = default;
};

// What `check` found out about a candidate node.
struct Checked {
  std::vector<std::pair<id::PlanId, PlanOwner>> claims;
  std::vector<id::ExprId> roots;
  std::uint16_t depth = 0;
};

class Plan {
 public:
  static constexpr std::uint16_t kDefaultMaxDepth = 256;
  static constexpr std::uint16_t kMaxMaxDepth = 512;
  using DepthOverride = std::unordered_map<id::PlanId, std::uint16_t>;

  Plan() = default;
  // Expression limit clamped to 1..256, plan limit to 1..512.
  static Plan with_limits(std::uint16_t expr_limit, std::uint16_t plan_limit);

  // Adds an expression exactly as the arena's add does; the new root is used by no node yet.
  std::expected<id::ExprId, arena::BuildError> expr(expr::Expr e) {
    proof_.reset();
    return arena_.add(std::move(e));
  }
  std::expected<id::ExprId, arena::BuildError> expr_at(expr::Expr e, expr::Origin o) {
    proof_.reset();
    return arena_.add_at(std::move(e), std::move(o));
  }
  std::expected<id::VarId, arena::BuildError> new_var(shared_str::SharedStr name) {
    proof_.reset();
    return arena_.new_var(std::move(name));
  }

  // Room for `nodes` nodes and `exprs` expressions, so a builder that knows
  // roughly how much it adds grows each list once.
  void reserve(std::size_t nodes, std::size_t exprs);
  std::expected<id::PlanId, PlanBuildError> add(PlanNode n);
  std::expected<void, PlanBuildError> replace(id::PlanId id, PlanNode n);
  std::expected<Checked, PlanBuildError> check(const PlanNode& n, id::PlanId id) const;

  std::optional<id::PlanId> expr_owner(id::ExprId e) const;
  std::optional<id::PlanId> expr_root_owner(id::ExprId e) const;
  std::vector<std::pair<id::PlanId, PlanOwner>> owned_by(id::PlanId p) const;
  ExpandId fresh_expand_id() const;
  std::vector<id::ExprId> ids() const;

  // Depth of a node or expression tree, with overrides taking precedence over stored depths.
  std::expected<std::uint16_t, PlanBuildError> node_depth(const PlanNode& n, const DepthOverride* ov = nullptr) const;
  std::expected<std::uint16_t, PlanBuildError> expr_depth(id::ExprId e, const DepthOverride* ov = nullptr) const;

  std::size_t size() const { return nodes_.size(); }
  bool contains(id::PlanId p) const { return p.value < nodes_.size(); }
  const PlanNode& node(id::PlanId p) const { return nodes_.at(p.value); }
  const std::vector<PlanNode>& nodes() const { return nodes_; }
  const std::vector<std::uint16_t>& depths() const { return depths_; }
  const std::optional<PlanOwner>& owner(id::PlanId p) const { return owners_.at(p.value); }
  const arena::ExprArena& arena() const { return arena_; }
  std::uint16_t max_depth() const { return max_depth_; }
  // The validator's proof for the plan as it is now; none once anything was
  // added or replaced after it. Copies of the plan keep it, and so does a
  // whole copy of a proven tree into an empty plan (`copy_plan`).
  const Proof* proof() const { return proof_.get(); }

 private:
  friend class velid_webdata_validate::validate::Prover;
  friend struct ProofCarrier;
  struct Walk;
  std::expected<std::uint32_t, PlanBuildError> walk_expr(id::ExprId e, const DepthOverride* ov, Walk* w) const;
  std::expected<std::uint16_t, PlanBuildError> walk_node(const PlanNode& n, id::PlanId candidate,
                                                         const DepthOverride* ov, Walk* w) const;
  std::optional<id::PlanId> owner_node(id::PlanId p) const;
  std::expected<std::vector<std::pair<id::PlanId, std::uint16_t>>, PlanBuildError> propagate(id::PlanId c,
                                                                                             std::uint16_t d) const;
  void release(id::PlanId c);
  void apply(id::PlanId id, const Checked& c);
  std::expected<void, PlanBuildError> check_into(const PlanNode& n, id::PlanId id, Checked& out) const;

  arena::ExprArena arena_;
  std::vector<PlanNode> nodes_;
  std::vector<std::uint16_t> depths_;
  std::vector<std::optional<PlanOwner>> owners_;
  // The node using each expression root, by expression number; kNoOwner
  // where none does (a flat table: it is read and written for every node added).
  static constexpr std::uint32_t kNoOwner = 0xFFFFFFFFu;
  std::optional<id::PlanId> root_owner(id::ExprId e) const {
    if (e.value >= roots_.size() || roots_[e.value] == kNoOwner) return std::nullopt;
    return id::PlanId{roots_[e.value]};
  }
  std::vector<std::uint32_t> roots_;
  // add's check record, reused so its lists keep their room; copies of a
  // plan start with an empty one.
  struct Scratch {
    Checked record;
    Scratch() = default;
    Scratch(const Scratch&) {}
    Scratch(Scratch&&) = default;
    Scratch& operator=(const Scratch&) { return *this; }
    Scratch& operator=(Scratch&&) = default;
    ~Scratch() = default;
  };
  Scratch scratch_;
  // Shared by copies; cleared by every member that changes the plan.
  std::shared_ptr<const Proof> proof_;
  std::uint16_t max_depth_ = kDefaultMaxDepth;
};

}  // namespace velid_webdata_ir::plan
