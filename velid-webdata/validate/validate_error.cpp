/*
 * Builds the errors of plan and batch validation and turns them into text. Each factory starts
 * from a default value with its kind set and fills in just the fields that kind uses; the
 * `to_string` switches read the same fields back. Factory and message must therefore agree on
 * which field holds what, above all for the shared ones such as `a`, `first` and `context`.
 * Equality compares the whole payload, so it too depends on unused fields keeping their defaults.
 * A batch error travels inside a validation error, whose text wraps the batch text.
 */
#include "velid-webdata/validate/validate_error.h"

#include <tuple>
#include <utility>

namespace velid_webdata_validate::validate {

namespace {

using Kind = ValidationErrorKind::Kind;

// Sets a name in backticks as it stands; a backtick within the name is not escaped.
std::string code(std::string_view s) { return "`" + std::string(s) + "`"; }

}  // namespace

// The chain as a whole is at fault, so `operation` keeps its default and the message leaves it
// out. The 16-bit limit widens into the 32-bit field without loss.
BatchError BatchError::chain_too_long(std::size_t length, std::uint16_t limit) {
  BatchError e = of(Kind::ChainTooLong);
  e.count = length;
  e.limit = limit;
  return e;
}

BatchError BatchError::too_many_operations(std::size_t count, std::uint32_t limit) {
  BatchError e = of(Kind::TooManyOperations);
  e.count = count;
  e.limit = limit;
  return e;
}

// `with_operation` stores the index, which the message needs beside the parameter.
BatchError BatchError::param_not_in_operation(ir::id::ParamId param, std::uint32_t op) {
  BatchError e = with_operation(Kind::ParamNotInOperation, op);
  e.param = param;
  return e;
}

// The two types must not be swapped: the message ties `field_type` to the field and `param_type`
// to the parameter, and both have the same C++ type, so the compiler would not notice.
BatchError BatchError::binding_type(ir::shared_str::SharedStr field, std::uint32_t op, ir::types::Type field_type,
                                    ir::id::ParamId param, ir::types::Type param_type) {
  BatchError e = with_operation(Kind::BindingType, op);
  e.field = std::move(field);
  e.field_type = std::move(field_type);
  e.param = param;
  e.param_type = std::move(param_type);
  return e;
}

BatchError BatchError::no_such_field(std::uint32_t op, ir::shared_str::SharedStr field) {
  BatchError e = with_operation(Kind::NoSuchField, op);
  e.field = std::move(field);
  return e;
}

// `K` is needed because `Kind` at this level names the kinds of `ValidationErrorKind`; inside the
// `BatchError` members above, the same word means their own enum.
std::string to_string(const BatchError& e) {
  using K = BatchError::Kind;
  // Built before the switch for the many messages that name it; the kinds about chain length,
  // operation count, empty groups and placement ignore it.
  const std::string op = std::to_string(e.operation);
  switch (e.kind) {
    case K::OperationOutOfRange: return "operation index " + op + " is out of range";
    case K::SelfDependency: return "operation " + op + " depends on itself";
    case K::DependencyCycle: return "the dependencies form a cycle through operation " + op;
    case K::ChainTooLong:
      return "dependency chain of " + std::to_string(e.count) + " exceeds the limit of " + std::to_string(e.limit);
    case K::TooManyOperations:
      return std::to_string(e.count) + " operations exceed the limit of " + std::to_string(e.limit);
    case K::SharedGroupMember: return "operation " + op + " is in more than one atomic group";
    case K::EmptyGroup: return "an atomic group is empty";
    case K::ParamNotInOperation: return ir::id::to_string(e.param) + " does not occur in operation " + op;
    case K::BindingType:
      return code(e.field.str()) + " of operation " + op + " is " + ir::types::to_string(e.field_type) + ", but " +
             ir::id::to_string(e.param) + " is " + ir::types::to_string(e.param_type);
    case K::NoSuchField: return "operation " + op + " returns no field " + code(e.field.str());
    case K::NotAtRoot: return "a batch can only be the root of a plan";
  }
  // Reached only by a value outside the enum. The switch has no default label, so a compiler that
  // checks enum switches can point at a new kind without a message.
  return {};
}

ValidationErrorKind ValidationErrorKind::missing_node(ir::id::PlanId p) {
  ValidationErrorKind k = of(Kind::MissingNode);
  k.plan = p;
  return k;
}

ValidationErrorKind ValidationErrorKind::missing_expr(ir::id::ExprId e) {
  ValidationErrorKind k = of(Kind::MissingExpr);
  k.expr = e;
  return k;
}

// Carries the child that was reached again, not its parents. One kind covers both a shared node
// and a cycle, which is why the message names both.
ValidationErrorKind ValidationErrorKind::not_a_tree(ir::id::PlanId child) {
  ValidationErrorKind k = of(Kind::NotATree);
  k.plan = child;
  return k;
}

// Only the limit is kept, not the depth found: a limit of 64 prints "plan depth exceeds the limit
// of 64".
ValidationErrorKind ValidationErrorKind::plan_too_deep(std::uint16_t limit) {
  ValidationErrorKind k = of(Kind::PlanTooDeep);
  k.limit = limit;
  return k;
}

ValidationErrorKind ValidationErrorKind::unknown_entity_set(ir::source::SourceRef set) {
  ValidationErrorKind k = of(Kind::UnknownEntitySet);
  k.set = std::move(set);
  return k;
}

// Keeps the whole type error rather than its text, so that equality can also compare the
// expression it points at.
ValidationErrorKind ValidationErrorKind::type_check(std::string context,
                                                    velid_webdata_typing::typing::TypeError error) {
  ValidationErrorKind k = of(Kind::TypeCheck);
  k.context = std::move(context);
  k.type_error = std::move(error);
  return k;
}

ValidationErrorKind ValidationErrorKind::unknown_column(ir::shared_str::SharedStr name) {
  ValidationErrorKind k = of(Kind::UnknownColumn);
  k.name = std::move(name);
  return k;
}

ValidationErrorKind ValidationErrorKind::duplicate_column(ir::shared_str::SharedStr name) {
  ValidationErrorKind k = of(Kind::DuplicateColumn);
  k.name = std::move(name);
  return k;
}

// `first` is what the column should be and `second` what was found; the message prints them in
// that order.
ValidationErrorKind ValidationErrorKind::column_type_mismatch(ir::shared_str::SharedStr name, ir::types::Type expected,
                                                              ir::types::Type found) {
  ValidationErrorKind k = of(Kind::ColumnTypeMismatch);
  k.name = std::move(name);
  k.first = std::move(expected);
  k.second = std::move(found);
  return k;
}

ValidationErrorKind ValidationErrorKind::needs_collation(std::string context) {
  ValidationErrorKind k = of(Kind::NeedsCollation);
  k.context = std::move(context);
  return k;
}

ValidationErrorKind ValidationErrorKind::collation_on_non_string(std::string context) {
  ValidationErrorKind k = of(Kind::CollationOnNonString);
  k.context = std::move(context);
  return k;
}

// The type goes into `first`, while `second` stays at its default and takes no part in the
// message.
ValidationErrorKind ValidationErrorKind::no_ordering(std::string context, ir::types::Type type) {
  ValidationErrorKind k = of(Kind::NoOrdering);
  k.context = std::move(context);
  k.first = std::move(type);
  return k;
}

ValidationErrorKind ValidationErrorKind::not_comparable(std::string context, ir::types::Type type) {
  ValidationErrorKind k = of(Kind::NotComparable);
  k.context = std::move(context);
  k.first = std::move(type);
  return k;
}

ValidationErrorKind ValidationErrorKind::unresolved(std::string context) {
  ValidationErrorKind k = of(Kind::Unresolved);
  k.context = std::move(context);
  return k;
}

// Order counts for equality: the same two types given the other way round make a different error.
ValidationErrorKind ValidationErrorKind::param_types(ir::id::ParamId param, ir::types::Type first,
                                                     ir::types::Type other) {
  ValidationErrorKind k = of(Kind::ParamTypes);
  k.param = param;
  k.first = std::move(first);
  k.second = std::move(other);
  return k;
}

ValidationErrorKind ValidationErrorKind::rule_broken(std::string context, std::string rule) {
  ValidationErrorKind k = of(Kind::Rule);
  k.context = std::move(context);
  k.rule = std::move(rule);
  return k;
}

// All three arguments are plain sizes, so a swapped pair would compile. `row_width(2, 3, 4)`
// prints "row 2 has 3 cells, expected 4".
ValidationErrorKind ValidationErrorKind::row_width(std::size_t row, std::size_t cells, std::size_t expected) {
  ValidationErrorKind k = of(Kind::RowWidth);
  k.a = row;
  k.b = cells;
  k.c = expected;
  return k;
}

// The indexes print as given, with no shift: row 1, column 0 gives "cell [1][0]".
ValidationErrorKind ValidationErrorKind::non_constant_cell(std::size_t row, std::size_t column) {
  ValidationErrorKind k = of(Kind::NonConstantCell);
  k.a = row;
  k.b = column;
  return k;
}

// Here `a` counts the values and `b` the sort keys: `keyset_arity(3, 2)` prints "keyset position
// has 3 values for 2 sort keys".
ValidationErrorKind ValidationErrorKind::keyset_arity(std::size_t values, std::size_t keys) {
  ValidationErrorKind k = of(Kind::KeysetArity);
  k.a = values;
  k.b = keys;
  return k;
}

ValidationErrorKind ValidationErrorKind::expand_leaf(ir::source::SourceRef set) {
  ValidationErrorKind k = of(Kind::ExpandLeaf);
  k.set = std::move(set);
  return k;
}

// `plan` is the sub-plan at fault; the node that the finding is reported at is held apart, in
// `ValidationError::node`.
ValidationErrorKind ValidationErrorKind::correlation_leaf(ir::id::PlanId sub_plan) {
  ValidationErrorKind k = of(Kind::CorrelationLeaf);
  k.plan = sub_plan;
  return k;
}

ValidationErrorKind ValidationErrorKind::shared_expand(ir::plan::ExpandId expand) {
  ValidationErrorKind k = of(Kind::SharedExpand);
  k.expand = expand;
  return k;
}

ValidationErrorKind ValidationErrorKind::expand_too_deep(std::uint16_t limit) {
  ValidationErrorKind k = of(Kind::ExpandTooDeep);
  k.limit = limit;
  return k;
}

ValidationErrorKind ValidationErrorKind::key_selector(ir::source::SourceRef set) {
  ValidationErrorKind k = of(Kind::KeySelector);
  k.set = std::move(set);
  return k;
}

// The detail goes into `context`, not `rule`, and is printed after "nested insert: ".
ValidationErrorKind ValidationErrorKind::bad_nested_insert(std::string detail) {
  ValidationErrorKind k = of(Kind::BadNestedInsert);
  k.context = std::move(detail);
  return k;
}

// The count goes into `a` and the bound into `limit`, so 1200 elements against 1000 print "1200
// set elements exceed the limit of 1000".
ValidationErrorKind ValidationErrorKind::set_too_large(std::size_t count, std::uint32_t limit) {
  ValidationErrorKind k = of(Kind::SetTooLarge);
  k.a = count;
  k.limit = limit;
  return k;
}

ValidationErrorKind ValidationErrorKind::too_many_rows(std::size_t count, std::uint32_t limit) {
  ValidationErrorKind k = of(Kind::TooManyRows);
  k.a = count;
  k.limit = limit;
  return k;
}

// Wraps the batch error whole; its own `limit` and `param` stay inside it and do not fill the
// fields of the same name out here.
ValidationErrorKind ValidationErrorKind::batch_error(BatchError error) {
  ValidationErrorKind k = of(Kind::Batch);
  k.batch = std::move(error);
  return k;
}

// Every field but `type_error` is in the tie. A new payload field has to be added there, or errors
// that differ only in it would compare equal.
bool operator==(const ValidationErrorKind& x, const ValidationErrorKind& y) {
  const auto fields = [](const ValidationErrorKind& k) {
    return std::tie(k.kind, k.plan, k.expr, k.param, k.expand, k.set, k.context, k.rule, k.name, k.first, k.second, k.a,
                    k.b, k.c, k.limit, k.batch);
  };
  if (fields(x) != fields(y)) return false;
  // A type error has no equality of its own; what it says and where decide.
  if (x.type_error.has_value() != y.type_error.has_value()) return false;
  // Both sides have a type error or neither does by now, so testing `x` alone is enough before
  // both are dereferenced. Two type errors match when they name the same expression and print the
  // same text.
  return !x.type_error ||
         (x.type_error->expr == y.type_error->expr && to_string(*x.type_error) == to_string(*y.type_error));
}

std::string to_string(const ValidationErrorKind& k) {
  // Takes the widest of the number types used below, so the 32-bit limits and the sizes print the
  // same way.
  const auto n = [](std::size_t v) { return std::to_string(v); };
  switch (k.kind) {
    case Kind::MissingNode: return ir::id::to_string(k.plan) + " does not exist";
    case Kind::MissingExpr: return "expression " + ir::id::to_string(k.expr) + " does not exist";
    case Kind::NotATree:
      return ir::id::to_string(k.plan) + " is reached from more than one place, or from below itself (plans are trees)";
    case Kind::PlanTooDeep: return "plan depth exceeds the limit of " + n(k.limit);
    case Kind::UnknownEntitySet: return "unknown entity set " + ir::source::to_string(k.set);
    // An error made through `of` alone has no type error; the message then ends after the colon
    // instead of reading an empty optional.
    case Kind::TypeCheck:
      return k.context + ": " + (k.type_error ? velid_webdata_typing::typing::to_string(*k.type_error) : std::string());
    case Kind::UnknownColumn: return "unknown column " + code(k.name.str());
    case Kind::DuplicateColumn: return "duplicate column " + code(k.name.str());
    case Kind::ColumnTypeMismatch:
      return "column " + code(k.name.str()) + " is " + ir::types::to_string(k.first) + ", found " +
             ir::types::to_string(k.second);
    case Kind::NeedsCollation: return k.context + ": string needs an explicit collation";
    case Kind::CollationOnNonString: return k.context + ": collation given for a non-string";
    case Kind::NoOrdering: return k.context + ": " + ir::types::to_string(k.first) + " has no ordering";
    case Kind::NotComparable: return k.context + ": " + ir::types::to_string(k.first) + " cannot be compared";
    case Kind::Unresolved: return k.context + ": unresolved collation or enum literal (run typing::resolve first)";
    case Kind::ParamTypes:
      return ir::id::to_string(k.param) + " is used with types " + ir::types::to_string(k.first) + " and " +
             ir::types::to_string(k.second);
    case Kind::Rule: return k.context + ": " + k.rule;
    case Kind::RowWidth: return "row " + n(k.a) + " has " + n(k.b) + " cells, expected " + n(k.c);
    case Kind::NonConstantCell:
      return "cell [" + n(k.a) + "][" + n(k.b) + "] refers to a row field; cells must be constant";
    case Kind::KeysetNeedsSort: return "keyset paging needs sorted input";
    case Kind::KeysetArity: return "keyset position has " + n(k.a) + " values for " + n(k.b) + " sort keys";
    case Kind::ExpandLeaf:
      return "the expanded sub-plan's correlation leaf must be a scan of " + ir::source::to_string(k.set) +
             " or an input";
    case Kind::CorrelationLeaf:
      return "correlated sub-plan " + ir::id::to_string(k.plan) +
             " must have a scan or an input as its correlation leaf";
    case Kind::SharedExpand: return ir::plan::to_string(k.expand) + " is used by more than one `Expand`";
    case Kind::ExpandTooDeep: return "expand nesting exceeds the limit of " + n(k.limit);
    case Kind::UnionColumns: return "union inputs have different columns";
    case Kind::MisplacedWrite:
      return "a write cannot appear here (only at the root, as a batch operation, nested insert or DMI default plan)";
    case Kind::KeySelector: return "a key selector must name exactly the key fields of " + ir::source::to_string(k.set);
    case Kind::BadNestedInsert: return "nested insert: " + k.context;
    case Kind::SetTooLarge: return n(k.a) + " set elements exceed the limit of " + n(k.limit);
    case Kind::TooManyRows: return n(k.a) + " inserted rows exceed the limit of " + n(k.limit);
    // Guarded like the type error: without a payload only the "batch: " prefix is printed.
    case Kind::Batch: return "batch: " + (k.batch ? to_string(*k.batch) : std::string());
  }
  return {};
}

// Prefixes nest from the outside in: at node 3, `no_such_field` for operation 2 and the field "id"
// prints "plan#3: batch: operation 2 returns no field `id`".
std::string to_string(const ValidationError& e) { return ir::id::to_string(e.node) + ": " + to_string(e.kind); }

}  // namespace velid_webdata_validate::validate
