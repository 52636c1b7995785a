// The reads of an entity set: the collection read, the count read and the
// single-entity read, with the steps every read shares (scan, pre-filter,
// predicates and their typing, paging, counting).
#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/odata/lower.h"
#include "velid-webdata/odata/percent.h"
#include "velid-webdata/odata_query/query.h"
#include "velid-webdata/rewrite/policy.h"
#include "velid-webdata/typing/typing.h"
#include "velid-webdata/typing/typing_error.h"

namespace velid_webdata_odata::lower {

namespace ir = velid_webdata_ir;
namespace cat = velid_webdata_catalog;
namespace oq = velid_webdata_odata_query;
namespace typing = velid_webdata_typing::typing;
namespace node = ir::plan::node;
using error::ODataError;
using ir::value::Value;

namespace {

// Offsets and limits are unsigned 64-bit numbers, while plan literals are Int64. Larger values
// become 2^63-1 and do not wrap to negative ones: 32 stays 32, and 2^64-1 becomes
// 9223372036854775807.
Value clamped(std::uint64_t n) {
  return Value::int64(static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max())));
}

// The expression tree under `at` of `scratch`, rebuilt in `plan` children first.
Result<ExprId> copy_tree(ir::plan::Plan& plan, const ir::arena::ExprArena& scratch,
                         const std::vector<ir::id::VarId>& vars, ExprId at) {
  ir::expr::Expr e = scratch.get(at);
  // Variables are numbered separately in the scratch arena and in the plan. `vars` is indexed by
  // the scratch number, and both the lambda that binds a variable and the fields that use it must
  // be renumbered alike, or a field would refer to another variable.
  if (auto* l = e.get<ir::expr::Lambda>(); l != nullptr && l->binding) l->binding->var = vars.at(l->binding->var.value);
  if (auto* f = e.get<ir::expr::Field>(); f != nullptr && f->var) f->var = vars.at(f->var->value);
  std::vector<ExprId> kids = e.children();
  // The children go first because the parent is rebuilt with their new ids; ids of the scratch
  // arena mean nothing in the plan.
  for (ExprId& k : kids) {
    auto copied = copy_tree(plan, scratch, vars, k);
    if (!copied) return copied;
    k = *copied;
  }
  auto rebuilt = e.with_children(kids);
  if (!rebuilt) return std::unexpected(ODataError::bug("a parsed expression whose children cannot be replaced"));
  // The origin is carried over, so that a later error can still point to the place in the query
  // text.
  auto added = plan.expr_at(std::move(*rebuilt), scratch.origin(at));
  if (!added) return std::unexpected(error::from_build_error(added.error()));
  return *added;
}

// Bytes from 0x80 up are accepted, so names with UTF-8 letters count as plain names. The parameter
// is unsigned because isalpha is undefined for negative values.
bool name_start(unsigned char c) { return std::isalpha(c) != 0 || c == '_' || c >= 0x80; }
bool name_char(unsigned char c) { return std::isalnum(c) != 0 || c == '_' || c >= 0x80; }

