// Plans and capability records made from bytes, for the planner's fuzz target
// and its differential test. Three sets on two backends and one set the
// residual evaluator owns share the columns Id (int64, required), Age (int64)
// and Name (string); the row operators keep that row, so predicates, sort
// keys and sub-plans can be stacked freely, and the plan usually validates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/ir/capabilities.h"
#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/planner/testing/scripted.h"

namespace velid_webdata_planner::testing {

namespace gir = velid_webdata_ir;

// A cursor over borrowed bytes that never fails: past the end, next() gives 0 and bit() gives
// false without moving. PlanGen relies on this to finish on short input, because a 0 picks the
// Scan case in rows() and a plain comparison in predicate().
struct Bytes {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t at = 0;
  bool more() const { return at < size; }
  std::uint8_t next() { return at < size ? data[at++] : 0; }
  bool bit() { return (next() & 1) != 0; }
};

class GenSchema : public gir::source::SchemaCatalog {
 public:
  // The reference is ignored: every set has the same row and the same key, Id, so a column name
  // used by the generator resolves whichever set a leaf reads.
  std::optional<gir::source::SourceInfo> source(const gir::source::SourceRef&) const override { return info(); }
  static gir::source::SourceInfo info() {
    using gir::source::ColumnDecl;
    const auto i64 = gir::types::Type::of(gir::types::ScalarType::Kind::Int64);
    const auto str = gir::types::Type::of(gir::types::ScalarType::Kind::String);
    return {{ColumnDecl::required("Id", i64), ColumnDecl::make("Age", i64), ColumnDecl::make("Name", str)}, {"Id"}};
  }
};

// Order matters, since PlanGen picks by position: 0 and 1 are on backend A, 2 is on B, and 3
// belongs to the residual evaluator. semi_root() depends on 2 being on the other backend from 0
// and 1.
inline std::vector<gir::source::SourceRef> generated_sources() {
  using gir::source::BackendId;
  return {{"P", BackendId{"A"}}, {"Q", BackendId{"A"}}, {"S", BackendId{"B"}}, {"R", BackendId::residual()}};
}

// A capability record: each section and flag taken from the bytes.
inline gir::capabilities::Capabilities generated_capabilities(Bytes& in) {
  namespace cap = gir::capabilities;
  cap::Capabilities c;
  // All three bytes are read before any early return, so a record takes the same share of the
  // input whatever it grants, and what is read next starts at the same place.
  const std::uint8_t a = in.next();
  const std::uint8_t b = in.next();
  const std::uint8_t d = in.next();
  // One value in eight of the low bits gives a record with no sections at all, whatever the high
  // bits say: a = 24 has the page and count bits set but 24 % 8 is 0. Past this line at least one
  // of window, key_batches and sort is granted.
  if (a % 8 == 0) return c;
  c.query.emplace();
  // The same scheme for the filter section: it exists only if one of the three lowest bits is set,
  // so a present filter grants at least one of comparison, null-safe comparison and like.
  if (b % 8 != 0) {
    auto& f = c.query->filter.emplace();
    f.comparison = (b & 1) != 0;
    f.null_safe_comparison = (b & 2) != 0;
    f.like = (b & 4) != 0;
    f.subquery = (b & 8) != 0;
    f.correlated_subquery = (b & 16) != 0;
    if ((b & 32) != 0) f.arithmetic_ops = cap::all_arithmetic();
    if ((b & 64) != 0) f.functions = {gir::expr::Func::Substring};
    // The limit is 0 to 3, the same range as the list lengths predicate() makes, so lists fall on
    // both sides of it. The two low bits of d also choose the relationship flags below.
    if ((b & 128) != 0) f.max_in_list = d % 4;
  }
  if ((a & 4) != 0) c.query->sort = cap::SortCapabilities{(d & 16) != 0, (d & 32) != 0};
  if ((a & 8) != 0) c.query->page = cap::PageCapabilities{true, (d & 64) != 0, (d & 128) != 0};
  c.query->count_exact = (a & 16) != 0;
  c.query->union_ = (a & 32) != 0;
  c.query->values = (a & 64) != 0;
  c.query->computed_fields = (a & 128) != 0;
  c.query->window = (a & 1) != 0;
  c.query->key_batches = (a & 2) != 0;
  if ((d & 8) != 0) {
    c.relationships.emplace();
    c.relationships->expand = (d & 1) != 0;
    // Both joins hang on one bit, so here they are granted or withheld together. With d = 10 (8 +
    // 2) the section has both joins but no expand.
    c.relationships->join_inner = (d & 2) != 0;
    c.relationships->join_semi = (d & 2) != 0;
  }
  if ((d & 4) != 0) {
    c.collations.emplace();
    cap::CollationSupport cp;
    cp.case_modes = {gir::collation::CaseMode::Sensitive};
    cp.kinds = {cap::ComparisonKind::Equality, cap::ComparisonKind::Ordering, cap::ComparisonKind::Like,
                cap::ComparisonKind::Sort, cap::ComparisonKind::Substring};
    c.collations->supports_list.push_back(cp);
  }
  return c;
}

// A record granting what restricting a fragment by key batches needs
// (comparisons, key batches, semi joins), everything else from the bytes.
inline gir::capabilities::Capabilities restrictable_capabilities(Bytes& in) {
  namespace cap = gir::capabilities;
  // The grants are laid over the generated record afterwards, so they hold even when it came back
  // empty, as it does for exhausted input. Sections already present keep their other flags.
  cap::Capabilities c = generated_capabilities(in);
  if (!c.query) c.query.emplace();
  if (!c.query->filter) c.query->filter.emplace();
  c.query->filter->comparison = true;
  c.query->key_batches = true;
  if (!c.relationships) c.relationships.emplace();
  c.relationships->join_semi = true;
  return c;
}

// Builds a plan by recursive descent, each choice taking the next byte, so the same bytes give the
// same plan. An empty optional means the builder refused a step, and most callers pass it straight
// up. The plan and the byte cursor are held by reference and must outlive the generator.
class PlanGen {
 public:
  PlanGen(gir::plan::Plan& plan, Bytes& in, bool nesting) : plan_(plan), in_(in), nesting_(nesting) {}

