// $apply: its transformations as plan nodes above the read's base node, in
// the order written, and the set that describes the rows they leave (the
// aggregated set after an aggregate or groupby). $filter, $orderby, paging
// and $select of the same request then read those rows like any set's.
//
//   groupby((Kind),aggregate(Score with sum as S,$count as N))
//   // Aggregate(keys [Kind], measures [Sum(Score) S, Count() N]) <- Scan
//   // rows described by a set with Kind, S (Edm.Int64) and N, key [Kind]
#include <charconv>
#include <utility>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/plan_copy.h"
#include "velid-webdata/odata/lower.h"
#include "velid-webdata/odata/percent.h"
#include "velid-webdata/odata_query/apply.h"
#include "velid-webdata/odata_query/parse_error.h"
#include "velid-webdata/typing/typing.h"
#include "velid-webdata/typing/typing_error.h"

namespace velid_webdata_odata::lower {

namespace ir = velid_webdata_ir;
namespace cat = velid_webdata_catalog;
namespace oq = velid_webdata_odata_query;
namespace typing = velid_webdata_typing::typing;
namespace node = ir::plan::node;
using error::ODataError;
using ir::types::ScalarType;
using ir::value::Value;
using SK = ir::types::ScalarType::Kind;
using EK = EdmType::Kind;

namespace {

// Each rollup column owns one bit of the signed 64-bit "$rolled" mask. 62 columns use bits 0 to
// 61, so the largest mask is 2^62 - 1 and the sign bit stays clear.
constexpr std::size_t kMaxRollupColumns = 62;
// Every level costs a full copy of the input subtree with its own Aggregate and Project, so this
// bounds how far one request can multiply the plan.
constexpr std::size_t kMaxRollupLevels = 32;

// For requests that are wrong as written. A construct that is understood but has no lowering is
// answered with not_implemented instead.
ODataError apply_error(std::string message) {
  return ODataError::invalid_query(std::move(message)).with_target("$apply");
}

std::string tick(std::string_view s) { return "`" + std::string(s) + "`"; }

// The Edm type a value of this IR type is published as.
EdmType edm_of(const ScalarType& t) {
  switch (t.kind) {
    case SK::Boolean: return EdmType::of(EK::Boolean);
    // Published through the decimal codec over its stored form, since Edm.Int64 cannot hold 128
    // bits.
    case SK::UInt128: return EdmType::encoded(cat::codec::Codec::decimal(cat::codec::Stored::UInt128));
    case SK::Decimal: return EdmType::decimal(t.precision, t.scale);
    case SK::Double: return EdmType::of(EK::Double);
    case SK::String:
    case SK::Json: return EdmType::string();
    case SK::Date: return EdmType::of(EK::Date);
    case SK::TimeOfDay: return EdmType::of(EK::TimeOfDay);
    case SK::DateTimeOffset: return EdmType::of(EK::DateTimeOffset);
    case SK::Duration: return EdmType::of(EK::Duration);
    case SK::Guid: return EdmType::of(EK::Guid);
    case SK::Binary: return EdmType::of(EK::Binary);
    // Int64 lands here, as does any kind not listed above, so a new scalar kind needs its own case
    // unless Edm.Int64 describes it.
    default: return EdmType::int64();
  }
}

// The collation of a text column: its declared one (case-sensitive), else the default.
ir::collation::Collation text_collation_of(const Lowerer& l, const EntitySet& set, std::string_view name) {
  if (auto declared = l.declared_collation(set, name)) {
    return ir::collation::named(std::string_view(declared->name), ir::collation::CaseMode::Sensitive);
  }
  return l.config.collation;
}

// The joiners declared for a concatenated property: a plain name's in the
// set's own read facts, a path's ("Customer/Tag") in those of the set its
// navigations lead to; a segment that is no navigation declares none.
cat::facts::Joiners declared_joiners(const cat::service_catalog::ServiceCatalog& catalog, const EntitySet& set,
                                     std::string_view path) {
  // For "Customer/Tag" the slash is at 8: "Customer" is followed to its target set, the path
  // shrinks to "Tag", and the joiners come from that set's read facts. A name without a slash
  // skips the loop and is looked up in `set` itself.
  const EntitySet* at = &set;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/')) {
    const auto* nav = at->nav(path.substr(0, slash));
    if (nav == nullptr) return {};
    at = catalog.set(nav->target);
    if (at == nullptr) return {};
    path.remove_prefix(slash + 1);
  }
  return at->reads.joiners_of(path);
}

// One measure and the column it adds to the aggregated set.
struct Measured {
  ir::plan::Measure measure;
  // Named by the alias, as the measure is, so later steps can address the result like any
  // property.
  Property column;
};

// The plan function a method number maps to, and whether repeated values count once.
struct MethodRule {
  ir::plan::AggFunc::Kind func;
  bool distinct;
};

// The value an aggregation reads, typed: its IR scalar and Edm type.
struct Valued {
  // Belongs to the plan, not to the scratch arena: typed_value fills it in after adopting the
  // settled expression.
  ExprId expr;
  ScalarType scalar;
  // The property's own published type when the expression is a bare property, otherwise the one
  // derived from `scalar`.
  EdmType edm;
  // Set only for a bare property, because declared collations and joiners are looked up by name.
  // The name can be a whole path such as "Customer/Tag", as navigation columns are named by their
  // path text.
  std::optional<std::string> field;  // a one-segment field of the typed set
};

// Lowers one aggregate or groupby step. `lower` has to run first: it fills the four public
// vectors, which `rollup_levels` and the caller then read. An instance serves a single step, since
// the vectors are not cleared, and it keeps references to the set, the scratch and the text, which
// must outlive it.
class Aggregator {
 public:
  Aggregator(Lowerer& l, const EntitySet& set, Scratch& s, std::string_view text)
      : l_(l), set_(set), s_(s), text_(text) {}