// The called name of an unsupported construct, when it is a plain name the
// set knows under no title: "frob(Name)" gives "frob".
std::optional<std::string> unknown_call(const EntitySet& set, std::string_view text, const oq::ParseError& e) {
  // The error's range counts bytes of the still encoded text, so the piece is cut out first and
  // decoded afterwards. An impossible range gives no name.
  if (e.start > e.end || e.end > text.size()) return std::nullopt;
  auto decoded = percent::decode(text.substr(e.start, e.end - e.start));
  if (!decoded) return std::nullopt;
  const std::size_t paren = decoded->find('(');
  // A parenthesis in first place means there is no name before it. Leaving here also keeps front()
  // below from reading an empty string.
  if (paren == std::string::npos || paren == 0) return std::nullopt;
  std::string name = decoded->substr(0, paren);
  if (!name_start(static_cast<unsigned char>(name.front()))) return std::nullopt;
  for (const char c : name) {
    // A dotted name such as "A.b" ends here, and the caller then reports the ordinary parse error.
    if (!name_char(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // For a property or navigation property that the set does have, "is not a function, property or
  // navigation property" would be untrue.
  if (set.prop(name) != nullptr || set.nav(name) != nullptr) return std::nullopt;
  return name;
}

// How deeply any/all nest under `root`.
std::uint32_t lambda_depth(const ir::arena::ExprArena& arena, ExprId root) {
  // Walks with an explicit stack and carries the depth along each branch, so siblings do not add
  // up: an `all` inside an `any` gives 2, two `any` side by side give 1. Lambdas of kind Count are
  // not counted.
  std::uint32_t deepest = 0;
  std::vector<std::pair<ExprId, std::uint32_t>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [at, depth] = stack.back();
    stack.pop_back();
    const ir::expr::Expr& e = arena.get(at);
    if (const auto* l = e.get<ir::expr::Lambda>(); l != nullptr && l->kind != ir::expr::LambdaKind::Count) ++depth;
    deepest = std::max(deepest, depth);
    for (const ExprId k : e.children()) stack.emplace_back(k, depth);
  }
  return deepest;
}

// The newest row of each partition: a row number over each partition,
// greatest order value first (nulls last), and the rows numbered 1.
Result<PlanId> newest_rows(Lowerer& l, const EntitySet& set, const query::Query::Newest& newest, PlanId at) {
  auto missing = [&](const std::string& name) {
    return ODataError::bug("the newest-row selection names `" + name + "`, which `" + set.name.str() + "` lacks");
  };
  // Adds a window that numbers the rows and a filter that keeps number 1. With equal order values
  // exactly one row of a partition is kept, but this order does not settle which one.
  node::Window w{at, {}, {}, {}};
  for (const std::string& name : newest.partitions) {
    const Property* p = set.prop(name);
    if (p == nullptr) return std::unexpected(missing(name));
    auto f = shared_field(l.plan, p->name);
    if (!f) return std::unexpected(std::move(f.error()));
    // Text is partitioned under the property's collation, so values which that collation holds
    // equal share one partition and yield one row.
    w.partition.push_back({*f, set.text_collation(name, l.config.collation)});
  }
  const Property* order = set.prop(newest.order);
  if (order == nullptr) return std::unexpected(missing(newest.order));
  auto o = shared_field(l.plan, order->name);
  if (!o) return std::unexpected(std::move(o.error()));
  // With nulls last, a row without an order value is chosen only if its partition has no row with
  // one.
  w.order.push_back({*o, ir::plan::Direction::Desc, ir::plan::NullsOrder::Last, std::nullopt});
  // The number becomes an extra column of the rows. Lowerer::collection projects it away again
  // whenever q.newest is set.
  const SharedStr number("$newest");
  w.functions.push_back({number, ir::plan::WindowFunc{}, std::nullopt});
  auto window = l.add(std::move(w));
  if (!window) return window;
  auto n = shared_field(l.plan, number);
  if (!n) return std::unexpected(std::move(n.error()));
  auto one = lit(l.plan, Value::int64(1));
  if (!one) return std::unexpected(std::move(one.error()));
  auto eq = l.plan.expr(ir::expr::Compare{ir::expr::CompareOp::Eq, std::nullopt, *n, *one});
  if (!eq) return std::unexpected(error::from_build_error(eq.error()));
  return l.add(node::Filter{*window, *eq});
}

}  // namespace

namespace collection {

// Checks a value from a cursor against the column it is to be compared with. Kinds must match
// exactly, without conversion: an Int64 value does not fit a Double column. Null fits only a
// nullable column, and kinds not listed never fit.
bool fits(const Value& v, const ir::types::ScalarType& ty, bool nullable) {
  using VK = Value::Kind;
  using TK = ir::types::ScalarType::Kind;
  switch (v.kind()) {
    case VK::Null: return nullable;
    case VK::Boolean: return ty.kind == TK::Boolean;
    case VK::Int64: return ty.kind == TK::Int64;
    case VK::UInt128: return ty.kind == TK::UInt128;
    case VK::Decimal: return ty.kind == TK::Decimal;
    case VK::Double: return ty.kind == TK::Double;
    case VK::String: return ty.kind == TK::String;
    case VK::Date: return ty.kind == TK::Date;
    case VK::TimeOfDay: return ty.kind == TK::TimeOfDay;
    case VK::DateTimeOffset: return ty.kind == TK::DateTimeOffset;
    case VK::Duration: return ty.kind == TK::Duration;
    case VK::Guid: return ty.kind == TK::Guid;
    default: return false;
  }
}

// One error for the different ways a token can fail to match the request, so the reply does not
// tell which one it was.
ODataError bad_token() {
  return ODataError::invalid_query("$skiptoken is not valid for this request").with_target("$skiptoken");
}

}  // namespace collection

// Moves a finished predicate into the plan. New variables are made in the order of the scratch
// ones, so that vars[v] belongs to scratch variable v, which copy_tree relies on.
Result<ExprId> Lowerer::adopt(const Scratch& s) {
  std::vector<ir::id::VarId> vars;
  for (std::uint32_t v = 0; v < s.arena.var_count(); ++v) {
    auto var = plan.new_var(s.arena.var(ir::id::VarId{v}).name);
    if (!var) return std::unexpected(error::from_build_error(var.error()));
    vars.push_back(*var);
  }
  return copy_tree(plan, s.arena, vars, s.root);
}

// A union's column P over one member: the member's property of that name,
// or a typed null when it has none. A member that holds P as required while
// the union declares it nullable reads it through a case expression, so that
// every member yields the column with the union's nullability.
Result<ExprId> Lowerer::member_column(const EntitySet& member, const Property& p) {
  auto typed_null = [&] { return null_of(p.ty); };
  const Property* m = member.prop(p.name.view());
  if (m == nullptr) return typed_null();
  auto f = shared_field(plan, m->name);
  // Covers three cases: an error, a column that is already nullable, and a union column that is
  // required too. Only a required column under a nullable one needs the case expression below.
  if (!f || m->nullable || !p.nullable) return f;
  auto g = shared_field(plan, m->name);
  if (!g) return g;
  auto missing = plan.expr(ir::expr::IsNull{*g});
  if (!missing) return std::unexpected(error::from_build_error(missing.error()));
  auto none = typed_null();
  if (!none) return none;
  auto otherwise = lit(plan, Value::boolean(true));
  if (!otherwise) return otherwise;
  // Reads "when P is null then null, when true then P". The value is always P itself; the first
  // arm is there so that the column is typed as nullable.
  auto c = plan.expr(ir::expr::Case{{{*missing, *none}, {*otherwise, *f}}});
  if (!c) return std::unexpected(error::from_build_error(c.error()));
  return *c;
}

// Builds "case when false then <zero> end". No arm is ever taken, so the result is null, and the
// zero only fixes its type: for Int32 that is an Int64 zero.
Result<ExprId> Lowerer::null_of(const EdmType& ty) {
  using K = EdmType::Kind;
  std::optional<Value> zero;
  switch (ty.kind) {
    case K::String: zero = Value::string(SharedStr("")); break;
    case K::Boolean: zero = Value::boolean(false); break;
    case K::Byte:
    case K::SByte:
    case K::Int16:
    case K::Int32:
    case K::Int64: zero = Value::int64(0); break;
    case K::Single:
    case K::Double: zero = Value::dbl(0); break;
    case K::Decimal: zero = Value::decimal(ir::decimal::Decimal::from_i64(0)); break;
    case K::Date: zero = Value::date(ir::value::Date{0}); break;
    case K::TimeOfDay: zero = Value::time_of_day(ir::value::TimeOfDay{}); break;
    case K::DateTimeOffset: zero = Value::date_time_offset(ir::value::DateTimeOffset{}); break;
    case K::Encoded:
      // An encoded property travels in its stored form, so the null must have the stored scalar
      // and not that of the text clients see.
      zero = ty.codec.stored == cat::codec::Stored::UInt128 ? Value::uint128(ir::value::U128{}) : Value::int64(0);
      break;
    // These types have no zero here and lead to the 501 below. So does any kind the switch does
    // not list, as it has no default.
    case K::Duration:
    case K::Guid:
    case K::Binary: break;
  }
  if (!zero) {
    return std::unexpected(
        ODataError::not_implemented("a union cannot carry a property of type " + std::string(ty.name())));
  }
  auto never = lit(plan, Value::boolean(false));
  if (!never) return never;
  auto value = lit(plan, std::move(*zero));
  if (!value) return value;
  auto c = plan.expr(ir::expr::Case{{{*never, *value}}});
  if (!c) return std::unexpected(error::from_build_error(c.error()));
  return *c;
}

// A plain set is one Scan. A union set reads each member with its own Scan and Project and joins
// them with a Union.
Result<PlanId> Lowerer::scan(const EntitySet& set) {
  if (!set.union_of) return add(node::Scan{set.source_ref()});
  std::vector<PlanId> inputs;
  for (const cat::entity_set::UnionMember& m : set.union_of->members) {
    const EntitySet& member = catalog.member(m);
    auto s = add(node::Scan{member.source_ref()});
    if (!s) return s;
    std::vector<ir::plan::NamedExpr> items;
    // The items follow the union's own properties, not the member's, so that all inputs have the
    // same columns in the same order.
    for (const Property& p : set.properties) {
      auto e = member_column(member, p);
      if (!e) return std::unexpected(std::move(e.error()));
      items.push_back({p.name, *e});
    }
    auto pr = add(node::Project{*s, std::move(items)});
    if (!pr) return pr;
    inputs.push_back(*pr);
  }
  return add(node::Union{std::move(inputs)});
}

Result<PlanId> Lowerer::pre_filter(const EntitySet& set, const query::Query& q, PlanId node) {
  // Only the first scan is kept, so the reads nested in an $expand do not replace the root's. For
  // a union set this is the Union node.
  if (!root_scan) root_scan = node;
  PlanId at = node;
  // The exchange empties pending_filter, so the condition is applied to this read and not a second
  // time to a later one.
  if (auto pending = std::exchange(pending_filter, std::nullopt)) {
    auto f = add(node::Filter{at, *pending});
    if (!f) return f;
    at = *f;
  }
  // These criteria belong to the operation, not to the client's query. If they do not fit the set,
  // that is reported as an internal error.
  if (q.binding_filter) {
    auto p = predicate(set, *q.binding_filter, "operation binding criteria");
    if (!p) {
      return std::unexpected(ODataError::bug("the operation binding criteria of `" + set.name.str() +
                                             "` do not apply: " + p.error().message()));
    }
    auto f = add(node::Filter{at, *p});
    if (!f) return f;
    at = *f;
  }
  return at;
}

// Parses into an arena of its own, limited to the plan's depth, so a predicate that is refused
// leaves no expressions of its text in the plan.
Result<Scratch> Lowerer::parse_predicate(const EntitySet& set, std::string_view text, std::string_view label) {
  Scratch s{ir::arena::ExprArena::with_max_depth(plan.max_depth()), ExprId{0}};
  auto root = oq::parse_filter_into(s.arena, text, options(config, aliases, text));
  if (!root) {
    // An unsupported construct may be just a misspelt function. If a plain unknown name can be
    // read from it, the error says so; otherwise the parser's own message is used.
    if (root.error().kind == oq::ParseErrorKind::Unsupported) {
      if (auto name = unknown_call(set, text, root.error())) {
        return std::unexpected(
            ODataError::invalid_query("`" + *name + "` is not a function, property or navigation property")
                .with_target(*name));
      }
    }
    return std::unexpected(parse_error(label, root.error()));
  }
  s.root = *root;
  if (lambda_depth(s.arena, s.root) > config.max_lambda_depth) {
    return std::unexpected(ODataError::make(400, "QueryTooExpensive",
                                            std::string(label) + ": `any` and `all` are nested more than " +
                                                std::to_string(config.max_lambda_depth) + " levels deep")
                               .with_target(std::string(label)));
  }
  return s;
}

// Expects a freshly parsed predicate and rewrites it in place. The order matters: navigation paths
// are turned into columns first, since the later steps look properties up in the widened set, and
// the type check comes after the rewriting.
Result<void> Lowerer::type_predicate(const EntitySet& set, Scratch& s, std::string_view text, std::string_view label) {
  if (auto ok = nav_lambdas(set, s, text, label); !ok) return ok;
  auto widened = nav_set(set, s.arena, s.root);
  if (!widened) return std::unexpected(std::move(widened.error()));
  // `wide` is the set with the navigation columns the predicate uses, or the set itself when it
  // uses none. It may refer into `widened`, which therefore has to stay alive until the end.
  const EntitySet& wide = *widened ? **widened : set;
  if (auto ok = bind_collations(wide, s.arena, s.root); !ok) return ok;
  if (auto ok = decode_encoded(wide, s.arena, s.root); !ok) return ok;
  const RowTyping rows(wide, count_plans);
  typing::Typing t = typing::check_predicate(s.arena, s.root, rows);
  if (!t.errors.empty()) return std::unexpected(type_errors(label, text, set, t.errors));
  // With no collation or enum value left open, the first check is final.
  if (t.collation_rules.empty() && t.enum_values.empty()) return {};
  if (auto ok = typing::resolve(s.arena, t, config.collation); !ok) {
    return std::unexpected(error::from_build_error(ok.error()));
  }
  // resolve() has changed expressions, so what the first check found no longer describes them and
  // the predicate is checked again.
  t = typing::check_predicate(s.arena, s.root, rows);
  if (!t.errors.empty()) return std::unexpected(type_errors(label, text, set, t.errors));
  return {};
}

// The steps run on the scratch arena, and only a predicate that passed them all is copied into the
// plan.
Result<ExprId> Lowerer::predicate(const EntitySet& set, std::string_view text, std::string_view label) {
  auto s = parse_predicate(set, text, label);
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto ok = type_predicate(set, *s, text, label); !ok) return std::unexpected(std::move(ok.error()));
  return adopt(*s);
}