  // The root of a generated plan, or none when the builder refused a step.
  std::optional<gir::id::PlanId> plan_root() {
    auto root = rows(0);
    if (!root || !nesting_) return root;
    // Expand and Aggregate are put only at the root, because they don't keep the (Id, Age, Name)
    // row that rows() promises to the operators above it. Values 2 and 3 leave the root as it is.
    switch (in_.next() % 4) {
      case 0: {
        auto other = rows(1);
        // A failed second input isn't fatal: the root already built is still a whole plan, so it
        // is returned without the Expand.
        if (!other) return root;
        gir::source::NavRef nav{
            "kids", sources_.at(0), {gir::expr::KeyPair{"Id", "Age", std::nullopt}}, gir::source::Cardinality::Many};
        return ok(plan_.add(gir::plan::node::Expand{gir::plan::ExpandId{1}, *root, *other, std::move(nav), "kids"}));
      }
      case 1: {
        gir::plan::Measure m;
        m.name = "n";
        m.func.kind = gir::plan::AggFunc::Kind::Count;
        return ok(plan_.add(
            gir::plan::node::Aggregate{*root, {{"Name", field("Name"), gir::collation::Collation::codepoint()}}, {m}}));
      }
      default: return root;
    }
  }

  // A Filter over rows of one backend's sets testing EXISTS over one row of
  // a set on the other backend (its sub-plan pins the whole key), beside
  // other conjuncts: the shape a semi-join restricts.
  std::optional<gir::id::PlanId> semi_root() {
    namespace ex = gir::expr;
    const bool outer_on_a = in_.bit();
    const auto& on_a = sources_.at(in_.next() % 2);
    const auto& on_b = sources_.at(2);
    // While only_ is set, each leaf rows() makes reads this one set, which keeps the outer side's
    // own scans on one backend. It is cleared before the failure check and before the extra
    // conjuncts are made, so their sub-plans can read any set again.
    only_ = outer_on_a ? on_a : on_b;
    auto outer = rows(2);
    only_.reset();
    if (!outer) return std::nullopt;
    const auto scan = ok(plan_.add(gir::plan::node::Scan{outer_on_a ? on_b : on_a}));
    if (!scan) return std::nullopt;
    // Id is the key, so fixing it to one value from 1 to 10 leaves at most one row in the
    // sub-plan.
    const auto pin = add(ex::Compare{ex::CompareOp::Eq, std::nullopt, field("Id"), lit(1 + in_.next() % 10)});
    const auto one = ok(plan_.add(gir::plan::node::Filter{*scan, pin}));
    if (!one) return std::nullopt;
    const char* outer_key = in_.bit() ? "Id" : "Age";
    const char* inner_key = in_.bit() ? "Id" : "Age";
    std::vector<gir::id::ExprId> conjuncts{
        add(ex::Exists{ex::SubPlan::correlated_on(*one, {ex::KeyPair{outer_key, inner_key, std::nullopt}})})};
    for (std::uint8_t i = 0, n = in_.next() % 3; i < n; ++i) {
      auto p = predicate(1);
      if (!p) return std::nullopt;
      conjuncts.push_back(*p);
    }
    // With no extra conjuncts the EXISTS is the whole predicate; an And is built only for two or
    // three.
    const auto pred = conjuncts.size() == 1 ? conjuncts.front() : add(ex::And{std::move(conjuncts)});
    return ok(plan_.add(gir::plan::node::Filter{*outer, pred}));
  }

