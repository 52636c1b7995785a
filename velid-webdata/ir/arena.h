// ExprArena: every expression node of one plan (or one parsed filter). Each
// insertion and replacement keeps the nodes a forest of bounded depth: children
// exist, a node has at most one parent, no cycles, lambda variables are declared
// before use and bound once. And/Or stay flat. A failed operation returns a
// BuildError and leaves the arena exactly as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/id.h"

namespace velid_webdata_ir::arena {

struct ParentLink {
  enum class Kind : std::uint8_t { Free, Parent, Consumed };
  Kind kind = Kind::Free;
  id::ExprId parent;  // Parent only
  static ParentLink free() { return {}; }
  static ParentLink of(id::ExprId p) { return {Kind::Parent, p}; }
  static ParentLink consumed() { return {Kind::Consumed, {}}; }
  friend bool operator==(const ParentLink&, const ParentLink&) = default;
};

struct VarInfo {
  std::optional<id::ExprId> binder;
  shared_str::SharedStr name;
};

struct BuildError {
  enum class Kind : std::uint8_t {
    DepthExceeded,
    UnknownExpr,
    AlreadyHasParent,
    Consumed,
    Cycle,
    UnknownVar,
    VarAlreadyBound,
    EmptyCase,
    AllWithoutPredicate,
    Full,
  };
  Kind kind = Kind::Full;
  std::uint16_t limit = 0;  // DepthExceeded
  id::ExprId id;            // UnknownExpr, Consumed, Cycle
  id::ExprId child;         // AlreadyHasParent, Cycle
  id::ExprId parent;        // AlreadyHasParent
  id::VarId var;            // UnknownVar, VarAlreadyBound

  static BuildError depth_exceeded(std::uint16_t l) { return {Kind::DepthExceeded, l, {}, {}, {}, {}}; }
  static BuildError unknown_expr(id::ExprId i) { return {Kind::UnknownExpr, 0, i, {}, {}, {}}; }
  static BuildError already_has_parent(id::ExprId c, id::ExprId p) { return {Kind::AlreadyHasParent, 0, {}, c, p, {}}; }
  static BuildError consumed(id::ExprId i) { return {Kind::Consumed, 0, i, {}, {}, {}}; }
  static BuildError cycle(id::ExprId i, id::ExprId c) { return {Kind::Cycle, 0, i, c, {}, {}}; }
  static BuildError unknown_var(id::VarId v) { return {Kind::UnknownVar, 0, {}, {}, {}, v}; }
  static BuildError var_already_bound(id::VarId v) { return {Kind::VarAlreadyBound, 0, {}, {}, {}, v}; }
  static BuildError of(Kind k) { return {k, 0, {}, {}, {}, {}}; }

  std::string message() const;
  std::string debug_string() const;
  friend bool operator==(const BuildError&, const BuildError&) = default;
};

class ExprArena {
 public:
  static constexpr std::uint16_t kDefaultMaxDepth = 64;
  static constexpr std::uint16_t kMaxMaxDepth = 256;

  ExprArena() = default;
  // The limit is clamped to 1..256.
  static ExprArena with_max_depth(std::uint16_t limit);

  std::expected<id::ExprId, BuildError> add(expr::Expr e) { return add_at(std::move(e), expr::Origin{}); }
  std::expected<id::ExprId, BuildError> add_at(expr::Expr e, expr::Origin origin);
  std::expected<void, BuildError> replace(id::ExprId id, expr::Expr e);
  // Room for `nodes` nodes in all, so that adding up to that many moves no
  // node already stored.
  void reserve(std::size_t nodes);
  std::expected<id::ExprId, BuildError> copy_subtree(id::ExprId id);
  std::expected<id::ExprId, BuildError> import(const ExprArena& other, id::ExprId id);
  std::expected<id::VarId, BuildError> new_var(shared_str::SharedStr name);

  std::size_t size() const { return exprs_.size(); }
  bool contains(id::ExprId id) const { return id.value < exprs_.size(); }
  const expr::Expr& get(id::ExprId id) const { return exprs_.at(id.value); }
  const expr::Origin& origin(id::ExprId id) const { return origins_.at(id.value); }
  std::uint16_t depth(id::ExprId id) const { return depths_.at(id.value); }
  const ParentLink& parent(id::ExprId id) const { return parents_.at(id.value); }
  std::size_t var_count() const { return vars_.size(); }
  const VarInfo& var(id::VarId v) const { return vars_.at(v.value); }
  std::uint16_t max_depth() const { return max_depth_; }
  // False when no expression stored has ever referred to a sub-plan (an
  // Exists, a Subquery, an In over a sub-plan), so walks looking for
  // sub-plans can skip the expressions.
  bool may_hold_sub_plans() const { return may_hold_sub_plans_; }

 private:
  struct Prepared {
    expr::Expr expr;
    std::vector<id::ExprId> spliced;
    std::uint16_t depth = 0;
  };
  std::expected<void, BuildError> check_children(const expr::Expr& e, std::optional<id::ExprId> replaced) const;
  std::vector<id::ExprId> flatten(expr::Expr& e) const;
  std::expected<void, BuildError> check_kind(const expr::Expr& e, std::optional<id::ExprId> replaced) const;
  std::uint32_t depth_of_children(const expr::Expr& e) const;
  std::expected<Prepared, BuildError> prepare(expr::Expr e, std::optional<id::ExprId> replaced) const;
  std::expected<id::ExprId, BuildError> copy_rec(const ExprArena& source, id::ExprId id, bool importing,
                                                 std::vector<std::pair<id::VarId, id::VarId>>& mapping);

  std::vector<expr::Expr> exprs_;
  std::vector<std::uint16_t> depths_;
  std::vector<ParentLink> parents_;
  std::vector<expr::Origin> origins_;
  std::vector<VarInfo> vars_;
  std::uint16_t max_depth_ = kDefaultMaxDepth;
  bool may_hold_sub_plans_ = false;
};

}  // namespace velid_webdata_ir::arena