Result<void> Lowerer::check_filterable(const ir::arena::ExprArena& arena, const EntitySet& set, ExprId root,
                                       const std::vector<std::string>& exempt) const {
  // Sets without restrictions skip the walk.
  if (set.reads.not_filterable.empty()) return {};
  std::vector<ExprId> stack{root};
  while (!stack.empty()) {
    const ir::expr::Expr& e = arena.get(stack.back());
    stack.pop_back();
    // Fields of a lambda variable are passed over, because they belong to the elements of another
    // collection and not to this set.
    if (const auto* f = e.get<ir::expr::Field>(); f != nullptr && !f->var && !f->path.empty()) {
      const std::string_view first = f->path.front().view();
      // Names in `exempt` may be filtered on in spite of the restriction.
      const bool exempted = std::find(exempt.begin(), exempt.end(), first) != exempt.end();
      if (!exempted && !set.reads.is_filterable(first)) {
        return std::unexpected(ODataError::invalid_query("`" + std::string(first) + "` of `" + set.name.str() +
                                                         "` cannot be filtered on (Capabilities.FilterRestrictions)")
                                   .with_target("$filter"));
      }
    }
    for (const ExprId k : e.children()) stack.push_back(k);
  }
  return {};
}

Result<PlanId> Lowerer::filter_with(const EntitySet& set, PlanId node, std::string_view text,
                                    const std::vector<std::string>& exempt) {
  auto s = parse_predicate(set, text, "$filter");
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto ok = type_predicate(set, *s, text, "$filter"); !ok) return std::unexpected(std::move(ok.error()));
  // Comes after typing, so a filter that is wrong in itself gets its type error first, and before
  // adopt, so a forbidden one is not copied into the plan.
  if (auto ok = check_filterable(s->arena, set, s->root, exempt); !ok) return std::unexpected(std::move(ok.error()));
  auto p = adopt(*s);
  if (!p) return std::unexpected(std::move(p.error()));
  return add(node::Filter{node, *p});
}

