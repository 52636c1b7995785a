// Keys and filters the read and write pipelines compose outside a request's
// own lowering: the typed values of an addressed entity's key, the $filter of
// a set-based write, and a read narrowed by the criteria of a bound operation.
//
//   key_values(lines, "No%20eq%202%20and%20ItemCode%20eq%20'a'")
//   // {(ItemCode, 'a'), (No, 2)}: in key order, whatever the text's order
#include <algorithm>
#include <cstdint>
#include <utility>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/odata/lower.h"
#include "velid-webdata/odata/percent.h"
#include "velid-webdata/odata/write/values.h"
#include "velid-webdata/odata_query/parse_error.h"
#include "velid-webdata/odata_query/query.h"

namespace velid_webdata_odata::lower {

namespace ir = velid_webdata_ir;
namespace cat = velid_webdata_catalog;
namespace oq = velid_webdata_odata_query;
namespace node = ir::plan::node;
using error::ODataError;
using ir::value::Value;

namespace {

ODataError malformed(const EntitySet& set) {
  return ODataError::invalid_request("malformed key of `" + set.name.str() + "`");
}

// The literal a key comparison gives, a negated number folded in.
std::optional<Value> literal_of(const ir::arena::ExprArena& arena, ExprId at) {
  const ir::expr::Expr& e = arena.get(at);
  if (const auto* l = e.get<ir::expr::Literal>()) return l->value;
  const auto* neg = e.get<ir::expr::Neg>();
  if (neg == nullptr) return std::nullopt;
  const auto* l = arena.get(neg->operand).get<ir::expr::Literal>();
  // Only a single minus over an Int64 literal folds, so Neg over 5 gives -5, while a doubled minus
  // or a negated string gives nothing. INT64_MIN is left out because its negation does not fit in
  // 64 bits and would overflow.
  if (l == nullptr || l->value.kind() != Value::Kind::Int64 || l->value.as_int64() == INT64_MIN) return std::nullopt;
  return Value::int64(-l->value.as_int64());
}

// The text of the literal at `at` as written, percent-decoded.
std::optional<std::string> written(const ir::arena::ExprArena& arena, ExprId at, std::string_view text) {
  const ir::expr::Origin& o = arena.origin(at);
  // The offsets index the text while it is still percent-encoded, so `text` must be the very
  // string the arena was parsed from. The bounds are checked first because substr throws on a
  // start past the end, and an end before the start would wrap to a huge length.
  if (o.kind != ir::expr::Origin::Kind::Span || o.start > o.end || o.end > text.size()) return std::nullopt;
  auto decoded = percent::decode(text.substr(o.start, o.end - o.start));
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Types one key literal by its property. An encoded property goes through its codec, which needs
// the literal's text and so the arena, `at` and `text`; every other property is coerced from the
// parsed value alone. With a decimal codec stored as Int64, the string '42' becomes the integer
// 42.
Result<Value> key_value(const EntitySet& set, const Property& p, Value v, const ir::arena::ExprArena& arena, ExprId at,
                        std::string_view text) {
  const std::string name = p.name.str();
  if (p.ty.kind == EdmType::Kind::Encoded) {
    // A codec reads only its external text: a string's content, or any other
    // literal as written (a segment key arrives unquoted), never a stored integer.
    std::optional<std::string> external;
    if (v.kind() == Value::Kind::String) {
      external = v.as_string().str();
    } else {
      external = written(arena, at, text);
    }
    // A literal that is not a string and whose source span is missing, out of range or not
    // decodable leaves the codec nothing to read.
    if (!external) return std::unexpected(malformed(set));
    auto stored = cat::codec::decode_for(p.name.view(), p.ty.codec, *external);
    if (!stored) return std::unexpected(ODataError::invalid_request(std::move(stored.error())).with_target(name));
    return std::move(*stored);
  }
  auto converted = write::coerce(p.ty, std::move(v));
  // A null names no entity.
  if (!converted || converted->is_null()) {
    return std::unexpected(
        ODataError::invalid_request("the key value of `" + name + "` is not of type " + std::string(p.ty.name()))
            .with_target(name));
  }
  return std::move(*converted);
}

}  // namespace

// Flattens the tree of And nodes with a stack, types each comparison it meets, then puts the pairs
// in the order of `set.key`. Any node that is neither an And nor a comparison, such as an Or,
// refuses the whole key.
Result<KeyValues> key_values(const EntitySet& set, std::string_view text) {
  auto parsed = oq::parse_filter(text, oq::Options{});
  if (!parsed) return std::unexpected(parse_error("key predicate", parsed.error()));
  const ir::arena::ExprArena& arena = parsed->arena;
  KeyValues found;
  // The last operand pushed is popped first, so terms are typed from right to left. With `A eq 'x'
  // and B eq 'y'` on two Int32 keys, the error reported is the one for B.
  std::vector<ExprId> stack{parsed->root};
  while (!stack.empty()) {
    const ir::expr::Expr& e = arena.get(stack.back());
    stack.pop_back();
    if (const auto* a = e.get<ir::expr::And>()) {
      for (const ExprId k : a->operands) stack.push_back(k);
      continue;
    }
    const auto* c = e.get<ir::expr::Compare>();
    if (c == nullptr) return std::unexpected(malformed(set));
    const auto* f = arena.get(c->lhs).get<ir::expr::Field>();
    auto v = literal_of(arena, c->rhs);
    // The property must stand on the left and the literal on the right: `1 eq A` and `A eq B` are
    // both refused.
    if (f == nullptr || f->var || f->path.empty() || !v) return std::unexpected(malformed(set));
    const Property* p = set.prop(f->path.front().view());
    if (p == nullptr) return std::unexpected(malformed(set));
    auto typed = key_value(set, *p, std::move(*v), arena, c->rhs, text);
    if (!typed) return std::unexpected(std::move(typed.error()));
    found.emplace_back(p->name, std::move(*typed));
  }
  // Neither this count nor the lookup below is enough alone. For the key (A, B), `A eq 1` fails
  // here, while `A eq 1 and A eq 2` has the right count and fails below when B is not found. A
  // term on a property outside the key takes up a place in the count and is caught the same way.
  if (found.size() != set.key.size()) return std::unexpected(malformed(set));
  KeyValues out;
  out.reserve(found.size());
  for (const std::string& k : set.key) {
    auto at = std::find_if(found.begin(), found.end(), [&](const auto& pair) { return pair.first.view() == k; });
    if (at == found.end()) return std::unexpected(malformed(set));
    out.push_back(*at);
  }
  return out;
}

namespace {

// Whether an existence test or a sub-query appears anywhere under `root`.
bool reads_other_rows(const ir::arena::ExprArena& arena, ExprId root) {
  std::vector<ExprId> stack{root};
  while (!stack.empty()) {
    const ir::expr::Expr& e = arena.get(stack.back());
    stack.pop_back();
    if (e.get<ir::expr::Exists>() != nullptr || e.get<ir::expr::Subquery>() != nullptr) return true;
    // A sub-plan as the set of an In is told by the set's kind, so it is tested apart from the two
    // node types above. An In over another kind of set does not count by itself, but its children
    // are still searched.
    if (const auto* in = e.get<ir::expr::In>(); in != nullptr && in->set.kind == ir::expr::InSet::Kind::SubPlan) {
      return true;
    }
    for (const ExprId k : e.children()) stack.push_back(k);
  }
  return false;
}

// Criteria come from the service's own binding and not from the request, so their failure is
// reported as a server error that carries the original message.
ODataError criteria_fault(const EntitySet& set, const ODataError& e) {
  return ODataError::bug("the operation binding criteria of `" + set.name.str() + "` do not apply: " + e.message());
}

// Runs `step` with a lowering context that holds `plan`, and hands the plan
// back whatever the step's outcome.
template <class F>
auto with_plan(const cat::config::ServiceConfig& config, const cat::service_catalog::ServiceCatalog& catalog,
               ir::plan::Plan& plan, F&& step) {
  // While `step` runs, the plan lives in the context and the caller's `plan` is moved from, so a
  // step must work on `l.plan` only. Ids the step returns stay usable afterwards because the same
  // plan is moved back.
  Lowerer l(config, catalog, no_aliases(), false, false);
  l.plan = std::move(plan);
  auto out = std::forward<F>(step)(l);
  plan = std::move(l.plan);
  return out;
}

}  // namespace

// The returned id belongs to the arena of `plan`. A refused filter does not roll the plan back:
// expressions and nodes added before the refusal stay in it.
Result<ExprId> write_predicate(const cat::config::ServiceConfig& config,
                               const cat::service_catalog::ServiceCatalog& catalog, const EntitySet& set,
                               std::string_view filter_text, std::optional<std::string_view> criteria,
                               ir::plan::Plan& plan) {
  return with_plan(config, catalog, plan, [&](Lowerer& l) -> Result<ExprId> {
    auto p = l.predicate(set, filter_text, "$filter");
    if (!p) return p;
    if (auto ok = l.check_filterable(l.plan.arena(), set, *p, {}); !ok) return std::unexpected(std::move(ok.error()));
    // The test needs the lowered form, since `Lines/any()` or `Lines/$count gt 1` shows up as an
    // existence test or sub-query only after lowering.
    if (reads_other_rows(l.plan.arena(), *p)) {
      return std::unexpected(
          ODataError::not_implemented("a set-based write selects rows by their own properties; a navigation or "
                                      "sub-query in its $filter is not supported")
              .with_target("$filter"));
    }
    if (!criteria) return p;
    auto c = l.predicate(set, *criteria, "operation binding criteria");
    if (!c) return std::unexpected(criteria_fault(set, c.error()));
    auto both = l.plan.expr(ir::expr::And{{*p, *c}});
    if (!both) return std::unexpected(error::from_build_error(both.error()));
    return *both;
  });
}

// Parents refer to a node by its id, so the filter takes over the id `at` and they read the
// narrowed rows without being changed. In a plan of ten nodes with `at` 3, the copy becomes node
// 10 and node 3 becomes a Filter over 10.
Result<void> restrict_scan(const cat::config::ServiceConfig& config,
                           const cat::service_catalog::ServiceCatalog& catalog, ir::plan::Plan& plan, PlanId at,
                           const EntitySet& set, std::string_view criteria) {
  return with_plan(config, catalog, plan, [&](Lowerer& l) -> Result<void> {
    // The criteria are lowered before the node is touched, so criteria that do not apply leave the
    // scan at `at` in place.
    auto c = l.predicate(set, criteria, "operation binding criteria");
    if (!c) return std::unexpected(criteria_fault(set, c.error()));
    // The copy has to exist before the replacement: it keeps the original node and gives the
    // filter an input other than itself.
    auto copy = l.add(l.plan.node(at));
    if (!copy) return std::unexpected(std::move(copy.error()));
    if (auto ok = l.plan.replace(at, node::Filter{*copy, *c}); !ok) {
      return std::unexpected(error::from_plan_build_error(ok.error()));
    }
    return {};
  });
}

}  // namespace velid_webdata_odata::lower