  // A row operator tree keeping the (Id, Age, Name) row.
  std::optional<gir::id::PlanId> rows(int depth) {
    namespace node = gir::plan::node;
    // Operators sit at depths 0 to 3, and depth 4 is forced to a Scan without reading an operator
    // byte, so a tree has at most 16 leaves even if each level is a Union. Values 0, 8 and 9 also
    // give a Scan.
    const std::uint8_t op = depth > 3 ? 0 : in_.next() % 10;
    switch (op) {
      case 1: {
        auto in = rows(depth + 1);
        auto p = predicate(0);
        if (!in || !p) return std::nullopt;
        return ok(plan_.add(node::Filter{*in, *p}));
      }
      case 6:
      case 7: {
        // A conjunction, which the planner may split between backend and memory.
        auto in = rows(depth + 1);
        std::vector<gir::id::ExprId> conjuncts;
        for (std::uint8_t i = 0, n = 2 + in_.next() % 2; i < n; ++i) {
          auto p = predicate(1);
          if (!p) return std::nullopt;
          conjuncts.push_back(*p);
        }
        if (!in) return std::nullopt;
        return ok(plan_.add(node::Filter{*in, add(gir::expr::And{std::move(conjuncts)})}));
      }
      case 2: {
        auto in = rows(depth + 1);
        if (!in) return std::nullopt;
        return ok(plan_.add(node::Sort{*in, {sort_key()}}));
      }
      case 3: {
        auto in = rows(depth + 1);
        if (!in) return std::nullopt;
        // Paged over a unique order, so every run of the same rows gives the same page.
        auto sorted = ok(plan_.add(node::Sort{*in, {key("Id")}}));
        if (!sorted) return std::nullopt;
        std::optional<gir::id::ExprId> take;
        // The take, when present, is 0 to 5 and is read before the offset of 0 to 3. Bytes 1, 8, 5
        // give take 2 and offset 1.
        if (in_.bit()) take = lit(in_.next() % 6);
        return ok(plan_.add(node::Page{*sorted, gir::plan::PageWindow::offset(lit(in_.next() % 4), take)}));
      }
      case 4: {
        auto l = rows(depth + 1);
        auto r = rows(depth + 1);
        if (!l || !r) return std::nullopt;
        return ok(plan_.add(node::Union{{*l, *r}}));
      }
      case 5: {
        auto in = rows(depth + 1);
        if (!in) return std::nullopt;
        gir::id::ExprId age = field("Age");
        // Age may become Age + 1, but the column keeps its name and type, and Id passes through
        // unchanged, so operators above still see the shared row.
        if (in_.bit()) age = add(gir::expr::Arith{gir::expr::ArithOp::Add, age, lit(1)});
        return ok(plan_.add(node::Project{*in, {{"Id", field("Id")}, {"Age", age}, {"Name", field("Name")}}}));
      }
      default: {
        // The index byte is read even when only_ overrides it, so pinning the set doesn't shift
        // the bytes that later choices see.
        const auto& s = sources_.at(in_.next() % sources_.size());
        return ok(plan_.add(node::Scan{only_ ? *only_ : s}));
      }
    }
  }