// No limit and a limit of 0 are different: without one the page runs to the end, with 0 it is
// empty but still a page, which root_count uses.
Result<PlanId> Lowerer::page(PlanId node, std::uint64_t offset, std::optional<std::uint64_t> limit) {
  auto skip = lit(plan, clamped(offset));
  if (!skip) return std::unexpected(std::move(skip.error()));
  std::optional<ExprId> take;
  if (limit) {
    auto l = lit(plan, clamped(*limit));
    if (!l) return std::unexpected(std::move(l.error()));
    take = *l;
  }
  return add(node::Page{node, ir::plan::PageWindow::offset(*skip, take)});
}

Result<PlanId> Lowerer::page_after(const EntitySet& set, PlanId node, const std::vector<SharedStr>& names,
                                   const std::vector<Value>& resume, std::optional<std::uint64_t> limit) {
  // Names and resume values are matched by position, so a different count means that the token
  // belongs to a request with another order.
  if (names.size() != resume.size()) return std::unexpected(collection::bad_token());
  std::vector<ExprId> after;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Property* p = set.prop(names[i].view());
    if (p == nullptr || !collection::fits(resume[i], scalar_of(p->ty), p->nullable)) {
      return std::unexpected(collection::bad_token());
    }
    auto v = lit(plan, resume[i]);
    if (!v) return std::unexpected(std::move(v.error()));
    after.push_back(*v);
  }
  // A keyset page must have a limit. Without one the largest value is used, which clamped() turns
  // into 2^63-1.
  auto take = lit(plan, clamped(limit.value_or(std::numeric_limits<std::uint64_t>::max())));
  if (!take) return std::unexpected(std::move(take.error()));
  return add(node::Page{node, ir::plan::PageWindow::keyset(*take, std::move(after))});
}

