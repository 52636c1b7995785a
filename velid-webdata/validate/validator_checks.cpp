// The checks the node rules share: typing one expression against a row, output
// columns, keys, collations, page bounds, constant cells, key selectors,
// assignments and aggregate types.
#include <algorithm>
#include <string>
#include <utility>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/typing/typing.h"
#include "velid-webdata/validate/types.h"
#include "velid-webdata/validate/validate_walk.h"
#include "velid-webdata/validate/validator.h"

namespace velid_webdata_validate::validate {

namespace {

using ir::collation::Collation;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::source::RowType;
using ir::types::ScalarType;
using ir::types::Type;
using K = ValidationErrorKind;

bool is_scalar(const Type& t, ScalarType::Kind k) { return t.kind == Type::Kind::Scalar && t.scalar.kind == k; }
// The null type also stands in for an expression that failed to type, so the rules that let null
// through avoid a second error for the same mistake.
bool is_null(const Type& t) { return t.kind == Type::Kind::Null; }
bool unresolved(const Collation& c) { return c.kind == Collation::Kind::Unresolved; }

}  // namespace

// Validates the plan nested in an expression and stores its row type through node(), where the
// type checker later looks it up. A plan id already in row_types_ is skipped, so typing the same
// expression twice does not repeat its errors.
void Validator::check_sub_plan(PlanId at, const ir::expr::Expr& e) {
  const ir::expr::SubPlan* sub = e.sub_plan();
  if (sub == nullptr || row_types_.contains(sub->plan)) return;
  node(sub->plan, NodePlace::Nested);
  if (!sub->correlation.empty()) {
    // The inner side of a correlation is looked up in the leaf source below the sub-plan, not in
    // the row the sub-plan returns. When leaf_columns finds no usable leaf, the pairs go
    // unchecked, since the cause has been reported by then.
    if (const auto leaf = leaf_columns(at, sub->plan, std::nullopt)) {
      for (const ir::expr::KeyPair& pair : sub->correlation) {
        if (pair.collation && unresolved(*pair.collation)) report(at, K::unresolved("correlation key"));
        if (std::find(leaf->begin(), leaf->end(), pair.inner) == leaf->end()) {
          report(at, K::unknown_column(pair.inner));
        }
      }
    }
  }
  // An IN over a Values sub-plan is held to the same size limit that ty() applies to a written-out
  // list, so moving the list into a plan does not avoid the limit. The limit itself is still
  // accepted: with max_in_set at 100, 100 rows pass and 101 are reported.
  if (e.get<ir::expr::In>() != nullptr) {
    if (const auto* values = plan_.node(sub->plan).get<ir::plan::node::Values>();
        values != nullptr && values->rows.size() > limits_.max_in_set) {
      report(at, K::set_too_large(values->rows.size(), limits_.max_in_set));
    }
  }
}

// Types one expression against a row and gives its type, column type and nullability. An empty
// result means that no type is available; type errors have then been reported at `at`, so callers
// skip their follow-up tests instead of reporting again. With `predicate` set, the expression is
// checked as a condition.
std::optional<TypedExpr> Validator::ty(PlanId at, const RowType& row, ExprId expr, bool predicate,
                                       std::string_view context) {
  const ir::arena::ExprArena& arena = plan_.arena();
  // An explicit stack walks the whole expression tree, so depth costs heap memory rather than call
  // stack. The visiting order does not matter for typing, which starts afterwards from the root.
  std::vector<ExprId> stack{expr};
  while (!stack.empty()) {
    const ExprId id = stack.back();
    stack.pop_back();
    const ir::expr::Expr& e = arena.get(id);
    if (const auto* in = e.get<ir::expr::In>();
        in != nullptr && in->set.kind == ir::expr::InSet::Kind::List && in->set.list.size() > limits_.max_in_set) {
      report(at, K::set_too_large(in->set.list.size(), limits_.max_in_set));
    }
    // Sub-plans must be validated before the catalog is used below, because the catalog reads
    // their row types from row_types_.
    check_sub_plan(at, e);
    e.for_each_child([&](ExprId c) { stack.push_back(c); });
  }
  const types::RowCatalog catalog(row, schema_, row_types_);
  const auto typing = predicate ? velid_webdata_typing::typing::check_predicate(arena, expr, catalog)
                                : velid_webdata_typing::typing::check(arena, expr, catalog);
  if (!typing.errors.empty()) {
    for (const auto& error : typing.errors) report(at, K::type_check(std::string(context), error));
    return std::nullopt;
  }
  // Typing can succeed and still leave collation rules or enum values to be settled. Validation
  // expects a plan where these are resolved, so leftovers count as an error and yield no type.
  if (!typing.collation_rules.empty() || !typing.enum_values.empty()) {
    report(at, K::unresolved(std::string(context)));
    return std::nullopt;
  }
  const std::optional<Type> type = typing.types.get(expr);
  if (!type) return std::nullopt;
  return TypedExpr{*type, catalog.back(*type), typing.nullable.get(expr)};
}

// The strict rule, for places where strings are ordered: a string must name a collation and
// another type must not. A null type passes either way.
void Validator::collation_rule(PlanId at, const Type& type, bool has_collation, std::string_view context) {
  if (is_scalar(type, ScalarType::Kind::String)) {
    if (!has_collation) report(at, K::needs_collation(std::string(context)));
  } else if (has_collation && !is_null(type)) {
    report(at, K::collation_on_non_string(std::string(context)));
  }
}

// The looser rule for keys compared for equality: a string may leave its collation out, unlike in
// collation_rule. With no type known, only an unresolved collation can be reported.
void Validator::key_collation(PlanId at, const std::optional<Type>& type, const std::optional<Collation>& collation,
                              std::string_view context) {
  if (type && is_scalar(*type, ScalarType::Kind::Json)) report(at, K::not_comparable(std::string(context), *type));
  if (!collation) return;
  if (unresolved(*collation)) {
    report(at, K::unresolved(std::string(context)));
    // Stops here so that one bad collation gives one error, not also a complaint about the type it
    // is attached to.
    return;
  }
  if (type && !is_scalar(*type, ScalarType::Kind::String) && !is_null(*type)) {
    report(at, K::collation_on_non_string(std::string(context)));
  }
}

// A declaration without a collation is accepted, even for a string column. A null-typed column
// with a collation is reported here, whereas key_collation would let it pass.
void Validator::declared_collations(PlanId at, const std::vector<ir::source::ColumnDecl>& columns) {
  for (const auto& column : columns) {
    if (!column.collation) continue;
    if (!is_scalar(column.type, ScalarType::Kind::String)) {
      report(at, K::collation_on_non_string("column declaration"));
    } else if (unresolved(*column.collation)) {
      report(at, K::unresolved("column declaration"));
    }
  }
}

// Types the keys one by one and goes on after a failure, so one call can report several bad keys.
// A single key can also break two rules: a JSON key with a collation gets both a collation error
// and an ordering error.
void Validator::sort_keys(PlanId at, const RowType& row, const std::vector<ir::plan::SortKey>& keys,
                          std::string_view context) {
  for (const auto& key : keys) {
    const auto typed = ty(at, row, key.expr, false, context);
    if (!typed) continue;
    collation_rule(at, typed->type, key.collation.has_value(), context);
    const Type& t = typed->type;
    if (t.kind == Type::Kind::Struct || t.kind == Type::Kind::Collection || is_scalar(t, ScalarType::Kind::Binary) ||
        is_scalar(t, ScalarType::Kind::Json)) {
      report(at, K::no_ordering(std::string(context), t));
    }
  }
}

// Strict mode is for counts: a non-negative int64 literal or a parameter declared int64. A literal
// 0 passes, -1 does not, and a parameter's sign is unknown at this point. Lenient mode takes a
// literal or parameter of whatever type. A computed bound such as 1 + 2 fails in both modes.
void Validator::page_bound(PlanId at, ExprId expr, bool lenient) {
  const ir::expr::Expr& e = plan_.arena().get(expr);
  bool ok = false;
  if (const auto* lit = e.get<ir::expr::Literal>()) {
    // The kind is tested before as_int64() reads the value, so a literal of another kind is
    // rejected without being read as an integer.
    ok = lenient || (lit->value.kind() == ir::value::Value::Kind::Int64 && lit->value.as_int64() >= 0);
  } else if (const auto* param = e.get<ir::expr::Param>()) {
    ok = lenient || is_scalar(param->type, ScalarType::Kind::Int64);
  }
  if (!ok) report(at, K::rule_broken("page", "bounds must be literals or parameters (counts: non-negative int64)"));
}

void Validator::constant(PlanId at, ExprId expr, std::size_t row, std::size_t column) {
  // The qualified name is required: inside the class, plain `constant` finds this member and hides
  // the free function. A true result from the free function means that the cell is not constant.
  if (validate::constant(plan_.arena(), expr, row, column)) report(at, K::non_constant_cell(row, column));
}

// Appends one column per item, even for a duplicate name or an expression that failed to type. A
// caller that starts with an empty vector can therefore match columns[i] to items[i], as
// node_aggregate does. Names are also compared with columns already in the vector.
void Validator::named_columns(PlanId at, const RowType& row, const std::vector<ir::plan::NamedExpr>& items,
                              std::string_view context, std::vector<ir::source::Column>& columns) {
  for (const auto& item : items) {
    if (std::any_of(columns.begin(), columns.end(), [&](const auto& c) { return c.name == item.name; })) {
      report(at, K::duplicate_column(item.name));
    }
    const auto typed = ty(at, row, item.expr, false, context);
    if (typed) {
      columns.push_back({typed->column_type, item.name, typed->nullable});
    } else {
      // The nullable null-typed placeholder keeps the name known to the nodes above, which then do
      // not report it as an unknown column.
      columns.push_back({ir::source::ColumnType::of(Type::null()), item.name, true});
    }
  }
}

// Follows the main input down to the source that supplies the rows and returns its column names.
// For a Page over a Sort over a Join of A and B, the result is the columns of A. A set `expected`
// also requires that a scan reads exactly that source. Callers run node() on `start` first.
std::optional<std::vector<ir::shared_str::SharedStr>> Validator::leaf_columns(
    PlanId at, PlanId start, const std::optional<ir::source::SourceRef>& expected) {
  namespace node = ir::plan::node;
  PlanId leaf = start;
  for (;;) {
    const ir::plan::PlanNode& n = plan_.node(leaf);
    std::optional<PlanId> next;
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, node::Join>) {
            next = x.left;
          } else if constexpr (std::is_same_v<T, node::Expand>) {
            next = x.outer;
          } else if constexpr (std::is_same_v<T, node::Filter> || std::is_same_v<T, node::Project> ||
                               std::is_same_v<T, node::Aggregate> || std::is_same_v<T, node::Window> ||
                               std::is_same_v<T, node::Search> || std::is_same_v<T, node::Sort> ||
                               std::is_same_v<T, node::Page> || std::is_same_v<T, node::Count>) {
            next = x.input;
          }
        },
        n.node);
    // A node with no single main input, such as a Union or Values, ends the descent and is then
    // rejected below unless it is a Scan or an Input.
    if (!next) break;
    leaf = *next;
  }
  const ir::plan::PlanNode& n = plan_.node(leaf);
  std::vector<ir::shared_str::SharedStr> names;
  if (const auto* scan = n.get<node::Scan>()) {
    if (expected && !(*expected == scan->source)) {
      report(at, K::expand_leaf(*expected));
      return std::nullopt;
    }
    const auto info = schema_.source(scan->source);
    // No report is needed here, because node_scan has already reported the unknown source when the
    // plan below was validated.
    if (!info) return std::nullopt;
    for (const auto& c : info->columns) names.push_back(c.name);
    return names;
  }
  if (const auto* input = n.get<node::Input>()) {
    for (const auto& c : input->columns) names.push_back(c.name);
    return names;
  }
  report(at, expected ? K::expand_leaf(*expected) : K::correlation_leaf(start));
  return std::nullopt;
}