  gir::id::ExprId add(gir::expr::Expr e) { return *plan_.expr(std::move(e)); }
  gir::id::ExprId field(const char* n) { return add(gir::expr::Field{std::nullopt, {n}}); }
  gir::id::ExprId lit(std::int64_t v) { return add(gir::expr::Literal{gir::value::Value::int64(v)}); }

 private:
  // Turns a builder error into an empty optional; the error's details are dropped.
  static std::optional<gir::id::PlanId> ok(const std::expected<gir::id::PlanId, gir::plan::PlanBuildError>& r) {
    if (!r) return std::nullopt;
    return *r;
  }
  gir::plan::SortKey key(const char* n) {
    return {field(n), gir::plan::Direction::Asc, gir::plan::NullsOrder::First,
            n[0] == 'N' ? std::optional(gir::collation::Collation::codepoint()) : std::nullopt};
  }
  gir::plan::SortKey sort_key() {
    const char* names[] = {"Id", "Age", "Name"};
    // Three bytes are used: column, direction, nulls. Bytes 2, 1, 0 give Name descending with
    // nulls first.
    auto k = key(names[in_.next() % 3]);
    if (in_.bit()) k.direction = gir::plan::Direction::Desc;
    if (in_.bit()) k.nulls = gir::plan::NullsOrder::Last;
    return k;
  }
  gir::id::ExprId int_col() { return field(in_.bit() ? "Age" : "Id"); }