// There are no grouping keys, so all rows fall into one group, and its size is the column `count`.
Result<PlanId> Lowerer::count_rows(PlanId node) {
  ir::plan::Measure m;
  m.name = SharedStr("count");
  m.func = ir::plan::AggFunc{};
  return add(node::Aggregate{node, {}, {std::move(m)}});
}

Result<std::pair<PlanId, Shape>> Lowerer::collection(const EntitySet& set, const query::Query& q, std::uint16_t depth,
                                                     std::optional<Window> window, bool paged) {
  // A given window replaces $skip and $top altogether; the two sources are not combined.
  const std::uint64_t skip = window ? window->skip : q.skip.value_or(0);
  const std::optional<std::uint64_t> limit = window ? window->limit : q.top;
  auto base = scan(set);
  if (!base) return std::unexpected(std::move(base.error()));
  // Paths in this read are joined to its own rows, so it gets its own navigation scope. The
  // enclosing one must come back on every way out, which is why the error returns below call
  // restore() first.
  std::optional<NavScope> enclosing = std::exchange(nav, NavScope::make(*base, set));
  auto restore = [&] { nav = std::move(enclosing); };
  auto at = pre_filter(set, q, *base);
  if (!at) return restore(), std::unexpected(std::move(at.error()));
  // After $apply the rows are those its last transformation leaves, described by `rows`.
  std::optional<EntitySet> applied;
  if (q.apply) {
    if (!q.expand.empty()) {
      restore();
      return std::unexpected(
          ODataError::not_implemented("$expand cannot be combined with $apply").with_target("$apply"));
    }
    auto lowered = apply(set, *at, *q.apply);
    if (!lowered) return restore(), std::unexpected(std::move(lowered.error()));
    at = lowered->first;
    applied = std::move(lowered->second);
  }
  // Rows a hierarchy walk left are still the set's entities; aggregated ones are not.
  const bool apply_rows = applied.has_value() && !std::exchange(hierarchy_rows, false);
  const EntitySet& rows = applied ? *applied : set;
  // $filter runs after $apply and is checked against `rows`, so it can use the aliases of an
  // aggregation and no longer sees properties that were aggregated away.
  if (q.filter) {
    at = filter_with(rows, *at, *q.filter, q.exempt);
    if (!at) return restore(), std::unexpected(std::move(at.error()));
  }
  if (q.newest) {
    at = newest_rows(*this, set, *q.newest, *at);
    if (!at) return restore(), std::unexpected(std::move(at.error()));
  }
  // The rollup columns the rows may leave out, in the bit order of "$rolled".
  std::vector<SharedStr> rolled = std::exchange(apply_keys, std::nullopt).value_or(std::vector<SharedStr>{});
  // The count sits above the filters but below the sort and the page, so it gives the number of
  // matching rows and not the size of the page. Only the outermost read is counted here.
  if (depth == 1 && q.count.value_or(false)) {
    at = add(node::Count{*at, ir::plan::CountMode::Exact});
    if (!at) return restore(), std::unexpected(std::move(at.error()));
  }
  const bool root = depth == 1 && window.has_value();
  const bool resume = q.resume.has_value();
  // The token's text is still there but was not turned into resume values, so there is nothing to
  // continue from.
  if (q.skiptoken && !resume) {
    restore();
    return std::unexpected(ODataError::not_implemented("$skiptoken is not supported by this service yet"));
  }
  const bool wants_cursor = root && (resume || (paged && keyset_pages));
  const ApplyOrder by = std::exchange(apply_order, ApplyOrder{});
  std::vector<ir::plan::SortKey> keys;
  // A traversal's rows answer in hierarchy order even unpaged.
  if (q.orderby || std::holds_alternative<RankOrder>(by) || limit || skip != 0 || paged || resume || !rolled.empty()) {
    // An explicit $orderby takes precedence over the order $apply left behind. A read with none of
    // the reasons above stays unsorted.
    auto k = q.orderby ? sort_keys(rows, q.orderby) : apply_order_keys(rows, by);
    if (!k) return restore(), std::unexpected(std::move(k.error()));
    keys = std::move(*k);
  }
  if (!keys.empty()) {
    at = add(node::Sort{*at, keys});
    if (!at) return restore(), std::unexpected(std::move(at.error()));
  }
  std::optional<std::vector<SharedStr>> names;
  // Aggregated rows have no stable cursor: their pages continue by offset.
  if (wants_cursor && !q.apply && !rows.reads.keyset) names = plain_sort_properties(rows, keys);
  // A resumed read continues after the last sort values and not at an offset, so `skip` plays no
  // part in it. Without suitable sort properties, as with $apply, the token is refused.
  if (resume) {
    if (!names) return restore(), std::unexpected(collection::bad_token());
    at = page_after(rows, *at, *names, *q.resume, limit);
  } else if (limit || skip != 0) {
    at = page(*at, skip, limit);
  }
  if (!at) return restore(), std::unexpected(std::move(at.error()));
  // The cursor is set even when `names` is empty, so that no earlier value remains.
  if (wants_cursor) cursor = names;
  // Runs while `nav` is still the scope of this read. Its result tells whether columns were
  // joined, which decides on the projection below.
  auto joined = finish_navs();
  restore();
  if (!joined) return std::unexpected(std::move(joined.error()));
  const bool ranked = std::exchange(traversed, false);
  // Joined columns, the newest selection's row number and a traversal's
  // distance and rank are not the set's: the rows are projected back onto its
  // own properties.
  if (*joined || q.newest || (ranked && !apply_rows)) {
    std::vector<ir::plan::NamedExpr> items;
    for (const Property& p : rows.properties) {
      auto f = shared_field(plan, p.name);
      if (!f) return std::unexpected(std::move(f.error()));
      items.push_back({p.name, *f});
    }
    if (secured && !apply_rows) {
      // A projection drops whatever it does not list, so the flags that mark hidden values have to
      // be carried along by name. Aggregated rows do not have them.
      for (const SharedStr& h : velid_webdata_rewrite::policy::hideable(catalog, set.source_ref())) {
        const SharedStr flag = velid_webdata_rewrite::policy::hidden_flag(h.view());
        auto f = field(plan, flag.view());
        if (!f) return std::unexpected(std::move(f.error()));
        items.push_back({flag, *f});
      }
    }
    at = add(node::Project{*at, std::move(items)});
    if (!at) return std::unexpected(std::move(at.error()));
  }
  auto out = project_and_expand(rows, *at, q, depth, apply_rows);
  // The rollup columns go into the shape's keys, in the order in which they were collected.
  if (out) out->second.keys = std::move(rolled);
  return out;
}