  Result<node::Aggregate> lower(PlanId input, const std::vector<oq::apply::GroupProp>& props,
                                const std::vector<oq::apply::Rollup>& rollups,
                                const std::vector<oq::apply::Aggregation>& items, EntitySet& out);
  Result<PlanId> rollup_levels(PlanId input, const node::Aggregate& base,
                               const std::vector<oq::apply::Rollup>& rollups);

  // Plain group columns in request order; they are keys at every rollup level.
  std::vector<Property> grouped;
  // The columns of the rollups, flattened in request order. A column's index here is its bit in
  // "$rolled".
  std::vector<Property> rolled;
  // Parallel to `rolled`: whether the column was non-nullable before the rollup made it nullable.
  std::vector<bool> required;
  std::vector<Property> measured;

 private:
  Result<Property> group_prop(std::string_view path);
  Result<ir::plan::GroupKey> group_key(const Property& p);
  Result<void> take_column(std::string_view path, bool rollup);
  Result<Measured> measure(const oq::apply::Aggregation& a);
  Result<Valued> typed_value(const oq::apply::Aggregation& a);
  Result<ExprId> concat_element(ExprId e, const ScalarType& t, const cat::facts::Joiners& j);

  Lowerer& l_;
  const EntitySet& set_;
  Scratch& s_;
  std::string_view text_;
};

// Tries the set's own property first, then a navigation path, which resolve_path registers as a
// navigation column of the read. The property is returned by value because the widened set it is
// found in is a local that ends with the call.
Result<Property> Aggregator::group_prop(std::string_view path) {
  if (const Property* p = set_.prop(path)) return *p;
  const std::string text(path);
  // Without a slash nothing is left to resolve. A navigation property gets a 'not implemented'
  // answer with a hint, an unknown name an invalid-query answer.
  if (path.find('/') == std::string_view::npos) {
    if (set_.nav(path) != nullptr) {
      return std::unexpected(ODataError::not_implemented("$apply: grouping by the navigation property " + tick(path) +
                                                         " is not supported; group by a property of it (`" + text +
                                                         "/Name`)")
                                 .with_target("$apply"));
    }
    return std::unexpected(apply_error(tick(path) + " is not a property of " + tick(set_.name.view())));
  }
  std::vector<SharedStr> segments;
  // "Customer/Country/Name" yields three segments. On the last one `slash` is npos, so substr
  // takes the whole remainder before the loop ends.
  for (std::string_view rest = path;;) {
    const std::size_t slash = rest.find('/');
    segments.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  auto resolved = l_.resolve_path(set_, segments);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // An empty result means the path has no usable column and falls through to the refusal below.
  // Otherwise it holds the name to look up in the set widened by the navigation columns.
  if (*resolved) {
    if (auto wide = l_.widened(set_)) {
      if (const Property* p = wide->prop(**resolved)) return *p;
    }
  }
  return std::unexpected(ODataError::not_implemented("$apply: grouping by " + tick(path) +
                                                     " is not supported: only paths of single-valued navigation "
                                                     "properties ending in a property")
                             .with_target("$apply"));
}

// Adds a new field expression to the plan on each call, so the keys of different rollup levels do
// not share nodes.
Result<ir::plan::GroupKey> Aggregator::group_key(const Property& p) {
  if (p.ty.kind == EK::Binary)
    return std::unexpected(apply_error(tick(p.name.view()) + ": binary values cannot be grouped"));
  auto f = shared_field(l_.plan, p.name);
  if (!f) return std::unexpected(std::move(f.error()));
  std::optional<ir::collation::Collation> c;
  if (p.ty.kind == EK::String) {
    // A key such as "Customer/Name" is a property of the widened set, not of `set_`, so its
    // collation is looked up there when navigation columns exist.
    const auto wide = l_.widened(set_);
    c = text_collation_of(l_, wide ? *wide : set_, p.name.view());
  }
  return ir::plan::GroupKey{p.name, *f, std::move(c)};
}

// Checks one group column and files it under `grouped` or `rolled`. `lower` calls this for all
// group columns before it looks at a measure, so alias clashes can be tested against the complete
// lists.
Result<void> Aggregator::take_column(std::string_view path, bool rollup) {
  auto taken = [&](const std::vector<Property>& v) {
    return std::any_of(v.begin(), v.end(), [&](const Property& p) { return p.name.view() == path; });
  };
  // Both lists are searched, so groupby((Kind,rollup(Kind,Name))) is refused: the second Kind
  // would give the result two columns and two key parts of one name.
  if (taken(grouped) || taken(rolled))
    return std::unexpected(apply_error(tick(path) + " is grouped by more than once"));
  // Grouping by a property tells its values as filtering on it would.
  const std::string_view first = path.substr(0, path.find('/'));
  // For a path such as "Customer/Name" the name tested here is the first segment, "Customer".
  if (!set_.reads.is_filterable(first)) {
    return std::unexpected(apply_error(tick(first) + " of " + tick(set_.name.view()) +
                                       " cannot be filtered on (Capabilities.FilterRestrictions)"));
  }
  auto p = group_prop(path);
  if (!p) return std::unexpected(std::move(p.error()));
  // Called for its refusal alone: the key is dropped and built again when the Aggregate is
  // assembled. Rollup columns would otherwise not be tested for binary values until their levels
  // are built.
  if (auto k = group_key(*p); !k) return std::unexpected(std::move(k.error()));
  if (rollup) {
    // The original nullability is recorded before it is overwritten. The column becomes nullable
    // because the levels that roll it up hold null there.
    required.push_back(!p->nullable);
    p->nullable = true;
    rolled.push_back(std::move(*p));
  } else {
    grouped.push_back(std::move(*p));
  }
  return {};
}

// Settles the expression in the scratch arena in a fixed order: navigation paths become columns,
// encoded literals are decoded, types are checked, collations and enum values are resolved, and
// only then is it copied into the plan. The arena is shared by the steps of the $apply, so `root`
// is first pointed at this aggregation's expression.
Result<Valued> Aggregator::typed_value(const oq::apply::Aggregation& a) {
  s_.root = a.expression;
  auto widened = l_.nav_set(set_, s_.arena, s_.root);
  if (!widened) return std::unexpected(std::move(widened.error()));
  // Refers into `widened` when navigation columns were added, so that local has to stay alive to
  // the end of the method.
  const EntitySet& wide = *widened ? **widened : set_;
  // Comes before typing because the type of an encoded property is its stored integer, which a
  // literal still in wire text would not match.
  if (auto ok = l_.decode_encoded(wide, s_.arena, s_.root); !ok) return std::unexpected(std::move(ok.error()));
  const RowTyping rows(wide, l_.count_plans);
  typing::Typing t = typing::check(s_.arena, s_.root, rows);
  if (!t.errors.empty()) return std::unexpected(type_errors("$apply", text_, set_, t.errors));
  // The first check reports which collations and enum values are open; resolving them changes the
  // arena, so the types are computed again from the new expressions.
  if (!t.collation_rules.empty() || !t.enum_values.empty()) {
    if (auto ok = typing::resolve(s_.arena, t, l_.config.collation); !ok) {
      return std::unexpected(error::from_build_error(ok.error()));
    }
    t = typing::check(s_.arena, s_.root, rows);
    if (!t.errors.empty()) return std::unexpected(type_errors("$apply", text_, set_, t.errors));
  }
  const std::optional<ir::types::Type>& ty = t.types.get(s_.root);
  if (!ty || ty->kind != ir::types::Type::Kind::Scalar) {
    return std::unexpected(apply_error(tick(a.alias) + ": only primitive values can be aggregated"));
  }
  // The expression id is a placeholder until the expression is adopted below.
  Valued v{ExprId{0}, ty->scalar, edm_of(ty->scalar), std::nullopt};
  // A bare property keeps its published type: an encoded one keeps its codec, where edm_of would
  // see nothing but the stored scalar. Fields of a lambda variable do not qualify, since their
  // name is not one of this row.
  if (const auto* f = s_.arena.get(s_.root).get<ir::expr::Field>(); f != nullptr && !f->var && f->path.size() == 1) {
    if (const Property* p = wide.prop(f->path.front().view())) {
      v.edm = p->ty;
      v.field = p->name.str();
    }
  }
  // An aggregate tells about a property's values much as a filter does, so the same restrictions
  // apply, with no name exempt.
  if (auto ok = l_.check_filterable(s_.arena, set_, s_.root, {}); !ok) return std::unexpected(std::move(ok.error()));
  auto adopted = l_.adopt(s_);
  if (!adopted) return std::unexpected(std::move(adopted.error()));
  v.expr = *adopted;
  return v;
}

// Wraps a value as prefix, text, suffix: with `second` "[" and `third` "]" the number 7 becomes
// "[7]". The separator, `first`, is the caller's concern. Each step runs only if the one before
// succeeded, so the first failure is what comes back.
Result<ExprId> Aggregator::concat_element(ExprId e, const ScalarType& t, const cat::facts::Joiners& j) {
  auto built = [&](ir::expr::Expr x) -> Result<ExprId> {
    auto id = l_.plan.expr(std::move(x));
    if (!id) return std::unexpected(error::from_build_error(id.error()));
    return *id;
  };
  Result<ExprId> out = e;
  // Concat works on text, so other scalars are cast before anything is attached.
  if (t.kind != SK::String) out = built(ir::expr::Cast{ir::types::Type::of(SK::String), std::nullopt, e});
  if (out && j.second && !j.second->empty()) {
    auto prefix = lit(l_.plan, Value::string(*j.second));
    if (!prefix) return prefix;
    out = built(ir::expr::Call{ir::expr::Func::Concat, std::nullopt, {*prefix, *out}});
  }
  if (out && j.third && !j.third->empty()) {
    auto suffix = lit(l_.plan, Value::string(*j.third));
    if (!suffix) return suffix;
    out = built(ir::expr::Call{ir::expr::Func::Concat, std::nullopt, {*out, *suffix}});
  }
  return out;
}

// The method's function and distinct flag, or the refusal of the value's type.
Result<MethodRule> method_rule(const oq::apply::Aggregation& a, const Valued& v) {
  using F = ir::plan::AggFunc::Kind;
  const std::string alias = tick(a.alias);
  const std::string edm(v.edm.name());
  const bool uncomparable = v.scalar.kind == SK::Binary || v.scalar.kind == SK::Json;
  // An encoded value's text is its codec's, not the stored integer's: only
  // the methods that give back one of the values (or their sum) apply.
  if (v.edm.kind == EK::Encoded) {
    const bool global = v.edm.codec.form.kind == cat::codec::Form::Kind::GlobalId;
    // Leaves min, max and first, and sum unless the form is GlobalId. Average, distinct count and
    // both concatenations are refused.
    const bool ok = a.method == 1 || a.method == 2 || a.method == 5 || (a.method == 0 && !global);
    if (!ok) {
      return std::unexpected(apply_error(alias + ": the property is encoded as " + v.edm.codec.alias() +
                                         " on the wire; this aggregation does not apply to it"));
    }
  }
  const bool numeric = v.scalar.kind == SK::Int64 || v.scalar.kind == SK::Decimal || v.scalar.kind == SK::Double;
  // The cases read as 0 sum, 1 min, 2 max, 3 average, 4 distinct count, 5 first, 6 concatenation
  // and 7 distinct concatenation; the default is a plain count. result_of switches on the same
  // numbers, so the two have to change together.
  switch (a.method) {
    case 0:
    case 3:
      // A 128-bit integer can be summed but not averaged, which is why it is let through for
      // method 0 and left out of `numeric`.
      if (!numeric && !(a.method == 0 && v.scalar.kind == SK::UInt128)) {
        return std::unexpected(apply_error(alias + ": sum and average need a numeric value, not " + edm));
      }
      return MethodRule{a.method == 0 ? F::Sum : F::Avg, false};
    case 1:
    case 2:
      if (uncomparable)
        return std::unexpected(apply_error(alias + ": " + edm + " values cannot be compared by min or max"));
      return MethodRule{a.method == 1 ? F::Min : F::Max, false};
    case 4:
      if (uncomparable) return std::unexpected(apply_error(alias + ": " + edm + " values cannot be counted distinct"));
      return MethodRule{F::Count, true};
    case 5:
      if (uncomparable) return std::unexpected(apply_error(alias + ": " + edm + " values cannot be ordered by first"));
      // First is answered by the smallest value, so the result does not depend on the order in
      // which rows arrive.
      return MethodRule{F::Min, false};
    case 6:
    case 7:
      if (uncomparable) return std::unexpected(apply_error(alias + ": " + edm + " values cannot be concatenated"));
      return MethodRule{F::Concat, a.method == 7};
    default: return MethodRule{F::Count, false};
  }
}

// The Edm type and nullability of a measure's column.
std::pair<EdmType, bool> result_of(const oq::apply::Aggregation& a, const Valued& v) {
  // Counts are never null, as no rows count as 0. The other methods may have no value to work on,
  // so their columns are nullable.
  switch (a.method) {
    case 0:
      // Tested before the scalar, which for an encoded value is just the stored integer: an Int64
      // test placed first would drop the codec from the sum.
      if (v.edm.kind == EK::Encoded) return {v.edm, true};
      if (v.scalar.kind == SK::Double) return {EdmType::of(EK::Double), true};
      if (v.scalar.kind == SK::Int64) return {EdmType::int64(), true};
      return {v.edm, true};
    case 3:
      if (v.scalar.kind == SK::Double) return {EdmType::of(EK::Double), true};
      // The average of the integers 1 and 2 is 1.5, so Int64 would not do. Precision and scale
      // stay open because the input does not fix them.
      return {EdmType::decimal(std::nullopt, std::nullopt), true};
    case 4:
    case 8: return {EdmType::int64(), false};
    case 6:
    case 7: return {EdmType::string(), true};
    default: return {v.edm, true};
  }
}

// Builds the measure and the column describing it together, so that name, type and nullability
// agree. Typing comes first: the rule, the collation and the joiners all depend on what
// typed_value finds.
Result<Measured> Aggregator::measure(const oq::apply::Aggregation& a) {
  ir::plan::Measure m;
  m.name = SharedStr(a.alias);
  // A bare $count has no argument and so counts rows, null values or not.
  if (!a.has_expression) {
    m.func = ir::plan::AggFunc{ir::plan::AggFunc::Kind::Count, {}};
    Property column = Property::required(m.name, EdmType::int64());
    return Measured{std::move(m), std::move(column)};
  }
  auto v = typed_value(a);
  if (!v) return std::unexpected(std::move(v.error()));
  auto rule = method_rule(a, *v);
  if (!rule) return std::unexpected(std::move(rule.error()));
  m.func.kind = rule->func;
  m.distinct = rule->distinct;
  m.arg = v->expr;
  const bool text_method =
      a.method == 1 || a.method == 2 || a.method == 4 || a.method == 5 || a.method == 6 || a.method == 7;
  if (v->scalar.kind == SK::String && text_method) {
    // Asked for after typed_value, which may have just added the navigation column in question. A
    // computed text has no declared collation and takes the service default.
    const auto wide = l_.widened(set_);
    m.collation = v->field ? text_collation_of(l_, wide ? *wide : set_, *v->field) : l_.config.collation;
  }
  if (rule->func == ir::plan::AggFunc::Kind::Concat) {
    const cat::facts::Joiners j = v->field ? declared_joiners(l_.catalog, set_, *v->field) : cat::facts::Joiners{};
    m.func.separator = SharedStr(j.first.value_or(", "));
    ir::plan::VarMap vars;
    // The sort key gets its own copy of the value, taken before the joiners are attached, so
    // argument and order share no expression nodes.
    auto copy = ir::plan::copy_expr(l_.plan, nullptr, v->expr, vars);
    if (!copy) return std::unexpected(error::from_plan_build_error(copy.error()));
    auto element = concat_element(v->expr, v->scalar, j);
    if (!element) return std::unexpected(std::move(element.error()));
    ExprId order = *copy;
    std::optional<ir::collation::Collation> order_collation;
    // Distinct elements are told apart by their finished text, so that text is also the sort key.
    // The numbers 2 and 10 then sort as "10", "2", while the plain concatenation sorts by value
    // and gives 2, 10.
    if (m.distinct) {
      auto decorated = concat_element(*copy, v->scalar, j);
      if (!decorated) return std::unexpected(std::move(decorated.error()));
      order = *decorated;
      // A value that was not text has no collation yet, but its cast form is compared as text, so
      // code point order is set.
      if (!m.collation) m.collation = ir::collation::Collation::codepoint();
      order_collation = m.collation;
    } else if (v->scalar.kind == SK::String) {
      order_collation = m.collation;
    }
    m.arg = *element;
    // The explicit order ties the joined text to the values instead of to the order the rows
    // happen to come in.
    m.order.push_back({order, ir::plan::Direction::Asc, ir::plan::NullsOrder::First, order_collation});
  }
  auto [edm, nullable] = result_of(a, *v);
  Property column = nullable ? Property::make(m.name, edm) : Property::required(m.name, edm);
  return Measured{std::move(m), std::move(column)};
}

// Collects the group columns, then the measures, and writes into `out` the set that describes the
// resulting rows. The returned node has only the plain group columns as keys. With rollups it is
// not added to the plan; rollup_levels takes its measures as the template for each level.
Result<node::Aggregate> Aggregator::lower(PlanId input, const std::vector<oq::apply::GroupProp>& props,
                                          const std::vector<oq::apply::Rollup>& rollups,
                                          const std::vector<oq::apply::Aggregation>& items, EntitySet& out) {
  node::Aggregate agg{input, {}, {}};
  for (const oq::apply::GroupProp& g : props) {
    if (auto ok = take_column(g.path, false); !ok) return std::unexpected(std::move(ok.error()));
  }
  for (const oq::apply::Rollup& r : rollups) {
    for (const oq::apply::GroupProp& g : r.props) {
      if (auto ok = take_column(g.path, true); !ok) return std::unexpected(std::move(ok.error()));
    }
  }
  for (const Property& p : grouped) {
    auto k = group_key(p);
    if (!k) return std::unexpected(std::move(k.error()));
    agg.keys.push_back(std::move(*k));
  }
  for (const oq::apply::Aggregation& a : items) {
    auto named = [&](const std::vector<Property>& v) {
      return std::any_of(v.begin(), v.end(), [&](const Property& p) { return p.name.view() == a.alias; });
    };
    // Measures already accepted are searched as well, so two aggregations cannot share an alias.
    if (named(grouped) || named(rolled) || named(measured)) {
      return std::unexpected(apply_error("the alias " + tick(a.alias) + " is already a grouped property or alias"));
    }
    auto m = measure(a);
    if (!m) return std::unexpected(std::move(m.error()));
    agg.measures.push_back(std::move(m->measure));
    measured.push_back(std::move(m->column));
  }
  out = EntitySet::make(set_.name, set_.backend);
  // The column order is grouped, rolled, measured, then "$rolled". The Project of each rollup
  // level lists its items in the same order.
  for (const auto* list : {&grouped, &rolled, &measured}) {
    for (const Property& p : *list) out.properties.push_back(p);
  }
  const bool rolls = !rolled.empty();
  if (rolls) out.properties.push_back(Property::required(SharedStr("$rolled"), EdmType::int64()));
  // The group columns identify a row. A plain aggregate has none, which leaves the key empty for
  // its single row.
  for (const Property& p : grouped) out.key.push_back(p.name.str());
  // "$rolled" is part of the key because the columns alone can be ambiguous: a group whose Region
  // is really null and the subtotal over all regions both show null there and differ only in the
  // mask.
  if (rolls) {
    for (const Property& p : rolled) out.key.push_back(p.name.str());
    out.key.emplace_back("$rolled");
  }
  // Grouped columns reached through a navigation are known to the widened set, so their declared
  // collations are read from it and carried over under the same names.
  const auto wide = l_.widened(set_);
  const EntitySet& from = wide ? *wide : set_;
  for (const auto* list : {&grouped, rolls ? &rolled : &measured}) {
    for (const Property& p : *list) {
      if (const auto* c = from.collations.of(p.name.view())) out.collations.entries.emplace_back(p.name.str(), *c);
    }
  }
  return agg;
}

// The scalar a rollup column is cast to: its stored IR type.
ir::types::Type cast_type(const Property& p) { return type_of(p.ty); }

// Turns the rollups into a Union with one branch per level. Each branch aggregates its own copy of
// the input by the columns the level keeps, then projects to a common list of columns in which the
// dropped ones are null.
Result<PlanId> Aggregator::rollup_levels(PlanId input, const node::Aggregate& base,
                                         const std::vector<oq::apply::Rollup>& rollups) {
  if (rolled.size() > kMaxRollupColumns) return std::unexpected(apply_error("rollup names too many properties"));
  // A level holds, per rollup, how many leading columns it keeps. Starting from one empty level
  // lets each rollup multiply the list: rollups giving 3 and 2 choices make 6 levels.
  std::vector<std::vector<std::size_t>> levels{{}};
  for (const oq::apply::Rollup& r : rollups) {
    std::vector<std::vector<std::size_t>> next;
    const std::size_t lowest = r.all ? 0 : 1;
    for (const auto& level : levels) {
      // Counts down from the most detailed level. Two properties give keep 2, 1, 0 when `all` is
      // set and 2, 1 when it is not. The test reads `keep` before the decrement, so the body never
      // sees a wrapped value.
      for (std::size_t keep = r.props.size() + 1; keep-- > lowest;) {
        next.push_back(level);
        next.back().push_back(keep);
      }
    }
    levels = std::move(next);
    // Tested after each rollup, so a long list of them stops early instead of multiplying to the
    // end.
    if (levels.size() > kMaxRollupLevels) {
      return std::unexpected(
          ODataError::make(400, "QueryTooExpensive",
                           "$apply: the rollups produce more than " + std::to_string(kMaxRollupLevels) + " levels")
              .with_target("$apply"));
    }
  }
  // Pending navigation columns are settled before the loop, because a copy of the input taken
  // earlier would not pick up what is settled later.
  if (auto joined = l_.finish_navs(); !joined) return std::unexpected(std::move(joined.error()));
  std::vector<PlanId> projections;
  for (const auto& level : levels) {
    auto copy = ir::plan::copy_subtree(l_.plan, input);
    if (!copy) return std::unexpected(error::from_plan_build_error(copy.error()));
    node::Aggregate agg{*copy, {}, {}};
    for (const Property& p : grouped) {
      auto k = group_key(p);
      if (!k) return std::unexpected(std::move(k.error()));
      agg.keys.push_back(std::move(*k));
    }
    std::vector<bool> kept;
    // Flattens the level in the order take_column filled `rolled`, so the indexes match. Rollups
    // (A,B) and (C) at level [1,1] give true, false, true: A and C are kept, B is rolled up.
    for (std::size_t r = 0; r < rollups.size(); ++r) {
      for (std::size_t i = 0; i < rollups[r].props.size(); ++i) kept.push_back(i < level[r]);
    }
    for (std::size_t i = 0; i < rolled.size(); ++i) {
      if (!kept[i]) continue;
      auto k = group_key(rolled[i]);
      if (!k) return std::unexpected(std::move(k.error()));
      agg.keys.push_back(std::move(*k));
    }
    for (const ir::plan::Measure& m : base.measures) {
      // Copying the struct copies expression ids, not expressions, so the argument and the sort
      // keys are replaced by copies of their own for this level.
      ir::plan::Measure c = m;
      ir::plan::VarMap vars;
      if (m.arg) {
        auto a = ir::plan::copy_expr(l_.plan, nullptr, *m.arg, vars);
        if (!a) return std::unexpected(error::from_plan_build_error(a.error()));
        c.arg = *a;
      }
      for (ir::plan::SortKey& k : c.order) {
        auto e = ir::plan::copy_expr(l_.plan, nullptr, k.expr, vars);
        if (!e) return std::unexpected(error::from_plan_build_error(e.error()));
        k.expr = *e;
      }
      agg.measures.push_back(std::move(c));
    }
    auto aggregated = l_.add(std::move(agg));
    if (!aggregated) return aggregated;
    std::vector<ir::plan::NamedExpr> items;
    for (const Property& p : grouped) {
      auto f = shared_field(l_.plan, p.name);
      if (!f) return std::unexpected(std::move(f.error()));
      items.push_back({p.name, *f});
    }
    // A set bit marks a column this level rolled up. For columns A and B, the detail level has
    // mask 0, the level keeping A has 2, and the grand total has 3.
    std::int64_t mask = 0;
    for (std::size_t i = 0; i < rolled.size(); ++i) {
      Result<ExprId> value = kept[i] ? shared_field(l_.plan, rolled[i].name) : lit(l_.plan, Value::null());
      if (!value) return std::unexpected(std::move(value.error()));
      if (!kept[i]) mask |= std::int64_t{1} << i;
      if (kept[i] && required[i]) {
        // A required column typed as nullable: its value when not null, else none.
        auto g = shared_field(l_.plan, rolled[i].name);
        if (!g) return std::unexpected(std::move(g.error()));
        auto present = l_.plan.expr(ir::expr::IsNull{*g});
        if (present) present = l_.plan.expr(ir::expr::Not{*present});
        if (!present) return std::unexpected(error::from_build_error(present.error()));
        // With no else branch the Case can be null, which gives the column the same nullability
        // here as in the levels that roll it up.
        auto c = l_.plan.expr(ir::expr::Case{{{*present, *value}}});
        if (!c) return std::unexpected(error::from_build_error(c.error()));
        value = *c;
      }
      // A null literal carries no type of its own. The cast gives the column one scalar type
      // across the branches of the Union.
      auto cast = l_.plan.expr(ir::expr::Cast{cast_type(rolled[i]), std::nullopt, *value});
      if (!cast) return std::unexpected(error::from_build_error(cast.error()));
      items.push_back({rolled[i].name, *cast});
    }
    for (const Property& p : measured) {
      auto f = shared_field(l_.plan, p.name);
      if (!f) return std::unexpected(std::move(f.error()));
      items.push_back({p.name, *f});
    }
    auto m = lit(l_.plan, Value::int64(mask));
    if (!m) return std::unexpected(std::move(m.error()));
    items.push_back({SharedStr("$rolled"), *m});
    auto projected = l_.add(node::Project{*aggregated, std::move(items)});
    if (!projected) return projected;
    projections.push_back(*projected);
  }
  return l_.add(node::Union{std::move(projections)});
}

// The count a top or skip takes: ASCII digits, within 64 bits.
Result<std::uint64_t> count_argument(std::string_view name, std::string_view raw) {
  auto refused = [&] {
    return apply_error("$apply: " + tick(name) + " takes a non-negative integer, not " + tick(raw));
  };
  // The argument is a slice of the raw $apply text, so it may still be percent-encoded: "%35" is
  // 5.
  auto decoded = percent::decode(raw);
  if (!decoded || decoded->empty()) return std::unexpected(refused());
  // Refuses signs, spaces and decimal points before the conversion, so "+5" and "-1" get the same
  // answer as "abc".
  for (const char c : *decoded) {
    if (c < '0' || c > '9') return std::unexpected(refused());
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(decoded->data(), decoded->data() + decoded->size(), n);
  // With digits guaranteed, this catches overflow: 18446744073709551615 passes and one more is
  // refused.
  if (ec != std::errc{} || end != decoded->data() + decoded->size()) return std::unexpected(refused());
  return n;
}

std::string_view slice(std::string_view text, oq::apply::TextSpan s) {
  // A span that does not fit the text yields an empty view, which count_argument refuses as a
  // missing number.
  if (s.start > s.end || s.end > text.size()) return {};
  return text.substr(s.start, s.end - s.start);
}

}  // namespace

// Walks the steps once, carrying `at`, the node built so far, and `current`, the set describing
// its rows. `set` stays the read's own set throughout, because its filter restrictions and
// hierarchies still apply after `current` has been replaced by an aggregated one. What the read
// needs for its ordering and paging is left in the members at the end.
Result<std::pair<PlanId, EntitySet>> Lowerer::apply(const EntitySet& set, PlanId input, std::string_view text) {
  // One arena holds the parsed expressions of all steps; each step points `root` at its own. It
  // shares the plan's depth limit, as settled expressions are copied there.
  Scratch s{ir::arena::ExprArena::with_max_depth(plan.max_depth()), ExprId{0}};
  auto steps = oq::parse_apply_into(s.arena, text, options(config, aliases, text));
  if (!steps) return std::unexpected(parse_error("$apply", steps.error()));
  PlanId at = input;
  EntitySet current = set;
  ApplyOrder order;
  bool aggregated = false;
  bool walked = false;
  bool ranked = false;
  // Puts a Sort on top of `at` for the order in force, using the columns of `current` at the time
  // of the call. No keys means no node.
  auto sorted = [&](const ApplyOrder& by) -> Result<void> {
    auto keys = apply_order_keys(current, by);
    if (!keys) return std::unexpected(std::move(keys.error()));
    if (keys->empty()) return {};
    auto n = add(node::Sort{at, std::move(*keys)});
    if (!n) return std::unexpected(std::move(n.error()));
    at = *n;
    return {};
  };
  for (const oq::apply::ApplyStep& step : *steps) {
    if (const auto* f = std::get_if<oq::apply::Filter>(&step)) {
      if (auto refused = set.reads.check(set.name.view(), cat::refusal::QueryOption::Filter)) {
        return std::unexpected(error::from_refusal(cat::refusal::Refusal{std::move(*refused)}));
      }
      s.root = f->predicate;
      // Typed against `current`, so a filter after a groupby can use the aliases the groupby
      // introduced.
      if (auto ok = type_predicate(current, s, text, "$apply"); !ok) return std::unexpected(std::move(ok.error()));
      // The read's filter restrictions hold for its rows however they are filtered.
      if (auto ok = check_filterable(s.arena, set, s.root, {}); !ok) return std::unexpected(std::move(ok.error()));
      auto p = adopt(s);
      if (!p) return std::unexpected(std::move(p.error()));
      auto n = add(node::Filter{at, *p});
      if (!n) return std::unexpected(std::move(n.error()));
      at = *n;
    } else if (const auto* o = std::get_if<oq::apply::OrderBy>(&step)) {
      std::string by(slice(text, o->argument));
      auto keys = sort_keys(current, by);
      // The text is kept so that later steps and the read's paging can rebuild the sort keys. It
      // is moved only after sort_keys has read it.
      order = std::move(by);
      if (!keys) return std::unexpected(std::move(keys.error()));
      auto n = add(node::Sort{at, std::move(*keys)});
      if (!n) return std::unexpected(std::move(n.error()));
      at = *n;
    } else if (std::holds_alternative<oq::apply::Top>(step) || std::holds_alternative<oq::apply::Skip>(step)) {
      const auto* top = std::get_if<oq::apply::Top>(&step);
      const oq::apply::TextSpan arg = top ? top->argument : std::get<oq::apply::Skip>(step).argument;
      auto n = count_argument(top ? "top" : "skip", slice(text, arg));
      if (!n) return std::unexpected(std::move(n.error()));
      // The order is stated again right below each page, whatever steps came in between.
      // skip(10)/top(5) becomes Page(0, 5) <- Sort <- Page(10) <- Sort, so both cut the same
      // sequence.
      if (auto ok = sorted(order); !ok) return std::unexpected(std::move(ok.error()));
      auto p = top ? page(at, 0, *n) : page(at, *n, std::nullopt);
      if (!p) return std::unexpected(std::move(p.error()));
      at = *p;
    } else if (std::holds_alternative<oq::apply::Aggregate>(step) || std::holds_alternative<oq::apply::GroupBy>(step)) {
      // Named empty lists, so that the references below can bind to them when the step is a plain
      // aggregate.
      static const std::vector<oq::apply::GroupProp> kNoProps;
      static const std::vector<oq::apply::Rollup> kNoRollups;
      const auto* g = std::get_if<oq::apply::GroupBy>(&step);
      const auto& items = g ? g->aggregations : std::get<oq::apply::Aggregate>(step).aggregations;
      const auto& rollups = g ? g->rollups : kNoRollups;
      Aggregator a(*this, current, s, text);
      // Kept apart from `current`, which the aggregator refers to until its last use below.
      EntitySet out;
      auto agg = a.lower(at, g ? g->props : kNoProps, rollups, items, out);
      if (!agg) return std::unexpected(std::move(agg.error()));
      // Without rollups the aggregate itself becomes the node. With them it only lends its
      // measures, and the levels are built from `at`.
      auto n = rollups.empty() ? add(std::move(*agg)) : a.rollup_levels(at, *agg, rollups);
      if (!n) return std::unexpected(std::move(n.error()));
      // Rollup names of an earlier aggregation do not describe these rows.
      apply_keys.reset();
      if (!rollups.empty()) {
        apply_keys.emplace();
        for (const Property& p : a.rolled) apply_keys->push_back(p.name);
      }
      at = *n;
      current = std::move(out);
      // An earlier orderby may name columns that no longer exist, so the new rows start from their
      // set's default order.
      order = std::monostate{};
      aggregated = true;
    } else {
      if (aggregated) {
        return std::unexpected(
            ODataError::not_implemented("$apply: a hierarchy transformation after an aggregation is not supported")
                .with_target("$apply"));
      }
      // Before any aggregation the current set is still the read's: the walk
      // is given that one, which outlives this call, since the navigation
      // scope a traversal leaves behind refers to it.
      const auto* h = std::get_if<oq::apply::Hierarchy>(&step);
      auto n = h ? hierarchy(*h, at, set, s, text) : traverse(std::get<oq::apply::Traverse>(step), at, set, text);
      if (!n) return std::unexpected(std::move(n.error()));
      at = *n;
      walked = true;
      ranked = ranked || h == nullptr;
      // Ancestors and descendants drop an earlier order, while a traversal makes its rank the
      // order that later pages follow.
      order = h ? ApplyOrder{} : ApplyOrder{RankOrder{}};
    }
  }
  apply_order = std::move(order);
  // A groupby after the walk turns the rows into groups, so they no longer count as entities of
  // the set.
  hierarchy_rows = walked && !aggregated;
  traversed = traversed || ranked;
  return std::pair{at, std::move(current)};
}

}  // namespace velid_webdata_odata::lower