// Checks one write of a value to a named column. A column holding nested rows cannot be assigned
// and is reported like a missing one. The value expression is typed against the same row, so it
// may refer to that row's other columns.
void Validator::assign(PlanId at, const RowType& row, const ir::plan::NamedExpr& item, std::string_view context) {
  const ir::source::Column* column = row.get(item.name.view());
  if (column == nullptr || !column->type.is_type()) {
    report(at, K::unknown_column(item.name));
    return;
  }
  const auto typed = ty(at, row, item.expr, false, context);
  if (typed && !types::assignable(typed->type, column->type.type)) {
    report(at, K::column_type_mismatch(item.name, column->type.type, typed->type));
  }
}

void Validator::selector(PlanId at, const ir::source::SourceRef& target,
                         const std::optional<ir::source::SourceInfo>& info, const ir::plan::Selector& selector) {
  // Without source info the row is empty, so key names are reported as unknown columns, and a
  // condition that uses a column fails to type.
  const RowType row = info ? RowType::from_decls(info->columns) : RowType();
  if (selector.kind == ir::plan::Selector::Kind::Expr) {
    ty(at, row, selector.expr, true, "selector");
    return;
  }
  if (info) {
    std::vector<std::string> named;
    std::vector<std::string> keys;
    named.reserve(selector.keys.size());
    keys.reserve(info->keys.size());
    for (const auto& k : selector.keys) named.push_back(k.name.str());
    for (const auto& k : info->keys) keys.push_back(k.str());
    // Sorting both lists makes the order of the keys irrelevant while duplicates still count: (b,
    // a) matches a key (a, b), but (a, a) or just (a) does not.
    std::sort(named.begin(), named.end());
    std::sort(keys.begin(), keys.end());
    if (named != keys) report(at, K::key_selector(target));
  }
  for (const auto& key : selector.keys) {
    // A key value has no row or column position, so 0, 0 is passed to fill the arguments of the
    // shared cell check.
    constant(at, key.expr, 0, 0);
    assign(at, row, ir::plan::NamedExpr{key.name, key.expr}, "key");
    key_collation(at, types::column_value_type(row, key.name.view()), key.collation, "key");
  }
}

