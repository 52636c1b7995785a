/*
 * Decides whether the sources of a plan can run an expression or a sort key themselves, and names
 * the first capability that one of them lacks. CapsCache::collect gathers the capabilities of the
 * sources a plan touches, and need() narrows them to a Need of borrowed pointers, so the cache
 * must outlive it. ExprCheck::check then walks an expression and puts each node's demands to that
 * Need. Answers travel as a Check: empty on success, otherwise a Reason that holds a capability
 * path and the source concerned, or marks something unresolved.
 */
#include "velid-webdata/planner/caps.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/ir/value.h"

namespace velid_webdata_planner::caps {

namespace {

namespace cap = ir::capabilities;
namespace ex = ir::expr;
using ir::id::ExprId;
using ir::types::ScalarType;
using ir::types::Type;
using Kind = ScalarType::Kind;

// For broken calling rules only; a capability that a source lacks is reported through a Check
// instead.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "planner: broken invariant: %s\n", what);
  std::abort();
}

// Null covers both a source without a query block and one without a filter block. The pointer
// leads into c and lives no longer than it.
const cap::FilterCapabilities* filter_of(const cap::Capabilities& c) {
  if (!c.query || !c.query->filter) return nullptr;
  return &*c.query->filter;
}

std::unexpected<Reason> missing(std::string path, const ir::source::SourceRef& s) {
  return std::unexpected(Reason::missing(std::move(path), s));
}

bool scalar_is(const std::optional<Type>& t, Kind k) {
  return t && t->kind == Type::Kind::Scalar && t->scalar.kind == k;
}

std::optional<ScalarType> scalar_of(const std::optional<Type>& t) {
  if (t && t->kind == Type::Kind::Scalar) return t->scalar;
  return std::nullopt;
}

bool literal_or_param(const ex::Expr& e) {
  return e.kind() == ex::Expr::Kind::Literal || e.kind() == ex::Expr::Kind::Param;
}

cap::ArithOpName op_name(ex::ArithOp op) {
  switch (op) {
    case ex::ArithOp::Add: return cap::ArithOpName::Add;
    case ex::ArithOp::Sub: return cap::ArithOpName::Sub;
    case ex::ArithOp::Mul: return cap::ArithOpName::Mul;
    case ex::ArithOp::Div: return cap::ArithOpName::Div;
    case ex::ArithOp::DivBy: return cap::ArithOpName::DivBy;
    case ex::ArithOp::Mod: return cap::ArithOpName::Mod;
  }
  return cap::ArithOpName::Add;
}

std::string_view syntax_word(ex::RegexSyntax s) {
  switch (s) {
    case ex::RegexSyntax::EcmaScript: return "EcmaScript";
    case ex::RegexSyntax::Java: return "Java";
    case ex::RegexSyntax::Pcre: return "Pcre";
  }
  return "EcmaScript";
}

// The cast holds only while both enums give the same syntax the same value, so they must change
// together.
cap::RegexSyntaxName syntax_name(ex::RegexSyntax s) { return static_cast<cap::RegexSyntaxName>(s); }

// These are the functions whose arguments own_call checks for arithmetic use; a function left out
// gets no arithmetic type check.
bool arithmetic_call(ex::Func f) {
  switch (f) {
    case ex::Func::Date:
    case ex::Func::Time:
    case ex::Func::Year:
    case ex::Func::Month:
    case ex::Func::Day:
    case ex::Func::Hour:
    case ex::Func::Minute:
    case ex::Func::Second:
    case ex::Func::FractionalSeconds:
    case ex::Func::TotalOffsetMinutes:
    case ex::Func::TotalSeconds:
    case ex::Func::Ceiling:
    case ex::Func::Floor:
    case ex::Func::Round: return true;
    default: return false;
  }
}

// A collection counts by its element type, so a collection of UInt128 gives true and one of Int64
// gives false. An unknown type gives false.
bool uint128_valued(const std::optional<Type>& t) {
  if (!t) return false;
  if (t->kind == Type::Kind::Scalar) return t->scalar.kind == Kind::UInt128;
  return t->kind == Type::Kind::Collection && t->element.kind == ir::types::ElementType::Kind::Scalar &&
         t->element.scalar.kind == Kind::UInt128;
}

}  // namespace

