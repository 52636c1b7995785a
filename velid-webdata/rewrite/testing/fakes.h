// Stand-ins for the service catalog's side of the rewrite, for tests and
// benchmarks: a schema and a policy catalog held in maps, request and row
// conditions that count their calls, and a view expander that replaces a
// view's scan by a plan a test describes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/rewrite/policy.h"
#include "velid-webdata/rewrite/view.h"
#include "velid-webdata/text/text.h"

namespace velid_webdata_rewrite::testing {

namespace ir = velid_webdata_ir;
using ir::source::SourceRef;

inline SourceRef set_ref(const char* name, const char* backend = "db") {
  return SourceRef{name, ir::source::BackendId{backend}};
}

struct FakeSchema : ir::source::SchemaCatalog {
  std::map<SourceRef, ir::source::SourceInfo> sets;
  std::optional<ir::source::SourceInfo> source(const SourceRef& s) const override {
    const auto it = sets.find(s);
    if (it == sets.end()) return std::nullopt;
    return it->second;
  }
};

struct FakeCatalog : policy::PolicyCatalog {
  std::map<SourceRef, policy::EntityPolicy> policies;
  std::map<SourceRef, std::vector<policy::Viewable>> viewables;
  std::map<SourceRef, std::vector<policy::ReadGate>> gates;
  std::map<SourceRef, std::vector<policy::DerivedRead>> derives;
  mutable int policy_calls = 0;

  const policy::EntityPolicy* policy(const SourceRef& s) const override {
    ++policy_calls;
    const auto it = policies.find(s);
    return it == policies.end() || it->second.is_open() ? nullptr : &it->second;
  }
  std::vector<policy::Viewable> viewable(const SourceRef& s) const override { return find(viewables, s); }
  std::vector<policy::ReadGate> read_gates(const SourceRef& s) const override { return find(gates, s); }
  std::vector<policy::DerivedRead> derived(const SourceRef& s) const override { return find(derives, s); }

 private:
  template <class T>
  static std::vector<T> find(const std::map<SourceRef, std::vector<T>>& m, const SourceRef& s) {
    const auto it = m.find(s);
    return it == m.end() ? std::vector<T>{} : it->second;
  }
};

// Admits or refuses as set, or fails with `error`; counts its checks.
struct FakeRequestCondition : policy::RequestCondition {
  bool admitted = true;
  std::optional<policy::PolicyError> error;
  mutable int calls = 0;
  std::expected<bool, policy::PolicyError> check(const policy::Context& /*context*/) const override {
    ++calls;
    if (error) return std::unexpected(*error);
    return admitted;
  }
};

// Binds to the expression written in the IR text form, e.g. "(eq $Region 'EU')".
struct FakeRowCondition : policy::RowCondition {
  std::string text;
  mutable int calls = 0;
  explicit FakeRowCondition(std::string t) : text(std::move(t)) {}
  std::expected<policy::BoundCondition, policy::PolicyError> bind(const policy::Context& /*context*/) const override {
    ++calls;
    policy::BoundCondition bound;
    ir::arena::ExprArena scratch;
    const auto root = velid_webdata_text::text::parse(scratch, text);
    if (!root) return std::unexpected(policy::PolicyError::internal("bad condition: " + root.error().message));
    ir::plan::Plan holder;
    // The condition's arena is the holder plan's: parse straight into it.
    auto added = copy_into(holder, scratch, *root);
    if (!added) return std::unexpected(policy::PolicyError::internal(added.error()));
    bound.exprs = std::move(holder);
    bound.root = *added;
    return bound;
  }

 private:
  static std::expected<ir::id::ExprId, std::string> copy_into(ir::plan::Plan& plan, const ir::arena::ExprArena& from,
                                                              ir::id::ExprId at) {
    const ir::expr::Expr& e = from.get(at);
    std::vector<ir::id::ExprId> kids = e.children();
    for (auto& k : kids) {
      auto c = copy_into(plan, from, k);
      if (!c) return c;
      k = *c;
    }
    auto rebuilt = e.with_children(kids);
    if (!rebuilt) return std::unexpected(std::string("children"));
    auto id = plan.expr(*rebuilt);
    if (!id) return std::unexpected(id.error().message());
    return *id;
  }
};

// Replaces each view's scan by what `build` adds for it; records the scans expanded.
struct FakeExpander : view::ViewExpander {
  std::vector<SourceRef> views;
  std::function<std::expected<ir::id::PlanId, view::ViewError>(ir::plan::Plan&, const SourceRef&)> build;
  mutable std::vector<ir::id::PlanId> expanded;

  bool is_view(const SourceRef& s) const override { return std::find(views.begin(), views.end(), s) != views.end(); }
  std::expected<void, view::ViewError> expand(ir::plan::Plan& plan, ir::id::PlanId /*root*/, ir::id::PlanId scan,
                                              const std::vector<ir::source::ColumnDecl>& /*columns*/,
                                              const view::ViewContext& /*context*/) const override {
    expanded.push_back(scan);
    const SourceRef s = plan.node(scan).get<ir::plan::node::Scan>()->source;
    auto body = build(plan, s);
    if (!body) return std::unexpected(body.error());
    // The scan's id now yields the view's rows: a pass-through filter over its body.
    auto yes = plan.expr(ir::expr::Literal{ir::value::Value::boolean(true)});
    if (!yes) return std::unexpected(view::ViewError{yes.error().message()});
    if (auto r = plan.replace(scan, ir::plan::node::Filter{*body, *yes}); !r) {
      return std::unexpected(view::ViewError{r.error().message()});
    }
    return {};
  }
};

}  // namespace velid_webdata_rewrite::testing
