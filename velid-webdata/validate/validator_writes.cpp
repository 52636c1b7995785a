// The rules of the write kinds: targets looked up in the schema, child plans
// validated in their places, assignments and keys checked, and the batch's
// dependencies, bindings and atomic groups.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/validate/types.h"
#include "velid-webdata/validate/validate_structure.h"
#include "velid-webdata/validate/validator.h"

namespace velid_webdata_validate::validate {

namespace {

namespace node = ir::plan::node;
using ir::id::PlanId;
using ir::source::Column;
using ir::source::RowType;
using ir::types::ScalarType;
using ir::types::Type;
using K = ValidationErrorKind;

// Also false for an unknown set, so a caller can use it without testing info first.
bool is_key(const std::optional<ir::source::SourceInfo>& info, const ir::shared_str::SharedStr& name) {
  return info && std::find(info->keys.begin(), info->keys.end(), name) != info->keys.end();
}

}  // namespace

// Reports an unknown target and returns nullopt, and the callers then carry on: rules that need
// the columns are skipped and the others still run. An upsert into an unknown set without key
// fields therefore gives two findings.
std::optional<ir::source::SourceInfo> Validator::target_info(PlanId id, const ir::source::SourceRef& target) {
  auto info = schema_.source(target);
  if (!info) report(id, K::unknown_entity_set(target));
  return info;
}

// Gives the row that whoever reads from the write can use, such as a binding in a batch. Nothing
// or an unknown target gives no columns, Full gives all of them, and any other value the key
// columns.
RowType Validator::write_output(const std::optional<ir::source::SourceInfo>& info, ir::plan::Returning returning) {
  if (!info || returning == ir::plan::Returning::Nothing) return RowType();
  RowType all = RowType::from_decls(info->columns);
  if (returning == ir::plan::Returning::Full) return all;
  std::vector<Column> keys;
  // Walking the columns instead of the keys puts the result in the order of the column
  // declarations, however the keys are listed.
  for (const Column& c : all.columns()) {
    if (is_key(info, c.name)) keys.push_back(c);
  }
  return RowType::make(std::move(keys));
}

RowType Validator::node_insert(PlanId id, const node::Insert& n) {
  const auto info = target_info(id, n.target);
  const RowType input = node(n.input, NodePlace::Nested);
  const RowType target = info ? RowType::from_decls(info->columns) : RowType();
  if (info) source_columns(id, input.columns(), target.columns());
  // Null when the input is any other kind of node. The row limit is not applied then: with a limit
  // of 2, three rows placed directly here are reported, but three rows behind a filter are not.
  const auto* values = plan_.node(n.input).get<node::Values>();
  if (values != nullptr && values->rows.size() > limits_.max_insert_rows) {
    report(id, K::too_many_rows(values->rows.size(), limits_.max_insert_rows));
  }
  for (const ir::plan::NestedInsert& nested : n.nested) {
    // The null test has to come first, because the range test reads values. parent_row counts from
    // 0, so a single row allows only 0.
    if (values == nullptr) {
      report(id, K::bad_nested_insert("the parent's source must be Values"));
    } else if (nested.parent_row >= values->rows.size()) {
      report(id, K::bad_nested_insert("parent_row is out of range"));
    }
    const auto* child = plan_.node(nested.plan).get<node::Insert>();
    if (child == nullptr || !(child->target == nested.nav.target)) {
      report(id, K::bad_nested_insert("must be an Insert into the navigation's target"));
    }
    // The outer side of a pair is a column of the parent's target, so it can be looked up only
    // when that set is known.
    if (info) {
      for (const auto& pair : nested.nav.keys) {
        if (target.get(pair.outer.view()) == nullptr) report(id, K::unknown_column(pair.outer));
      }
    }
    // The place is Operation and not Nested, since a write is allowed here. A nested insert goes
    // through the same checks, down to nested inserts of its own.
    node(nested.plan, NodePlace::Operation);
  }
  return write_output(info, n.returning);
}

RowType Validator::node_update(PlanId id, const node::Update& n) {
  const auto info = target_info(id, n.target);
  selector(id, n.target, info, n.selector);
  const RowType target = info ? RowType::from_decls(info->columns) : RowType();
  if (info) {
    // One set serves both loops, so a field that is set and also incremented counts as a
    // duplicate, just like one that is set twice.
    std::unordered_set<std::string> assigned;
    for (const auto& item : n.set) {
      if (!assigned.insert(item.name.str()).second) report(id, K::duplicate_column(item.name));
      assign(id, target, item, "set");
    }
    for (const auto& inc : n.increments) {
      if (!assigned.insert(inc.field.str()).second) report(id, K::duplicate_column(inc.field));
      const Column* c = target.get(inc.field.view());
      if (c == nullptr || !c->type.is_type()) {
        report(id, K::unknown_column(inc.field));
      } else if (!(c->type.type == Type::of(ScalarType::Kind::Int64))) {
        report(id, K::column_type_mismatch(inc.field, Type::of(ScalarType::Kind::Int64), c->type.type));
      }
      // Separate from the type checks above: a key that is a string gives a type finding and this
      // one as well.
      if (is_key(info, inc.field)) report(id, K::rule_broken("increment", "increments a key field"));
    }
  }
  if (n.set.empty() && n.increments.empty()) report(id, K::rule_broken("update", "sets no fields"));
  // Only the If kind has its expression typed, against the declared columns of the target.
  if (n.precondition && n.precondition->kind == ir::plan::Precondition::Kind::If) {
    ty(id, target, n.precondition->expr, true, "precondition");
  }
  return write_output(info, n.returning);
}

RowType Validator::node_delete(PlanId id, const node::Delete& n) {
  const auto info = target_info(id, n.target);
  selector(id, n.target, info, n.selector);
  if (n.precondition && n.precondition->kind == ir::plan::Precondition::Kind::If) {
    ty(id, info ? RowType::from_decls(info->columns) : RowType(), n.precondition->expr, true, "precondition");
  }
  // No columns come out of a delete, so a batch binding that reads a field from one ends in
  // no_such_field.
  return RowType();
}

RowType Validator::node_upsert(PlanId id, const node::Upsert& n) {
  const auto info = target_info(id, n.target);
  const RowType input = node(n.input, NodePlace::Nested);
  if (info) {
    const RowType target = RowType::from_decls(info->columns);
    source_columns(id, input.columns(), target.columns());
    for (const auto& key : n.key) {
      // A key has to be a column of both the target and the input. One finding covers a miss on
      // either side or both, and the collation is then checked against the target's type.
      if (target.get(key.name.view()) == nullptr || input.get(key.name.view()) == nullptr) {
        report(id, K::unknown_column(key.name));
      }
      key_collation(id, types::column_value_type(target, key.name.view()), key.collation, "upsert key");
    }
  }
  if (n.key.empty()) report(id, K::rule_broken("upsert", "needs at least one key field"));
  return write_output(info, n.returning);
}

RowType Validator::node_invoke(PlanId id, const node::Invoke& n, NodePlace place) {
  if (n.action.target) target_info(id, *n.action.target);
  // Typed against an empty row, so a field reference such as $Name is unknown in an argument.
  for (const auto& p : n.params) ty(id, RowType(), p.expr, false, "argument");
  // Root is not passed on, so a batch used as the input is reported even when the invoke is the
  // root. Below a read the input stays Nested.
  if (n.input) node(*n.input, place == NodePlace::Nested ? NodePlace::Nested : NodePlace::Operation);
  return RowType::from_decls(n.columns);
}

RowType Validator::node_check(PlanId id, const node::Check& n) {
  const RowType input = node(n.input, NodePlace::Nested);
  if (n.rules.empty()) report(id, K::rule_broken("check", "has no rules"));
  for (const auto& rule : n.rules) {
    ty(id, input, rule.when, true, "check rule");
    // Starts empty for each rule, so two rules may both have a parameter p, but one rule may not
    // have it twice.
    std::unordered_set<std::string> names;
    for (const auto& p : rule.params) {
      if (!names.insert(p.name.str()).second) report(id, K::duplicate_column(p.name));
      const auto typed = ty(id, input, p.expr, false, "check parameter");
      if (typed && (typed->type.kind == Type::Kind::Struct || typed->type.kind == Type::Kind::Collection)) {
        report(id, K::rule_broken("check parameter", "is not a scalar"));
      }
    }
  }
  if (n.row) {
    const auto typed = ty(id, input, *n.row, false, "check row");
    const Type int64 = Type::of(ScalarType::Kind::Int64);
    // An expression that could not be typed gets no second finding here, and an untyped null is
    // accepted in place of an int64.
    if (typed && typed->type.kind != Type::Kind::Null && !(typed->type == int64)) {
      report(id, K::column_type_mismatch("row", int64, typed->type));
    }
  }
  return RowType();
}

RowType Validator::node_batch(PlanId id, const node::Batch& n, NodePlace place) {
  const auto batch = [&](BatchError e) { report(id, K::batch_error(std::move(e))); };
  if (place != NodePlace::Root) batch(BatchError::not_at_root());
  const std::size_t count = n.ops.size();
  if (count > limits_.batch_operations) batch(BatchError::too_many_operations(count, limits_.batch_operations));
  std::vector<RowType> rows;
  rows.reserve(count);
  // All rows are filled before the dependencies are read, as a binding may look up the row of any
  // operation by its index. Too many operations are reported above but still validated.
  for (const PlanId op : n.ops) rows.push_back(node(op, NodePlace::Operation));

  // An edge leads from an operation to one that waits for it, and incoming counts how many an
  // operation still waits for.
  std::vector<std::vector<std::uint32_t>> edges(count);
  std::vector<std::size_t> incoming(count, 0);
  for (const ir::plan::Dependency& d : n.dependencies) {
    // Both ends are tested before either is used as an index, so one dependency can give two
    // findings. What is dropped here never enters the graph, and so a self-dependency is not
    // reported a second time as a cycle.
    const bool op_ok = d.op < count;
    const bool after_ok = d.after < count;
    if (!op_ok) batch(BatchError::operation_out_of_range(d.op));
    if (!after_ok) batch(BatchError::operation_out_of_range(d.after));
    if (!op_ok || !after_ok) continue;
    if (d.op == d.after) {
      batch(BatchError::self_dependency(d.op));
      continue;
    }
    edges[d.after].push_back(d.op);
    ++incoming[d.op];
    const auto params = params_in(plan_, subtree_exprs(plan_, n.ops[d.op]));
    for (const ir::plan::Binding& b : d.bindings) {
      const auto param = std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.first == b.param; });
      if (param == params.end()) batch(BatchError::param_not_in_operation(b.param, d.op));
      const Column* field = rows[d.after].get(b.field.view());
      // A missing parameter and a missing field are reported independently; types are compared
      // only when both exist. The direction is from field to parameter: an int64 field fits a
      // decimal parameter but not a string one.
      if (field == nullptr || !field->type.is_type()) {
        batch(BatchError::no_such_field(d.after, b.field));
      } else if (param != params.end() && !types::assignable(field->type.type, param->second)) {
        batch(BatchError::binding_type(b.field, d.after, field->type.type, b.param, param->second));
      }
    }
  }

  std::vector<std::uint32_t> ready;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (incoming[i] == 0) ready.push_back(i);
  }
  std::vector<std::size_t> chain(count, 1);
  std::size_t processed = 0;
  // An operation becomes ready once the last one it waits for is processed, so chain[at] is final
  // when popped, whatever order ready is emptied in. With 1 after 0 and 2 after 1 the lengths are
  // 1, 2 and 3. A dependency listed twice adds two edges and two counts, which cancel out.
  while (!ready.empty()) {
    const std::uint32_t at = ready.back();
    ready.pop_back();
    ++processed;
    for (const std::uint32_t to : edges[at]) {
      chain[to] = std::max(chain[to], chain[at] + 1);
      if (--incoming[to] == 0) ready.push_back(to);
    }
  }
  // Operations in a cycle never get down to zero, so fewer than count are processed. The chain
  // lengths are incomplete in that case and are not compared with the limit.
  if (processed < count) {
    const auto stuck = std::find_if(incoming.begin(), incoming.end(), [](std::size_t c) { return c > 0; });
    batch(BatchError::dependency_cycle(static_cast<std::uint32_t>(stuck - incoming.begin())));
  } else if (count > 0) {
    // Needs at least one operation: for an empty range max_element returns the end, which must not
    // be dereferenced.
    const std::size_t longest = *std::max_element(chain.begin(), chain.end());
    if (longest > limits_.dependency_chain) batch(BatchError::chain_too_long(longest, limits_.dependency_chain));
  }

  // Shared by all groups, so an operation is reported from its second mention on, whether that is
  // in another group or in the same one.
  std::unordered_set<std::uint32_t> members;
  for (const auto& group : n.atomic) {
    if (group.empty()) batch(BatchError::empty_group());
    for (const std::uint32_t m : group) {
      if (m >= count) {
        batch(BatchError::operation_out_of_range(m));
      } else if (!members.insert(m).second) {
        batch(BatchError::shared_group_member(m));
      }
    }
  }
  return RowType();
}

}  // namespace velid_webdata_validate::validate