std::string_view path_word(cap::TypeUse use) {
  switch (use) {
    case cap::TypeUse::Equality: return "equality";
    case cap::TypeUse::Ordering: return "ordering";
    default: return "arithmetic";
  }
}

// The table is indexed by the enumerator's value, so it must keep the enum's order and length; the
// CaseMode table below works the same way.
std::string_view path_word(cap::ComparisonKind kind) {
  static constexpr std::string_view n[] = {"Equality", "Ordering", "Substring", "Like", "Sort"};
  return n[static_cast<int>(kind)];
}

std::string_view path_word(ir::collation::CaseMode mode) {
  static constexpr std::string_view n[] = {"Sensitive", "AsciiInsensitive", "Insensitive"};
  return n[static_cast<int>(mode)];
}

// Only ASCII letters are lowered, by hand, so the path does not vary with the locale.
std::string path_word(cap::ScalarKind kind) {
  std::string s(cap::debug_name(kind));
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// Covers nodes that read a source and nodes that write to one. A Native node has no ready
// reference, so one is built from its name and backend.
std::optional<ir::source::SourceRef> source_of(const ir::plan::PlanNode& node) {
  namespace n = ir::plan::node;
  if (const auto* s = node.get<n::Scan>()) return s->source;
  if (const auto* s = node.get<n::Native>()) return ir::source::SourceRef{s->native.name, s->native.backend};
  if (const auto* s = node.get<n::Insert>()) return s->target;
  if (const auto* s = node.get<n::Update>()) return s->target;
  if (const auto* s = node.get<n::Delete>()) return s->target;
  if (const auto* s = node.get<n::Upsert>()) return s->target;
  return std::nullopt;
}

CapsCache CapsCache::collect(const ir::plan::Plan& plan, ir::id::PlanId root, const CapabilitySource& source) {
  CapsCache cache;
  for (ir::id::PlanId id : ir::plan::reachable(plan, root)) {
    auto ref = source_of(plan.node(id));
    // Several nodes may share a source; testing the map first means each source found is asked for
    // its capabilities once.
    if (!ref || cache.map_.count(*ref) != 0) continue;
    CapsPtr caps = source.capabilities(*ref);
    // Null never enters the map, which is why need() and any_named_collations() can dereference
    // entries without a test.
    if (!caps) caps = cap::Capabilities::none_shared();
    cache.map_.emplace(std::move(*ref), std::move(caps));
  }
  return cache;
}

// The result points into the map, so it must not be kept longer than the cache.
const CapsPtr* CapsCache::find(const ir::source::SourceRef& source) const {
  auto it = map_.find(source);
  return it == map_.end() ? nullptr : &it->second;
}

// Counts distinct backends, not sources, and leaves the residual one out: two tables on one
// backend, one on a second and one residual source give 2.
std::size_t CapsCache::backends() const {
  std::set<ir::source::BackendId> seen;
  for (const auto& [source, _] : map_) {
    if (!(source.backend == ir::source::BackendId::residual())) seen.insert(source.backend);
  }
  return seen.size();
}

bool CapsCache::any_named_collations() const {
  return std::any_of(map_.begin(), map_.end(), [](const auto& entry) {
    return entry.second->collations && !entry.second->collations->names_as_codepoint;
  });
}

// For callers that know the source was collected; unlike find, an unknown source ends the process.
const CapsPtr& CapsCache::get(const ir::source::SourceRef& source) const {
  const CapsPtr* p = find(source);
  if (p == nullptr) fatal("capabilities asked for a source the plan does not read");
  return *p;
}

// The pairs follow the set's order, which fixes the source that is named when several lack the
// same capability. An empty set gives a Need without pairs, for which the per-source checks all
// pass.
Need CapsCache::need(const std::set<ir::source::SourceRef>& sources) const {
  std::vector<Need::Pair> pairs;
  pairs.reserve(sources.size());
  for (const auto& s : sources) {
    auto it = map_.find(s);
    if (it == map_.end()) fatal("a need names a source the plan does not read");
    pairs.emplace_back(&it->first, it->second.get());
  }
  return Need(std::move(pairs));
}

// Collected entries win, including the empty set that stands in for a null answer; the fallback is
// asked only about sources outside the cache.
CapsPtr Carried::capabilities(const ir::source::SourceRef& source) const {
  if (const CapsPtr* p = cache_.find(source)) return *p;
  return fallback_.capabilities(source);
}

const cap::Capabilities* Need::of(const ir::source::SourceRef& source) const {
  for (const auto& [s, c] : pairs_) {
    if (*s == source) return c;
  }
  return nullptr;
}

// The member pointer lets one loop serve every yes-or-no filter capability. A source without a
// filter block fails, whichever flag is asked for.
Check Need::filter_flag(std::string_view path, bool cap::FilterCapabilities::*flag) const {
  for (const auto& [s, c] : pairs_) {
    const auto* f = filter_of(*c);
    if (f == nullptr || !(f->*flag)) return missing(std::string(path), *s);
  }
  return {};
}

// A null type suits every source, and a scalar must be supported for the given use. An unknown
// type or a collection passes only where the source lists no types at all, since it cannot be
// looked up in a list.
Check Need::ty(const std::optional<Type>& type, cap::TypeUse use) const {
  for (const auto& [s, c] : pairs_) {
    const auto* f = filter_of(*c);
    // Skipping is not approval: compare and own_in have already turned such a source down through
    // filter_flag. It also lets sort_key accept a plain field on a source that sorts but has no
    // filter block.
    if (f == nullptr) continue;
    bool ok = true;
    if (type && type->kind == Type::Kind::Null) {
      ok = true;
    } else if (type && type->kind == Type::Kind::Scalar) {
      ok = f->supports_type(type->scalar.kind, use);
    } else {
      ok = !f->types.has_value();
    }
    if (!ok) {
      // An unknown type asked for equality reads "query.filter.types[?].equality".
      std::string path = "query.filter.types[";
      path += type ? ir::types::to_string(*type) : std::string("?");
      path += "].";
      path += path_word(use);
      return missing(std::move(path), *s);
    }
  }
  return {};
}

Check Need::collation(const ir::collation::Collation& coll, cap::ComparisonKind kind) const {
  // Tested ahead of the loop, so an unresolved collation fails even when the Need has no pairs.
  if (coll.kind == ir::collation::Collation::Kind::Unresolved)
    return std::unexpected(Reason::of(Reason::Kind::Unresolved));
  for (const auto& [s, c] : pairs_) {
    if (!c->collations || !c->collations->supports(coll, kind)) {
      // Kinds other than Named are shown as codepoint, so a case-sensitive one wanted for sorting
      // reads "collations[codepoint Sensitive].Sort".
      std::string name = coll.kind == ir::collation::Collation::Kind::Named ? coll.name.str() : "codepoint";
      return missing(
          "collations[" + name + " " + std::string(path_word(coll.case_mode)) + "]." + std::string(path_word(kind)),
          *s);
    }
  }
  return {};
}

Check Need::sort_key(const ir::arena::ExprArena& arena, const TypeSlots& types, const ir::plan::SortKey& key) const {
  // This loop must come first: it proves that every source has a query and a sort block, which the
  // computed_keys test below dereferences unchecked.
  for (const auto& [s, c] : pairs_) {
    if (!c->query || !c->query->sort || !c->query->sort->null_placement) {
      return missing("query.sort.null_placement", *s);
    }
  }
  // A plain field needs neither computed_keys nor the expression checks. Any other key must pass
  // both, so its operators and functions are held to the filter capabilities.
  if (arena.get(key.expr).kind() != ex::Expr::Kind::Field) {
    for (const auto& [s, c] : pairs_) {
      if (!c->query->sort->computed_keys) return missing("query.sort.computed_keys", *s);
    }
    if (auto r = ExprCheck(arena, types, *this).check(key.expr); !r) return r;
  }
  if (auto r = ty(types.get(key.expr), cap::TypeUse::Ordering); !r) return r;
  if (key.collation) return collation(*key.collation, cap::ComparisonKind::Sort);
  return {};
}

// No kind means the operand types gave no common arithmetic kind to look up. Every source then
// refuses, and the path shows "?" in the kind's place.
Check ExprCheck::arith(const Need& need, std::optional<cap::ScalarKind> kind, cap::ArithOpName op) {
  std::string path = "query.filter.arithmetic_ops[";
  path += kind ? path_word(*kind) : std::string("?");
  path += "].";
  path += cap::path_name(op);
  for (const auto& [s, c] : need.pairs()) {
    const auto* f = filter_of(*c);
    // Moving path inside the loop is fine because the move happens only on the way out.
    if (!kind || f == nullptr || !f->arith(*kind, op)) return missing(std::move(path), *s);
  }
  return {};
}

// With known false the length is settled only at run time, so any source that sets a limit
// refuses. With a limit of 1000, a list of 1000 passes and one of 1001 does not; sources without a
// limit accept both.
Check ExprCheck::in_list_len(const Need& need, bool known, std::uint64_t length) {
  for (const auto& [s, c] : need.pairs()) {
    const auto* f = filter_of(*c);
    if (f == nullptr || !f->max_in_list) continue;
    if (!known || length > *f->max_in_list) return missing("query.filter.max_in_list", *s);
  }
  return {};
}

// The left type speaks for both sides unless it is null or unknown. When a null literal is
// compared with an Int64 field, the field's type is the one checked.
std::optional<Type> ExprCheck::operand_type(ExprId left, ExprId right) const {
  auto l = type_of(left);
  if (l && l->kind != Type::Kind::Null) return l;
  return type_of(right);
}

// Works out how many decimal places a value has, as far as planning can tell. Int64 counts as
// scale 0, a field uses its type's scale and a decimal literal its own. A decimal parameter,
// function call or other form gives none, and one unknown operand makes the whole arithmetic
// unknown.
std::optional<std::uint8_t> ExprCheck::plan_scale(ExprId e) const {
  const auto t = type_of(e);
  if (scalar_is(t, Kind::Int64)) return 0;
  if (!scalar_is(t, Kind::Decimal)) return std::nullopt;
  const ex::Expr& x = arena_.get(e);
  if (x.kind() == ex::Expr::Kind::Field) return t->scalar.scale;
  if (const auto* lit = x.get<ex::Literal>()) {
    if (lit->value.kind() == ir::value::Value::Kind::Decimal) {
      return static_cast<std::uint8_t>(lit->value.as_decimal().scale());
    }
    if (lit->value.kind() == ir::value::Value::Kind::Int64) return 0;
    return std::nullopt;
  }
  if (const auto* neg = x.get<ex::Neg>()) return plan_scale(neg->operand);
  if (const auto* a = x.get<ex::Arith>()) {
    auto l = plan_scale(a->lhs);
    auto r = plan_scale(a->rhs);
    if (!l || !r) return std::nullopt;
    // Multiplying adds the scales, up to 28: 2 and 3 give 5, while 20 and 10 give 28. The other
    // operators take the larger, so 2 and 3 give 3.
    if (a->op == ex::ArithOp::Mul) return static_cast<std::uint8_t>(std::min(*l + *r, 28));
    return std::max(*l, *r);
  }
  return std::nullopt;
}

// Applies to sources whose filter block reports scaled_decimals(). The expression is judged first,
// without regard to the sources; only if it has one of the refused shapes is a source looked for
// that cannot take it.
Check ExprCheck::scaled_rule(ExprId e) const {
  const ex::Expr& x = arena_.get(e);
  const char* wording = nullptr;
  // Stored here means any decimal that is neither a literal nor a parameter, so a computed decimal
  // counts as well as a field.
  auto stored_decimal = [&](ExprId id) {
    return scalar_is(type_of(id), Kind::Decimal) && !literal_or_param(arena_.get(id));
  };
  // The double and the stored decimal may stand anywhere in the list: a decimal field tested
  // against one Int64 and one Double literal is enough.
  auto doubled = [&](const std::vector<ExprId>& ids) {
    bool dbl = std::any_of(ids.begin(), ids.end(), [&](ExprId id) { return scalar_is(type_of(id), Kind::Double); });
    return dbl && std::any_of(ids.begin(), ids.end(), stored_decimal);
  };
  if (const auto* c = x.get<ex::Compare>()) {
    if (doubled({c->lhs, c->rhs})) wording = "a stored decimal read as a double";
  } else if (const auto* a = x.get<ex::Arith>()) {
    if (doubled({a->lhs, a->rhs})) wording = "a stored decimal read as a double";
  } else if (const auto* in = x.get<ex::In>()) {
    if (in->set.kind == ex::InSet::Kind::List) {
      std::vector<ExprId> ids{in->subject};
      ids.insert(ids.end(), in->set.list.begin(), in->set.list.end());
      if (doubled(ids)) wording = "a stored decimal read as a double";
    } else if (in->set.kind == ex::InSet::Kind::Collection) {
      // The elements are not separate expressions here, so the collection's element type stands
      // for them.
      const auto ct = type_of(in->set.collection);
      const bool of_double = ct && ct->kind == Type::Kind::Collection &&
                             ct->element.kind == ir::types::ElementType::Kind::Scalar &&
                             ct->element.scalar.kind == Kind::Double;
      if (of_double && stored_decimal(in->subject)) wording = "a stored decimal read as a double";
    } else if (scalar_is(type_of(in->subject), Kind::Decimal)) {
      wording = "a decimal compared with the rows of a sub-query";
    }
  } else if (const auto* cs = x.get<ex::Case>(); cs != nullptr && scalar_is(type_of(e), Kind::Decimal)) {
    std::optional<std::uint8_t> first;
    bool seen = false;
    for (const auto& arm : cs->arms) {
      const auto at = type_of(arm.then);
      // An arm typed null has no scale to disagree with. Arms of scale 2, null and 2 pass, while 2
      // followed by 4 is refused.
      if (at && at->kind == Type::Kind::Null) continue;
      const auto scale = plan_scale(arm.then);
      if (!scale) {
        wording = "a decimal case arm whose scale is not known while planning";
        break;
      }
      if (seen && scale != first) {
        wording = "a decimal case whose arms have different scales";
        break;
      }
      if (!seen) first = scale;
      seen = true;
    }
  }
  if (wording == nullptr) return {};
  for (const auto& [s, c] : need_.pairs()) {
    const auto* f = filter_of(*c);
    if (f != nullptr && f->scaled_decimals()) {
      return missing(std::string("query.filter.types[decimal].scaled (") + wording + ")", *s);
    }
  }
  return {};
}

// Needs are asked in turn: the operator's flag, the operand type, then the collation if there is
// one. NotDistinct and Distinct ask for null_safe_comparison in place of comparison, so a source
// may take one group of operators and not the other.
Check ExprCheck::compare(const ex::Compare& c) const {
  const bool null_safe = c.op == ex::CompareOp::NotDistinct || c.op == ex::CompareOp::Distinct;
  if (null_safe) {
    if (auto r = need_.filter_flag("query.filter.null_safe_comparison", &cap::FilterCapabilities::null_safe_comparison);
        !r) {
      return r;
    }
  } else if (auto r = need_.filter_flag("query.filter.comparison", &cap::FilterCapabilities::comparison); !r) {
    return r;
  }
  const bool ordering =
      c.op == ex::CompareOp::Lt || c.op == ex::CompareOp::Le || c.op == ex::CompareOp::Gt || c.op == ex::CompareOp::Ge;
  if (auto r = need_.ty(operand_type(c.lhs, c.rhs), ordering ? cap::TypeUse::Ordering : cap::TypeUse::Equality); !r) {
    return r;
  }
  if (c.collation) {
    return need_.collation(*c.collation, ordering ? cap::ComparisonKind::Ordering : cap::ComparisonKind::Equality);
  }
  return {};
}

// The form of the set decides what is needed. Written-out values need comparison and room under
// max_in_list, a sub-plan needs the sub-query flags, and any other collection, such as a field,
// needs lambda. The subject's type and the collation come last, for every form.
Check ExprCheck::own_in(const ex::In& in) const {
  auto comparison = [&] { return need_.filter_flag("query.filter.comparison", &cap::FilterCapabilities::comparison); };
  Check r;
  switch (in.set.kind) {
    case ex::InSet::Kind::List:
      r = comparison();
      if (r) r = in_list_len(need_, true, in.set.list.size());
      break;
    case ex::InSet::Kind::Collection: {
      const ex::Expr& c = arena_.get(in.set.collection);
      const auto* lit = c.get<ex::Literal>();
      if (lit != nullptr && lit->value.kind() == ir::value::Value::Kind::Collection) {
        r = comparison();
        if (r) r = in_list_len(need_, true, lit->value.as_collection().items().size());
      } else if (c.kind() == ex::Expr::Kind::Param) {
        r = comparison();
        // A parameter's item count is not known while planning, so a source with a list limit
        // refuses it outright.
        if (r) r = in_list_len(need_, false, 0);
      } else {
        r = need_.filter_flag("query.filter.lambda", &cap::FilterCapabilities::lambda);
      }
      break;
    }
    case ex::InSet::Kind::SubPlan:
      r = need_.filter_flag("query.filter.subquery", &cap::FilterCapabilities::subquery);
      if (r && !in.set.sub.correlation.empty()) {
        r = need_.filter_flag("query.filter.correlated_subquery", &cap::FilterCapabilities::correlated_subquery);
      }
      break;
  }
  if (!r) return r;
  if (r = need_.ty(type_of(in.subject), cap::TypeUse::Equality); !r) return r;
  if (in.collation) return need_.collation(*in.collation, cap::ComparisonKind::Equality);
  return {};
}

Check ExprCheck::own_call(const ex::Call& call) const {
  const auto f = call.func;
  for (const auto& [s, c] : need_.pairs()) {
    const auto* fc = filter_of(*c);
    if (fc == nullptr || !fc->supports(f)) {
      return missing("query.filter.functions[" + std::string(ex::name(f)) + "]", *s);
    }
  }
  // Has tests its arguments for equality use and the arithmetic functions for arithmetic use; for
  // the rest, supporting the function itself is enough.
  if (arithmetic_call(f) || f == ex::Func::Has) {
    const auto use = f == ex::Func::Has ? cap::TypeUse::Equality : cap::TypeUse::Arithmetic;
    for (ExprId a : call.args) {
      if (auto r = need_.ty(type_of(a), use); !r) return r;
    }
  }
  if (call.collation) {
    // These two need the collation for equality; other functions that carry one need it for
    // substring matching.
    const bool eq = f == ex::Func::HasSubset || f == ex::Func::HasSubsequence;
    return need_.collation(*call.collation, eq ? cap::ComparisonKind::Equality : cap::ComparisonKind::Substring);
  }
  return {};
}

// Some casts are allowed without the general cast capability, and the order of the tests sets
// which. A source that only lists Int64 in castable_to_string takes Int64 to String, but not with
// a width, because the width test comes first.
Check ExprCheck::own_cast(const ex::Cast& cast) const {
  auto needs_cast = [&] { return need_.filter_flag("query.filter.cast", &cap::FilterCapabilities::cast); };
  if (cast.width) return needs_cast();
  const ex::Expr& operand = arena_.get(cast.operand);
  const auto* lit = operand.get<ex::Literal>();
  const bool null_literal = lit != nullptr && lit->value.is_null();
  const bool scalar_target =
      cast.target.kind == Type::Kind::Scalar ||
      (cast.target.kind == Type::Kind::Collection && cast.target.element.kind == ir::types::ElementType::Kind::Scalar);
  // A typed null asks nothing of the source, whether the target is a scalar or a collection of
  // scalars.
  if (null_literal && scalar_target) return {};
  if (cast.target.kind != Type::Kind::Scalar || cast.target.scalar.kind != Kind::String) return needs_cast();
  const auto st = scalar_of(type_of(cast.operand));
  if (!st) return needs_cast();
  for (const auto& [s, c] : need_.pairs()) {
    const auto* f = filter_of(*c);
    if (f == nullptr || (!f->cast && f->castable_to_string.count(st->kind) == 0)) {
      return missing("query.filter.cast", *s);
    }
  }
  return {};
}

// A correlated Exists passes in one of two ways: each source supports correlated sub-queries, or a
// Decorrelation is recorded under this expression's id. The second way swaps the correlation for a
// key comparison, so the source must then support comparison, null-safe comparison, and equality
// on the key's type and collation.
Check ExprCheck::own_exists(ExprId e, const ex::Exists& exists) const {
  if (auto r = need_.filter_flag("query.filter.subquery", &cap::FilterCapabilities::subquery); !r) return r;
  if (exists.sub.correlation.empty()) return {};
  if (need_.filter_flag("query.filter.correlated_subquery", &cap::FilterCapabilities::correlated_subquery)) return {};
  const Decorrelation* d = nullptr;
  if (decorrelations_ != nullptr) {
    auto it = decorrelations_->find(e);
    if (it != decorrelations_->end()) d = &it->second;
  }
  if (d == nullptr) {
    // The same question has just failed above; asking it again returns its Reason to the caller.
    return need_.filter_flag("query.filter.correlated_subquery", &cap::FilterCapabilities::correlated_subquery);
  }
  if (auto r = need_.filter_flag("query.filter.comparison", &cap::FilterCapabilities::comparison); !r) return r;
  if (auto r = need_.filter_flag("query.filter.null_safe_comparison", &cap::FilterCapabilities::null_safe_comparison);
      !r) {
    return r;
  }
  if (auto r = need_.ty(d->key_type, cap::TypeUse::Equality); !r) return r;
  if (d->collation) return need_.collation(*d->collation, cap::ComparisonKind::Equality);
  return {};
}

// Each source must list the operator itself; then the first two arguments are checked for
// arithmetic or equality use.
Check ExprCheck::own_db(const ex::Db& db) const {
  for (const auto& [s, c] : need_.pairs()) {
    const auto* f = filter_of(*c);
    if (f == nullptr || f->database.count(db.op) == 0) {
      return missing("query.filter.database[" + std::string(ex::keyword(db.op)) + "]", *s);
    }
  }
  const bool arithmetic = db.op == ex::DbOp::Add || db.op == ex::DbOp::Sub || db.op == ex::DbOp::Mul ||
                          db.op == ex::DbOp::Div || db.op == ex::DbOp::Round;
  const auto use = arithmetic ? cap::TypeUse::Arithmetic : cap::TypeUse::Equality;
  if (db.args.empty()) return {};
  if (auto r = need_.ty(type_of(db.args[0]), use); !r) return r;
  // Round's second argument is exempt from the type check, so only the value being rounded has to
  // suit the source.
  if (db.op != ex::DbOp::Round && db.args.size() > 1) return need_.ty(type_of(db.args[1]), use);
  return {};
}

// Judges this node alone and leaves its operands to the walk in check. A new expression kind needs
// a case here, or it falls through to the final return and is accepted.
Check ExprCheck::own(ExprId e) const {
  const ex::Expr& x = arena_.get(e);
  using K = ex::Expr::Kind;
  switch (x.kind()) {
    case K::Literal:
    case K::Field:
    case K::Param:
      // A bare leaf normally needs nothing, but a UInt128 one, or a collection of them, must be
      // supported even where no operator around it asks about its type.
      if (uint128_valued(type_of(e))) return need_.ty(Type::of(Kind::UInt128), cap::TypeUse::Equality);
      return {};
    case K::Compare: return compare(*x.get<ex::Compare>());
    case K::And:
    case K::Or:
    case K::Not:
    case K::IsNull: return {};
    case K::IsTrue:
      return need_.filter_flag("query.filter.null_safe_comparison", &cap::FilterCapabilities::null_safe_comparison);
    case K::Neg: {
      const auto operand = x.get<ex::Neg>()->operand;
      // Negation has a single operand, so the second type is passed as none.
      return arith(need_, cap::arith_kind(scalar_of(type_of(operand)), std::nullopt), cap::ArithOpName::Neg);
    }
    case K::Arith: {
      const auto* a = x.get<ex::Arith>();
      return arith(need_, cap::arith_kind(scalar_of(type_of(a->lhs)), scalar_of(type_of(a->rhs))), op_name(a->op));
    }
    case K::In: return own_in(*x.get<ex::In>());
    // Syntax and case mode are looked up separately, and a source must list both. A refusal reads
    // like "query.filter.regex[Pcre Sensitive]".
    case K::Regex: {
      const auto* rx = x.get<ex::Regex>();
      for (const auto& [s, c] : need_.pairs()) {
        const auto* f = filter_of(*c);
        if (f == nullptr || !f->regex || f->regex->syntaxes.count(syntax_name(rx->syntax)) == 0 ||
            f->regex->case_modes.count(rx->case_mode) == 0) {
          return missing("query.filter.regex[" + std::string(syntax_word(rx->syntax)) + " " +
                             std::string(path_word(rx->case_mode)) + "]",
                         *s);
        }
      }
      return {};
    }
    case K::Call: return own_call(*x.get<ex::Call>());
    case K::Case: return need_.filter_flag("query.filter.case", &cap::FilterCapabilities::case_);
    case K::Cast: return own_cast(*x.get<ex::Cast>());
    case K::IsOf: return need_.filter_flag("query.filter.is_of", &cap::FilterCapabilities::is_of);
    case K::Like: {
      if (auto r = need_.filter_flag("query.filter.like", &cap::FilterCapabilities::like); !r) return r;
      const auto* l = x.get<ex::Like>();
      if (l->collation) return need_.collation(*l->collation, cap::ComparisonKind::Like);
      return {};
    }
    case K::Lambda: return need_.filter_flag("query.filter.lambda", &cap::FilterCapabilities::lambda);
    case K::Exists: return own_exists(e, *x.get<ex::Exists>());
    // Fails whatever the sources can do, so enum members must be resolved before an expression
    // gets here.
    case K::EnumMember: return std::unexpected(Reason::of(Reason::Kind::Unresolved));
    case K::Subquery: {
      // A scalar sub-query has its own flag and does not ask for the subquery one. If correlated
      // it has no decorrelated way through, unlike Exists.
      if (auto r = need_.filter_flag("query.filter.scalar_subquery", &cap::FilterCapabilities::scalar_subquery); !r) {
        return r;
      }
      if (!x.get<ex::Subquery>()->sub.correlation.empty()) {
        return need_.filter_flag("query.filter.correlated_subquery", &cap::FilterCapabilities::correlated_subquery);
      }
      return {};
    }
    case K::Db: return own_db(*x.get<ex::Db>());
  }
  return {};
}

Check ExprCheck::check(ExprId e) const {
  // An explicit stack keeps deep expressions off the call stack; children are
  // visited in the IR's child order.
  std::vector<ExprId> stack{e};
  while (!stack.empty()) {
    const ExprId id = stack.back();
    stack.pop_back();
    // Must come before the arena is read, since both checks below fetch the node by this id.
    if (!arena_.contains(id)) fatal("an expression outside its arena");
    // Runs ahead of own, so a node that breaks both reports the scaled decimal reason.
    if (auto r = scaled_rule(id); !r) return r;
    if (auto r = own(id); !r) return r;
    const auto kids = arena_.get(id).children();
    // Pushed in reverse because the stack hands back the last one first: for lhs and rhs, rhs goes
    // in first and lhs comes out first. The Reason returned is thus the first in reading order,
    // with a parent ahead of its children.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  return {};
}

}  // namespace velid_webdata_planner::caps