// The same start as the collection read, but $orderby, $top and $skip are not looked at, since
// they do not change the number of rows.
Result<Lowered> Lowerer::root_count(const EntitySet& set, const query::Query& q) {
  auto base = scan(set);
  if (!base) return std::unexpected(std::move(base.error()));
  std::optional<NavScope> enclosing = std::exchange(nav, NavScope::make(*base, set));
  auto at = pre_filter(set, q, *base);
  std::optional<EntitySet> applied;
  if (at && q.apply) {
    auto lowered = apply(set, *at, *q.apply);
    if (lowered) {
      at = lowered->first;
      applied = std::move(lowered->second);
    } else {
      // The error is moved into `at`, so that the single check below restores the scope for all
      // the steps above it.
      at = std::unexpected(std::move(lowered.error()));
    }
  }
  if (at && q.filter) at = filter_with(applied ? *applied : set, *at, *q.filter, q.exempt);
  if (!at) {
    nav = std::move(enclosing);
    return std::unexpected(std::move(at.error()));
  }
  auto joined = finish_navs();
  nav = std::move(enclosing);
  if (!joined) return std::unexpected(std::move(joined.error()));
  auto c = add(node::Count{*at, ir::plan::CountMode::Exact});
  if (!c) return std::unexpected(std::move(c.error()));
  // The page of zero rows lies above the Count, so the plan yields the total without returning any
  // entity.
  auto p = page(*c, 0, 0);
  if (!p) return std::unexpected(std::move(p.error()));
  // The plan is moved out and an empty one left behind, so this has to be the last use of the plan
  // in the Lowerer.
  return Lowered{CountOnly{}, std::exchange(plan, ir::plan::Plan{}), root_scan, *p};
}

// Reads with an optional key condition on top of the pre-filter. No page or sort is added and no
// navigation scope opened, and `optional` is only passed on to the result.
Result<Lowered> Lowerer::root_entity(const EntitySet& set, const query::Query& q, const std::optional<std::string>& key,
                                     bool optional) {
  auto base = scan(set);
  if (!base) return std::unexpected(std::move(base.error()));
  auto at = pre_filter(set, q, *base);
  if (!at) return std::unexpected(std::move(at.error()));
  if (key) {
    auto p = key_condition(set, path::KeyRef{*key});
    if (!p) return std::unexpected(std::move(p.error()));
    at = add(node::Filter{*at, *p});
    if (!at) return std::unexpected(std::move(at.error()));
  }
  auto projected = project_and_expand(set, *at, q, 1, false);
  if (!projected) return std::unexpected(std::move(projected.error()));
  return Lowered{Entity{std::move(projected->second), optional}, std::exchange(plan, ir::plan::Plan{}), root_scan,
                 projected->first};
}

}  // namespace velid_webdata_odata::lower
