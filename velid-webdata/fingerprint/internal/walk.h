// One fingerprint computation over a plan: the depth bound, the lambda scopes
// and the encoding of every expression kind and plan node kind. Nothing is
// cached: a node reached twice is encoded twice, alike.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "velid-webdata/fingerprint/canon.h"
#include "velid-webdata/fingerprint/fingerprint.h"
#include "velid-webdata/fingerprint/internal/acc.h"
#include "velid-webdata/fingerprint/internal/nb.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/ir/plan_builder.h"

namespace velid_webdata_fingerprint::internal {

namespace ir = velid_webdata_ir;
using fingerprint::NodeFingerprint;
using Result = std::expected<NodeFingerprint, canon::KeyError>;

// A node being written: its accumulator and the first error of its children,
// after which no further child is visited.
class Node {
 public:
  explicit Node(std::string_view tag) { tok(acc, tag); }
  template <class F>
  void visit(F&& f) {
    if (error) return;
    const Result r = f();
    if (!r) {
      error = r.error();
      return;
    }
    child(acc, *r);
  }
  template <class F>
  void append(F&& f) {
    if (error) return;
    if (auto r = f(); !r) error = r.error();
  }
  Result done() const {
    if (error) return std::unexpected(*error);
    return finish(acc);
  }
  Acc acc;
  std::optional<canon::KeyError> error;
};

class Walk {
 public:
  static constexpr std::size_t kSlots = 16;

  explicit Walk(const ir::plan::Plan& plan) : plan_(plan), limit_(static_cast<std::uint32_t>(plan.max_depth()) + 1) {}

  Result plan(ir::id::PlanId id);
  Result expr(ir::id::ExprId id);
  // The root's encoding, without the checks of `plan`.
  Result plan_inner(ir::id::PlanId id);

 private:
  Result expr_inner(ir::id::ExprId id);
  Result unary(std::string_view tag, ir::id::ExprId operand);
  std::expected<void, canon::KeyError> named(Acc& acc, const std::vector<ir::plan::NamedExpr>& items);
  Result set(std::string_view tag, const std::optional<NodeFingerprint>& lead,
             const std::vector<ir::id::ExprId>& operands, bool collapse);
  Result subplan(const ir::expr::SubPlan& sub);
  Result selector(const ir::plan::Selector& s);
  // A named key with its collation: group keys and key selectors.
  Result keyed(std::string_view name, const std::optional<ir::collation::Collation>& collation, ir::id::ExprId e);
  std::expected<void, canon::KeyError> sort_keys(Acc& acc, const std::vector<ir::plan::SortKey>& keys);
  Result precondition(const std::optional<ir::plan::Precondition>& p);
  Result compare(const ir::expr::Compare& c);
  Result in(const ir::expr::In& in);
  Result lambda(const ir::expr::Lambda& l);
  Result optional_expr(const std::optional<ir::id::ExprId>& e);
  Result literal(const ir::expr::Literal& x);
  Result field(const ir::expr::Field& x);
  Result enum_member(const ir::expr::EnumMember& x);

  Result aggregate(const ir::plan::node::Aggregate& n);
  Result window(const ir::plan::node::Window& n);
  Result search(const ir::plan::node::Search& n);
  Result traverse(const ir::plan::node::Traverse& n);
  Result batch(const ir::plan::node::Batch& n);
  Result check(const ir::plan::node::Check& n);
  Result expand(const ir::plan::node::Expand& x);
  Result page(const ir::plan::node::Page& x);
  Result insert(const ir::plan::node::Insert& x);
  Result update(const ir::plan::node::Update& x);
  Result invoke(const ir::plan::node::Invoke& x);

  const ir::plan::Plan& plan_;
  std::array<std::optional<ir::id::VarId>, kSlots> scopes_{};
  std::uint32_t scope_count_ = 0;
  std::uint32_t depth_ = 1;
  std::uint32_t limit_;
};

// The debug text of a 32-bit float: the shortest that reads back alike,
// positional with a fractional digit for 0 and 1e-4 <= |x| < 1e16, else in
// exponent form ("1e-5", "1.5e16").
std::string float_text(float f);

}  // namespace velid_webdata_fingerprint::internal