// Matches columns by name, not by position. Target columns that the source does not supply are not
// reported here.
void Validator::source_columns(PlanId at, const std::vector<ir::source::Column>& source,
                               const std::vector<ir::source::Column>& target) {
  for (const auto& s : source) {
    const auto t = std::find_if(target.begin(), target.end(), [&](const auto& c) { return c.name == s.name; });
    if (t == target.end() || !t->type.is_type() || !s.type.is_type()) {
      report(at, K::unknown_column(s.name));
    } else if (!types::assignable(s.type.type, t->type.type)) {
      report(at, K::column_type_mismatch(s.name, t->type.type, s.type.type));
    }
  }
}

// Returns the result type of an aggregate after checking its argument. It yields a type even after
// an error, so the caller can still add the output column and go on. Count gives int64 with or
// without a valid argument.
Type Validator::aggregate_type(PlanId at, const RowType& row, const ir::plan::AggFunc& function,
                               std::optional<ExprId> argument, bool has_collation, std::string_view context) {
  using F = ir::plan::AggFunc::Kind;
  Type int64 = Type::of(ScalarType::Kind::Int64);
  if (!argument) {
    if (function.kind == F::Count) return int64;
    report(at, K::rule_broken(std::string(context), "only count may omit its argument"));
    return Type::null();
  }
  const auto typed = ty(at, row, *argument, false, context);
  if (!typed) return function.kind == F::Count ? int64 : Type::null();
  const Type& t = typed->type;
  const auto numeric_rule = [&] {
    report(at, K::rule_broken(std::string(context), "sum and avg need a numeric argument"));
    return Type::null();
  };
  switch (function.kind) {
    case F::Count: return int64;
    case F::Sum:
      if (is_scalar(t, ScalarType::Kind::Int64) || is_scalar(t, ScalarType::Kind::Decimal) ||
          is_scalar(t, ScalarType::Kind::Double) || is_scalar(t, ScalarType::Kind::UInt128)) {
        // Sum keeps its argument type, so an int64 sum stays int64. Avg below turns int64 into
        // decimal and does not accept UInt128, which sum does.
        return t;
      }
      return numeric_rule();
    case F::Avg:
      if (is_scalar(t, ScalarType::Kind::Double)) return t;
      if (is_scalar(t, ScalarType::Kind::Int64) || is_scalar(t, ScalarType::Kind::Decimal)) {
        return Type::of(ScalarType::decimal());
      }
      return numeric_rule();
    case F::Min:
    case F::Max:
      if (is_scalar(t, ScalarType::Kind::Binary) || is_scalar(t, ScalarType::Kind::Json)) {
        report(at, K::no_ordering(std::string(context), t));
      }
      // Min and max compare values, so a string argument needs a collation; the other functions
      // skip this rule.
      collation_rule(at, t, has_collation, context);
      return t;
    case F::Concat:
      if (!is_scalar(t, ScalarType::Kind::String)) {
        report(at, K::rule_broken(std::string(context), "concat needs a string argument"));
      }
      return Type::of(ScalarType::Kind::String);
    case F::First: return t;
  }
  return t;
}

}  // namespace velid_webdata_validate::validate
