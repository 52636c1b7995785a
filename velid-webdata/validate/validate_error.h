// The findings of plan validation: one `ValidationError` per problem, reported
// at a plan node, and the `BatchError`s of the batch rules it carries. Both are
// plain values that print as whole sentences:
//
//   ValidationError{PlanId{3}, ValidationErrorKind::keyset_needs_sort()}
//   // prints "plan#3: keyset paging needs sorted input"
//
// Payload fields that a kind does not use keep their defaults, so two errors
// compare equal exactly when they say the same thing. `NodePlace` is where a
// node sits in its parent, which decides whether a write may stand there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/ir/shared_str.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/ir/types.h"
#include "velid-webdata/typing/typing_error.h"

namespace velid_webdata_validate::validate {

namespace ir = velid_webdata_ir;

enum class NodePlace : std::uint8_t { Root = 0, Operation = 1, Nested = 2 };

struct BatchError {
  enum class Kind : std::uint8_t {
    OperationOutOfRange,
    SelfDependency,
    DependencyCycle,
    ChainTooLong,
    TooManyOperations,
    SharedGroupMember,
    EmptyGroup,
    ParamNotInOperation,
    BindingType,
    NoSuchField,
    NotAtRoot,
  };
  Kind kind = Kind::NotAtRoot;
  std::uint32_t operation = 0;
  std::size_t count = 0;  // ChainTooLong: the length; TooManyOperations: the count
  std::uint32_t limit = 0;
  ir::id::ParamId param;
  ir::shared_str::SharedStr field;
  ir::types::Type field_type;
  ir::types::Type param_type;

  static BatchError operation_out_of_range(std::uint32_t op) { return with_operation(Kind::OperationOutOfRange, op); }
  static BatchError self_dependency(std::uint32_t op) { return with_operation(Kind::SelfDependency, op); }
  static BatchError dependency_cycle(std::uint32_t op) { return with_operation(Kind::DependencyCycle, op); }
  static BatchError chain_too_long(std::size_t length, std::uint16_t limit);
  static BatchError too_many_operations(std::size_t count, std::uint32_t limit);
  static BatchError shared_group_member(std::uint32_t op) { return with_operation(Kind::SharedGroupMember, op); }
  static BatchError empty_group() { return of(Kind::EmptyGroup); }
  static BatchError param_not_in_operation(ir::id::ParamId param, std::uint32_t op);
  static BatchError binding_type(ir::shared_str::SharedStr field, std::uint32_t op, ir::types::Type field_type,
                                 ir::id::ParamId param, ir::types::Type param_type);
  static BatchError no_such_field(std::uint32_t op, ir::shared_str::SharedStr field);
  static BatchError not_at_root() { return of(Kind::NotAtRoot); }

  friend bool operator==(const BatchError&, const BatchError&) = default;

 private:
  static BatchError of(Kind k) {
    BatchError e;
    e.kind = k;
    return e;
  }
  static BatchError with_operation(Kind k, std::uint32_t op) {
    BatchError e = of(k);
    e.operation = op;
    return e;
  }
};

std::string to_string(const BatchError& e);

struct ValidationErrorKind {
  enum class Kind : std::uint8_t {
    MissingNode,
    MissingExpr,
    NotATree,
    PlanTooDeep,
    UnknownEntitySet,
    TypeCheck,
    UnknownColumn,
    DuplicateColumn,
    ColumnTypeMismatch,
    NeedsCollation,
    CollationOnNonString,
    NoOrdering,
    NotComparable,
    Unresolved,
    ParamTypes,
    Rule,
    RowWidth,
    NonConstantCell,
    KeysetNeedsSort,
    KeysetArity,
    ExpandLeaf,
    CorrelationLeaf,
    SharedExpand,
    ExpandTooDeep,
    UnionColumns,
    MisplacedWrite,
    KeySelector,
    BadNestedInsert,
    SetTooLarge,
    TooManyRows,
    Batch,
  };
  Kind kind = Kind::MissingNode;
  // MissingNode, NotATree, CorrelationLeaf.
  ir::id::PlanId plan;
  ir::id::ExprId expr;        // MissingExpr
  ir::id::ParamId param;      // ParamTypes
  ir::plan::ExpandId expand;  // SharedExpand
  ir::source::SourceRef set;  // UnknownEntitySet, ExpandLeaf, KeySelector
  // The fixed text naming the part of the node that is wrong (TypeCheck,
  // NeedsCollation, CollationOnNonString, NoOrdering, NotComparable,
  // Unresolved, Rule), or the detail of BadNestedInsert.
  std::string context;
  std::string rule;                // Rule
  ir::shared_str::SharedStr name;  // UnknownColumn, DuplicateColumn, ColumnTypeMismatch
  // ColumnTypeMismatch: expected, found; ParamTypes: first, other; NoOrdering
  // and NotComparable: the type in `first`.
  ir::types::Type first;
  ir::types::Type second;
  // RowWidth: row, cells, expected; NonConstantCell: row, column;
  // KeysetArity: values, keys; SetTooLarge and TooManyRows: the count in `a`.
  std::size_t a = 0;
  std::size_t b = 0;
  std::size_t c = 0;
  std::uint32_t limit = 0;  // PlanTooDeep, ExpandTooDeep, SetTooLarge, TooManyRows
  std::optional<velid_webdata_typing::typing::TypeError> type_error;  // TypeCheck
  std::optional<BatchError> batch;                                    // Batch

