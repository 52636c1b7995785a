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

namespace velid_webdata_ir {

struct ParentLink {
  enum class Kind : std::uint8_t { Free, Parent, Consumed };
  Kind kind = Kind::Free;
  ExprId parent;  // Parent only
  static ParentLink free() { return {}; }
  static ParentLink of(ExprId p) { return {Kind::Parent, p}; }
  static ParentLink consumed() { return {Kind::Consumed, {}}; }
  friend bool operator==(const ParentLink&, const ParentLink&) = default;
};

struct VarInfo {
  std::optional<ExprId> binder;
  SharedStr name;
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
  ExprId id;                // UnknownExpr, Consumed, Cycle
  ExprId child;             // AlreadyHasParent, Cycle
  ExprId parent;            // AlreadyHasParent
  VarId var;                // UnknownVar, VarAlreadyBound

  static BuildError depth_exceeded(std::uint16_t l) { return {Kind::DepthExceeded, l, {}, {}, {}, {}}; }
  static BuildError unknown_expr(ExprId i) { return {Kind::UnknownExpr, 0, i, {}, {}, {}}; }
  static BuildError already_has_parent(ExprId c, ExprId p) { return {Kind::AlreadyHasParent, 0, {}, c, p, {}}; }
  static BuildError consumed(ExprId i) { return {Kind::Consumed, 0, i, {}, {}, {}}; }
  static BuildError cycle(ExprId i, ExprId c) { return {Kind::Cycle, 0, i, c, {}, {}}; }
  static BuildError unknown_var(VarId v) { return {Kind::UnknownVar, 0, {}, {}, {}, v}; }
  static BuildError var_already_bound(VarId v) { return {Kind::VarAlreadyBound, 0, {}, {}, {}, v}; }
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

  std::expected<ExprId, BuildError> add(Expr e) { return add_at(std::move(e), Origin{}); }
  std::expected<ExprId, BuildError> add_at(Expr e, Origin origin);
  std::expected<void, BuildError> replace(ExprId id, Expr e);
  std::expected<ExprId, BuildError> copy_subtree(ExprId id);
  std::expected<ExprId, BuildError> import(const ExprArena& other, ExprId id);
  std::expected<VarId, BuildError> new_var(SharedStr name);

  std::size_t size() const { return exprs_.size(); }
  bool contains(ExprId id) const { return id.value < exprs_.size(); }
  const Expr& get(ExprId id) const { return exprs_.at(id.value); }
  const Origin& origin(ExprId id) const { return origins_.at(id.value); }
  std::uint16_t depth(ExprId id) const { return depths_.at(id.value); }
  const ParentLink& parent(ExprId id) const { return parents_.at(id.value); }
  std::size_t var_count() const { return vars_.size(); }
  const VarInfo& var(VarId v) const { return vars_.at(v.value); }
  std::uint16_t max_depth() const { return max_depth_; }

 private:
  struct Prepared {
    Expr expr;
    std::vector<ExprId> spliced;
    std::uint16_t depth = 0;
  };
  std::expected<void, BuildError> check_children(const Expr& e, std::optional<ExprId> replaced) const;
  std::vector<ExprId> flatten(Expr& e) const;
  std::expected<void, BuildError> check_kind(const Expr& e, std::optional<ExprId> replaced) const;
  std::uint32_t depth_of_children(const Expr& e) const;
  std::expected<Prepared, BuildError> prepare(Expr e, std::optional<ExprId> replaced) const;
  std::expected<ExprId, BuildError> copy_rec(const ExprArena& source, ExprId id, bool importing,
                                             std::vector<std::pair<VarId, VarId>>& mapping);

  std::vector<Expr> exprs_;
  std::vector<std::uint16_t> depths_;
  std::vector<ParentLink> parents_;
  std::vector<Origin> origins_;
  std::vector<VarInfo> vars_;
  std::uint16_t max_depth_ = kDefaultMaxDepth;
};

}  // namespace velid_webdata_ir
