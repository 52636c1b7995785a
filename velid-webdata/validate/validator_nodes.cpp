// `Validator::node` and the rules of the read kinds: what each validates first,
// what it tests, and the row type it returns. The write kinds' rules are in
// validator_writes.cpp.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/validate/types.h"
#include "velid-webdata/validate/validator.h"

namespace velid_webdata_validate::validate {

namespace {

namespace node = ir::plan::node;
using ir::id::ExprId;
using ir::id::PlanId;
using ir::source::Column;
using ir::source::ColumnType;
using ir::source::RowType;
using ir::types::ScalarType;
using ir::types::Type;
using K = ValidationErrorKind;

// For a broken internal invariant only: it ends the process. Mistakes in a plan go through
// report(), which lets validation continue.
[[noreturn]] void fatal(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

bool scalar_is(const Type& t, ScalarType::Kind k) { return t.kind == Type::Kind::Scalar && t.scalar.kind == k; }

bool named(const std::vector<Column>& columns, const ir::shared_str::SharedStr& name) {
  for (const auto& c : columns) {
    if (c.name == name) return true;
  }
  return false;
}

Column value_column(ir::shared_str::SharedStr name, Type type, bool nullable) {
  return Column{ColumnType::of(std::move(type)), std::move(name), nullable};
}

}  // namespace

// Validates a node and its inputs, and returns the row type that its parent checks expressions
// against. Errors do not stop the walk: a rule that fails still returns some row, possibly an
// empty one, so a single pass can collect many errors.
RowType Validator::node(PlanId id, NodePlace place) {
  // This test must come before plan_.node(id), which is given the id as an index. With 5 nodes,
  // the ids 0 to 4 are valid and 5 aborts.
  if (id.value >= plan_.size()) fatal("internal error: validation reached a node the structure pass did not see");
  const ir::plan::PlanNode& n = plan_.node(id);
  // The test relies on the order of the enum: kinds from Insert onwards count as writes. A new
  // read kind must be declared before Insert, or it will be reported wherever it is nested.
  const bool write = n.kind_of() >= ir::plan::PlanNode::Kind::Insert;
  if (place == NodePlace::Nested && write) report(id, K::misplaced_write());
  // A node type added to the variant needs a branch here, because a type without one would reach
  // the end of the lambda with no row to return. Invoke and Batch also receive `place`, since
  // their rules depend on where they stand.
  RowType row = std::visit(
      [&](const auto& x) -> RowType {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, node::Scan>) return node_scan(id, x);
        if constexpr (std::is_same_v<T, node::Native>) return node_native(id, x);
        if constexpr (std::is_same_v<T, node::Values>) return node_values(id, x);
        if constexpr (std::is_same_v<T, node::Input>) return node_input(id, x);
        if constexpr (std::is_same_v<T, node::Filter>) return node_filter(id, x);
        if constexpr (std::is_same_v<T, node::Project>) return node_project(id, x);
        if constexpr (std::is_same_v<T, node::Join>) return node_join(id, x);
        if constexpr (std::is_same_v<T, node::Expand>) return node_expand(id, x);
        if constexpr (std::is_same_v<T, node::Aggregate>) return node_aggregate(id, x);
        if constexpr (std::is_same_v<T, node::Window>) return node_window(id, x);
        if constexpr (std::is_same_v<T, node::Union>) return node_union(id, x);
        if constexpr (std::is_same_v<T, node::Search>) return node_search(id, x);
        if constexpr (std::is_same_v<T, node::Sort>) return node_sort(id, x);
        if constexpr (std::is_same_v<T, node::Page>) return node_page(id, x);
        if constexpr (std::is_same_v<T, node::Count>) return node_count(x);
        if constexpr (std::is_same_v<T, node::Traverse>) return node_traverse(id, x);
        if constexpr (std::is_same_v<T, node::Insert>) return node_insert(id, x);
        if constexpr (std::is_same_v<T, node::Update>) return node_update(id, x);
        if constexpr (std::is_same_v<T, node::Delete>) return node_delete(id, x);
        if constexpr (std::is_same_v<T, node::Upsert>) return node_upsert(id, x);
        if constexpr (std::is_same_v<T, node::Invoke>) return node_invoke(id, x, place);
        if constexpr (std::is_same_v<T, node::Check>) return node_check(id, x);
        if constexpr (std::is_same_v<T, node::Batch>) return node_batch(id, x, place);
      },
      n.node);
  // The row is stored after the node's rule has run, so inputs are recorded before their parent.
  // It is stored after errors too, which lets expressions over this sub-plan still find a row.
  // Reaching a node again through node() repeats its rule and replaces the entry.
  row_types_.insert_or_assign(id, row);
  return row;
}

RowType Validator::node_scan(PlanId id, const node::Scan& n) {
  const auto info = schema_.source(n.source);
  if (!info) {
    report(id, K::unknown_entity_set(n.source));
    // The empty row lets the parents be checked as well, at the price of further errors for the
    // columns they name.
    return RowType();
  }
  return RowType::from_decls(info->columns);
}

RowType Validator::node_native(PlanId id, const node::Native& n) {
  declared_collations(id, n.columns);
  for (const auto& p : n.params) {
    constant(id, p.expr, 0, 0);
    // Parameters are typed against an empty row, because a native query has no input whose columns
    // they could use.
    ty(id, RowType(), p.expr, false, "native parameter");
  }
  return RowType::from_decls(n.columns);
}

// Checks literal rows against the declared columns. The declarations alone decide the resulting
// row type, whatever the cells hold, so bad cells do not disturb the nodes above.
RowType Validator::node_values(PlanId id, const node::Values& n) {
  declared_collations(id, n.columns);
  const std::size_t width = n.columns.size();
  for (std::size_t i = 0; i < n.rows.size(); ++i) {
    const auto& cells = n.rows[i];
    if (cells.size() != width) {
      report(id, K::row_width(i, cells.size(), width));
      // The remaining tests index cells and columns by the same j, so a row of the wrong width has
      // to be skipped. With 3 columns and 2 cells, j = 2 would read past the end of the row.
      continue;
    }
    for (std::size_t j = 0; j < width; ++j) {
      std::optional<Type> type;
      // A literal cell is constant, has no sub-plan and types as its value:
      // the common case of long value lists skips the general checker.
      if (const auto* lit = plan_.arena().get(cells[j]).get<ir::expr::Literal>()) {
        type = ir::value::type_of(lit->value);
      } else {
        constant(id, cells[j], i, j);
        if (auto typed = ty(id, RowType(), cells[j], false, "values cell")) type = std::move(typed->type);
      }
      // A null cell is accepted here for whatever column type is declared. A cell that failed to
      // type has no type and gets no second error.
      if (type && type->kind != Type::Kind::Null && !types::assignable(*type, n.columns[j].type)) {
        report(id, K::column_type_mismatch(n.columns[j].name, n.columns[j].type, *type));
      }
    }
  }
  return RowType::from_decls(n.columns);
}

RowType Validator::node_input(PlanId id, const node::Input& n) {
  declared_collations(id, n.columns);
  return RowType::from_decls(n.columns);
}

// The input must be validated first, since its row is what the predicate is typed against. The row
// passes through unchanged.
RowType Validator::node_filter(PlanId id, const node::Filter& n) {
  RowType input = node(n.input, NodePlace::Nested);
  ty(id, input, n.predicate, true, "filter");
  return input;
}

RowType Validator::node_project(PlanId id, const node::Project& n) {
  RowType input = node(n.input, NodePlace::Nested);
  std::vector<Column> columns;
  // The vector starts empty, so the result holds just the projected items and a name may repeat
  // one from the input without being a duplicate.
  named_columns(id, input, n.items, "project", columns);
  return RowType::make(std::move(columns));
}

// The joined row has two columns, each holding a whole input row under its side's name. The
// condition is typed against that pair even for semi and anti joins, although those return the
// plain left row.
RowType Validator::node_join(PlanId id, const node::Join& n) {
  const RowType left = node(n.left, NodePlace::Nested);
  const RowType right = node(n.right, NodePlace::Nested);
  if (n.left_name == n.right_name) report(id, K::duplicate_column(n.left_name));
  using J = ir::plan::JoinKind;
  const RowType joined = RowType::make({
      Column{ColumnType::nested_row(left), n.left_name, n.kind == J::Full},
      Column{ColumnType::nested_row(right), n.right_name, n.kind == J::Left || n.kind == J::Full},
  });
  ty(id, joined, n.on, true, "join condition");
  return n.kind == J::Semi || n.kind == J::Anti ? left : joined;
}

// Adds the related rows of a navigation to the outer row as one nested column. The outer keys must
// be in the outer row, while the inner keys are looked up in the leaf source of the inner plan, so
// an inner projection may drop them.
RowType Validator::node_expand(PlanId id, const node::Expand& n) {
  const RowType outer = node(n.outer, NodePlace::Nested);
  // The depth covers just the inner plan, so expands chained through `outer` do not add up. With a
  // limit of 2, a third expand nested inside the inner plans is reported. The decrement has to
  // follow the inner walk directly, or later siblings would be counted as nested.
  ++expand_depth_;
  if (expand_depth_ > limits_.expand_nesting) report(id, K::expand_too_deep(limits_.expand_nesting));
  const RowType inner = node(n.inner, NodePlace::Nested);
  --expand_depth_;
  const ir::source::NavRef& nav = *n.nav;
  const auto leaf = leaf_columns(id, n.inner, nav.target);
  for (const auto& pair : nav.keys) {
    key_collation(id, types::column_value_type(outer, pair.outer.view()), pair.collation, "navigation key");
    if (outer.get(pair.outer.view()) == nullptr) report(id, K::unknown_column(pair.outer));
    if (leaf && std::find(leaf->begin(), leaf->end(), pair.inner) == leaf->end()) {
      report(id, K::unknown_column(pair.inner));
    }
  }
  if (nav.keys.empty()) report(id, K::rule_broken("expand", "a navigation needs at least one key pair"));
  if (outer.get(n.name.view()) != nullptr) report(id, K::duplicate_column(n.name));
  std::vector<Column> columns = outer.columns();
  // A to-many navigation gives a collection that is not itself null. Otherwise the column is a
  // single row, marked nullable.
  if (nav.cardinality == ir::source::Cardinality::Many) {
    columns.push_back(Column{ColumnType::nested_rows(inner), n.name, false});
  } else {
    columns.push_back(Column{ColumnType::nested_row(inner), n.name, true});
  }
  return RowType::make(std::move(columns));
}

// The output row is the group keys followed by the measures. Measure arguments, filters and orders
// are typed against the input row, so they cannot refer to the output names of the keys.
RowType Validator::node_aggregate(PlanId id, const node::Aggregate& n) {
  using F = ir::plan::AggFunc::Kind;
  RowType input = node(n.input, NodePlace::Nested);
  std::vector<ir::plan::NamedExpr> items;
  items.reserve(n.keys.size());
  for (const auto& k : n.keys) items.push_back({k.name, k.expr});
  std::vector<Column> columns;
  named_columns(id, input, items, "group key", columns);
  for (std::size_t i = 0; i < n.keys.size(); ++i) {
    // Indexing by i is valid because named_columns adds one column per key, including keys that
    // failed to type.
    const ColumnType& t = columns[i].type;
    key_collation(id, t.is_type() ? std::optional<Type>(t.type) : std::nullopt, n.keys[i].collation, "group key");
  }
  for (const auto& m : n.measures) {
    Type type = aggregate_type(id, input, m.func, m.arg, m.collation.has_value(), "measure");
    if (m.filter) ty(id, input, *m.filter, true, "measure filter");
    sort_keys(id, input, m.order, "measure order");
    // An order changes the result of functions that depend on row sequence, so it is refused for
    // the others, such as sum or count.
    if (!m.order.empty() && m.func.kind != F::Concat && m.func.kind != F::First) {
      report(id, K::rule_broken("measure", "only concat and first take an order"));
    }
    if (named(columns, m.name)) report(id, K::duplicate_column(m.name));
    // Count gives a number even for no rows, so its column is not nullable; the other measures are
    // marked nullable.
    columns.push_back(value_column(m.name, std::move(type), m.func.kind != F::Count));
  }
  return RowType::make(std::move(columns));
}

// Keeps the input columns and appends one column per function. Arguments are typed against
// `input`, not the growing list, so a function cannot use the result of an earlier one in the same
// node.
RowType Validator::node_window(PlanId id, const node::Window& n) {
  using W = ir::plan::WindowFunc::Kind;
  RowType input = node(n.input, NodePlace::Nested);
  for (const auto& key : n.partition) {
    const auto typed = ty(id, input, key.expr, false, "window partition");
    key_collation(id, typed ? std::optional<Type>(typed->type) : std::nullopt, key.collation, "window partition");
  }
  sort_keys(id, input, n.order, "window order");
  std::vector<Column> columns = input.columns();
  for (const auto& f : n.functions) {
    Type type = Type::null();
    // These defaults hold for lag and lead: a row with no neighbour at the given offset gets null,
    // and a missing or untypable argument leaves the null type.
    bool nullable = true;
    switch (f.func.kind) {
      case W::RowNumber:
      case W::Rank:
      case W::DenseRank:
        if (f.arg) report(id, K::rule_broken("window", "ranking functions take no argument"));
        type = Type::of(ScalarType::Kind::Int64);
        nullable = false;
        break;
      case W::Lag:
      case W::Lead:
        if (!f.arg) {
          report(id, K::rule_broken("window", "lag and lead need an argument"));
        } else if (const auto typed = ty(id, input, *f.arg, false, "window")) {
          type = typed->type;
        }
        break;
      case W::Aggregate:
        type = aggregate_type(id, input, f.func.aggregate, f.arg, false, "window");
        nullable = f.func.aggregate.kind != ir::plan::AggFunc::Kind::Count;
        break;
    }
    if (named(columns, f.name)) report(id, K::duplicate_column(f.name));
    columns.push_back(value_column(f.name, std::move(type), nullable));
  }
  return RowType::make(std::move(columns));
}

// Inputs are matched against the first one, whose row type becomes the result. They are all
// validated before the comparison, so errors inside a later input still appear when an earlier one
// does not match.
RowType Validator::node_union(PlanId id, const node::Union& n) {
  std::vector<RowType> inputs;
  inputs.reserve(n.inputs.size());
  for (const PlanId input : n.inputs) inputs.push_back(node(input, NodePlace::Nested));
  if (inputs.empty()) {
    report(id, K::rule_broken("union", "needs at least one input"));
    return RowType();
  }
  for (std::size_t i = 1; i < inputs.size(); ++i) {
    // Passing either comparison is enough. The loop stops at the first mismatch, so a union
    // reports this error at most once, however many inputs differ.
    if (!inputs[i].same(inputs[0]) && !(inputs[i] == inputs[0])) {
      report(id, K::union_columns());
      break;
    }
  }
  return inputs[0];
}

// Checks that the searched fields exist in the input and appends the score as a non-null double. A
// vector query names one field and needs a non-empty vector; the other kinds use a list of fields.
RowType Validator::node_search(PlanId id, const node::Search& n) {
  RowType input = node(n.input, NodePlace::Nested);
  const ir::plan::SearchQuery& q = *n.query;
  if (q.kind == ir::plan::SearchQuery::Kind::Vector) {
    if (input.get(q.field.view()) == nullptr) report(id, K::unknown_column(q.field));
    if (q.vector.empty()) report(id, K::rule_broken("search", "empty query vector"));
  } else {
    for (const auto& field : q.fields) {
      if (input.get(field.view()) == nullptr) report(id, K::unknown_column(field));
    }
  }
  // The score joins the input columns in one flat row, so its name must not be taken already.
  if (input.get(n.score.view()) != nullptr) report(id, K::duplicate_column(n.score));
  std::vector<Column> columns = input.columns();
  columns.push_back(value_column(n.score, Type::of(ScalarType::Kind::Double), false));
  return RowType::make(std::move(columns));
}

RowType Validator::node_sort(PlanId id, const node::Sort& n) {
  RowType input = node(n.input, NodePlace::Nested);
  if (n.keys.empty()) report(id, K::rule_broken("sort", "needs at least one key"));
  sort_keys(id, input, n.keys, "sort key");
  return input;
}

// Checks the paging bounds and passes the input row through. Offset paging needs no sort here, but
// keyset paging must find one below, because its `after` values are positions in that order.
RowType Validator::node_page(PlanId id, const node::Page& n) {
  RowType input = node(n.input, NodePlace::Nested);
  const ir::plan::PageWindow& w = n.window;
  if (w.kind == ir::plan::PageWindow::Kind::Offset) {
    page_bound(id, w.skip, false);
    if (w.take) page_bound(id, *w.take, false);
    return input;
  }
  page_bound(id, w.keyset_take, false);
  if (w.after) {
    // These are sort key values rather than counts, so lenient mode allows strings or negative
    // numbers.
    for (const ExprId v : *w.after) page_bound(id, v, true);
  }
  // Looks for the sort that gives the page its order, passing through Project and Count. Another
  // kind of node in between, such as a Filter, is reported. The walk ends because node(n.input)
  // has already gone down the same chain.
  PlanId below = n.input;
  for (;;) {
    const ir::plan::PlanNode& b = plan_.node(below);
    if (const auto* p = b.get<node::Project>()) {
      below = p->input;
    } else if (const auto* c = b.get<node::Count>()) {
      below = c->input;
    } else if (const auto* s = b.get<node::Sort>()) {
      // There must be one `after` value per sort key: a single value for two keys is reported as 1
      // against 2. A first page without `after` skips this test but still needs the sort.
      if (w.after && w.after->size() != s->keys.size()) {
        report(id, K::keyset_arity(w.after->size(), s->keys.size()));
      }
      break;
    } else {
      report(id, K::keyset_needs_sort());
      break;
    }
  }
  return input;
}

// The row type is that of the input. The method has no error of its own to report, so it takes no
// id.
RowType Validator::node_count(const node::Count& n) { return node(n.input, NodePlace::Nested); }

// The result is the hierarchy's columns plus an int64 distance-style output and, when asked for,
// an int64 rank. The start input supplies just its key, and its columns do not appear in the
// result.
RowType Validator::node_traverse(PlanId id, const node::Traverse& n) {
  const RowType hierarchy = node(n.hierarchy, NodePlace::Nested);
  const RowType start = node(n.start, NodePlace::Nested);
  const ir::plan::TraverseSpec& spec = *n.spec;
  // Reports a missing or nested column once and returns nothing, so the later comparisons simply
  // skip it.
  const auto key_type = [&](const RowType& row, const ir::shared_str::SharedStr& name) -> std::optional<Type> {
    const Column* c = row.get(name.view());
    if (c == nullptr) {
      report(id, K::unknown_column(name));
      return std::nullopt;
    }
    if (!c->type.is_type()) {
      report(id, K::rule_broken("traverse", "keys must be value columns"));
      return std::nullopt;
    }
    return c->type.type;
  };
  const std::optional<Type> key = key_type(hierarchy, spec.key);
  const std::optional<Type> parent = key_type(hierarchy, spec.parent);
  const std::optional<Type> start_key = key_type(start, spec.start_key);
  if (key) {
    // Walking the hierarchy matches keys for equality, so the key must be a scalar, and double and
    // JSON are excluded.
    if (key->kind != Type::Kind::Scalar || scalar_is(*key, ScalarType::Kind::Double) ||
        scalar_is(*key, ScalarType::Kind::Json)) {
      report(id, K::not_comparable("traverse", *key));
    }
    key_collation(id, key, spec.collation, "traverse");
    // Parent and start key are both compared with the key's type, since a step matches one against
    // the other. The list holds pointers, so the optionals are not copied, and a missing one is
    // passed over.
    for (const auto* other : {&parent, &start_key}) {
      if (*other && !types::same_kind(*key, **other)) {
        report(id, K::column_type_mismatch(spec.key, *key, **other));
      }
    }
  }
  if (n.root) {
    const ir::expr::Expr& r = plan_.arena().get(*n.root);
    if (r.get<ir::expr::Literal>() == nullptr && r.get<ir::expr::Param>() == nullptr) {
      report(id, K::rule_broken("traverse", "the root value must be a literal or a parameter"));
    } else if (const auto typed = ty(id, RowType(), *n.root, false, "traverse");
               typed && typed->type.kind != Type::Kind::Null && parent && !types::same_kind(*parent, typed->type)) {
      report(id, K::column_type_mismatch(spec.parent, *parent, typed->type));
    }
  }
  // An absent maximum is accepted; a written 0 is not.
  if (spec.max_distance && *spec.max_distance == 0) {
    report(id, K::rule_broken("traverse", "the maximum distance is at least 1"));
  }
  if (spec.rank) {
    if (spec.direction != ir::plan::TraverseDirection::Down) {
      report(id, K::rule_broken("traverse", "a rank needs a walk down"));
    }
    // A rank needs an order on the key, which is stricter than the equality asked for above: a
    // binary key passes there but fails here.
    if (key && (scalar_is(*key, ScalarType::Kind::Binary) || scalar_is(*key, ScalarType::Kind::Json))) {
      report(id, K::no_ordering("traverse", *key));
    }
    sort_keys(id, hierarchy, spec.rank->siblings, "traverse sibling key");
    // This comparison is needed because `add` below looks only at the hierarchy's own columns and
    // would not notice that the two new names are equal.
    if (spec.rank->name == spec.output) report(id, K::duplicate_column(spec.rank->name));
  }
  std::vector<Column> columns = hierarchy.columns();
  const auto add = [&](const ir::shared_str::SharedStr& name) {
    if (hierarchy.get(name.view()) != nullptr) report(id, K::duplicate_column(name));
    columns.push_back(value_column(name, Type::of(ScalarType::Kind::Int64), false));
  };
  add(spec.output);
  if (spec.rank) add(spec.rank->name);
  return RowType::make(std::move(columns));
}

}  // namespace velid_webdata_validate::validate