  static ValidationErrorKind missing_node(ir::id::PlanId p);
  static ValidationErrorKind missing_expr(ir::id::ExprId e);
  static ValidationErrorKind not_a_tree(ir::id::PlanId child);
  static ValidationErrorKind plan_too_deep(std::uint16_t limit);
  static ValidationErrorKind unknown_entity_set(ir::source::SourceRef set);
  static ValidationErrorKind type_check(std::string context, velid_webdata_typing::typing::TypeError error);
  static ValidationErrorKind unknown_column(ir::shared_str::SharedStr name);
  static ValidationErrorKind duplicate_column(ir::shared_str::SharedStr name);
  static ValidationErrorKind column_type_mismatch(ir::shared_str::SharedStr name, ir::types::Type expected,
                                                  ir::types::Type found);
  static ValidationErrorKind needs_collation(std::string context);
  static ValidationErrorKind collation_on_non_string(std::string context);
  static ValidationErrorKind no_ordering(std::string context, ir::types::Type type);
  static ValidationErrorKind not_comparable(std::string context, ir::types::Type type);
  static ValidationErrorKind unresolved(std::string context);
  static ValidationErrorKind param_types(ir::id::ParamId param, ir::types::Type first, ir::types::Type other);
  static ValidationErrorKind rule_broken(std::string context, std::string rule);
  static ValidationErrorKind row_width(std::size_t row, std::size_t cells, std::size_t expected);
  static ValidationErrorKind non_constant_cell(std::size_t row, std::size_t column);
  static ValidationErrorKind keyset_needs_sort() { return of(Kind::KeysetNeedsSort); }
  static ValidationErrorKind keyset_arity(std::size_t values, std::size_t keys);
  static ValidationErrorKind expand_leaf(ir::source::SourceRef set);
  static ValidationErrorKind correlation_leaf(ir::id::PlanId sub_plan);
  static ValidationErrorKind shared_expand(ir::plan::ExpandId expand);
  static ValidationErrorKind expand_too_deep(std::uint16_t limit);
  static ValidationErrorKind union_columns() { return of(Kind::UnionColumns); }
  static ValidationErrorKind misplaced_write() { return of(Kind::MisplacedWrite); }
  static ValidationErrorKind key_selector(ir::source::SourceRef set);
  static ValidationErrorKind bad_nested_insert(std::string detail);
  static ValidationErrorKind set_too_large(std::size_t count, std::uint32_t limit);
  static ValidationErrorKind too_many_rows(std::size_t count, std::uint32_t limit);
  static ValidationErrorKind batch_error(BatchError error);
  static ValidationErrorKind of(Kind k) {
    ValidationErrorKind e;
    e.kind = k;
    return e;
  }

  friend bool operator==(const ValidationErrorKind& x, const ValidationErrorKind& y);
};

// The kind's message: "unknown column `name`".
std::string to_string(const ValidationErrorKind& k);

struct ValidationError {
  ir::id::PlanId node;
  ValidationErrorKind kind;
  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

// "plan#4: unknown column `name`".
std::string to_string(const ValidationError& e);

}  // namespace velid_webdata_validate::validate