  std::optional<gir::id::ExprId> predicate(int depth) {
    namespace ex = gir::expr;
    const auto cp = gir::collation::Collation::codepoint();
    // Past depth 3 the choice is forced to the plain comparison, which ends the recursion through
    // And, Or and Not. It skips the operator byte but still reads the comparison's own bytes.
    const std::uint8_t op = depth > 3 ? 0 : in_.next() % 12;
    switch (op) {
      case 1: return add(ex::IsNull{field("Age")});
      case 2:
        return add(ex::Like{cp, field("Name"), add(ex::Literal{gir::value::Value::string(in_.bit() ? "a%" : "%b")})});
      case 3:
      case 4: {
        auto l = predicate(depth + 1);
        auto r = predicate(depth + 1);
        if (!l || !r) return std::nullopt;
        if (op == 3) return add(ex::And{{*l, *r}});
        return add(ex::Or{{*l, *r}});
      }
      case 5: {
        auto p = predicate(depth + 1);
        if (!p) return std::nullopt;
        return add(ex::Not{*p});
      }
      case 6: {
        const ex::ArithOp ops[] = {ex::ArithOp::Add, ex::ArithOp::Div, ex::ArithOp::DivBy, ex::ArithOp::Mod};
        // The right operand is 0 to 3, so Div, DivBy and Mod also meet a zero divisor.
        const auto a = add(ex::Arith{ops[in_.next() % 4], int_col(), lit(in_.next() % 4)});
        return add(ex::Compare{ex::CompareOp::Gt, std::nullopt, a, lit(in_.next() % 8)});
      }
      case 7: {
        std::vector<gir::id::ExprId> items;
        // Zero to three items, so the empty list occurs, and each item may be null. Bytes 2, 1, 0,
        // 5 give the list (null, 5).
        for (std::uint8_t i = 0, n = in_.next() % 4; i < n; ++i) {
          items.push_back(in_.bit() ? add(ex::Literal{gir::value::Value::null()}) : lit(in_.next() % 8));
        }
        return add(ex::In{std::nullopt, int_col(), ex::InSet::of_list(std::move(items))});
      }
      case 8: {
        // rows() calls predicate() with a fresh depth, so depth alone doesn't limit sub-plans
        // inside sub-plans; this counter stops them at two levels and falls back to a null test.
        if (nested_subplans_ >= 2) return add(ex::IsNull{field("Name")});
        ++nested_subplans_;
        auto sub = rows(3);
        // Lowered before the failure check, so a refused sub-plan still leaves the count balanced.
        --nested_subplans_;
        if (!sub) return std::nullopt;
        // Either correlated, matching the outer Id or Age to the sub-plan's Age, or standing alone
        // with no link to the outer row.
        if (in_.bit()) {
          return add(ex::Exists{
              ex::SubPlan::correlated_on(*sub, {ex::KeyPair{in_.bit() ? "Id" : "Age", "Age", std::nullopt}})});
        }
        return add(ex::Exists{ex::SubPlan::make(*sub)});
      }
      case 9:
        return add(ex::Compare{ex::CompareOp::Eq, cp, field("Name"),
                               add(ex::Literal{gir::value::Value::string(in_.bit() ? "ab" : "b")})});
      case 10: {
        const auto s = add(ex::Call{ex::Func::Substring, std::nullopt, {field("Name"), lit(in_.next() % 3)}});
        return add(ex::Compare{ex::CompareOp::Eq, cp, s, add(ex::Literal{gir::value::Value::string("b")})});
      }
      case 11: {
        // An EXISTS over one row of a set: its sub-plan pins the whole key,
        // so another backend's filtered rows may be restricted by its keys.
        const auto scan = ok(plan_.add(gir::plan::node::Scan{sources_.at(in_.next() % sources_.size())}));
        if (!scan) return std::nullopt;
        const auto pin = add(ex::Compare{ex::CompareOp::Eq, std::nullopt, field("Id"), lit(1 + in_.next() % 10)});
        const auto one = ok(plan_.add(gir::plan::node::Filter{*scan, pin}));
        if (!one) return std::nullopt;
        const char* outer = in_.bit() ? "Id" : "Age";
        const char* inner = in_.bit() ? "Id" : "Age";
        return add(ex::Exists{ex::SubPlan::correlated_on(*one, {ex::KeyPair{outer, inner, std::nullopt}})});
      }
      default: {
        const ex::CompareOp ops[] = {ex::CompareOp::Eq, ex::CompareOp::Ne,          ex::CompareOp::Lt,
                                     ex::CompareOp::Ge, ex::CompareOp::NotDistinct, ex::CompareOp::Distinct};
        // Braced initializers are evaluated left to right, so the bytes are used in a fixed order:
        // operator, column, null or not, value. Bytes 2, 1, 0, 5 give Age < 5. A function call's
        // arguments would have no such order, and the same input could give different plans.
        return add(ex::Compare{ops[in_.next() % 6], std::nullopt, int_col(),
                               in_.bit() ? add(ex::Literal{gir::value::Value::null()}) : lit(in_.next() % 8)});
      }
    }
  }

  gir::plan::Plan& plan_;
  Bytes& in_;
  bool nesting_;
  // How many sub-plans made through rows() are open at this point of the recursion, from 0 to 2.
  int nested_subplans_ = 0;
  std::optional<gir::source::SourceRef> only_;  // the set every leaf reads, when given
  std::vector<gir::source::SourceRef> sources_ = generated_sources();
};

}  // namespace velid_webdata_planner::testing
