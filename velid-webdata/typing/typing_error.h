// The findings of the type checker. A finding names the node, the label path
// from the typed root down to it, where it came from in the request text and
// the predicates around it, so that a message can point at the request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/shared_str.h"
#include "velid-webdata/ir/types.h"

namespace velid_webdata_typing::typing {

namespace ir = velid_webdata_ir;

struct TypeErrorKind {
  enum class Kind : std::uint8_t {
    NoSuchField,
    CollectionPath,
    NoProperties,
    LambdaVariableOutside,
    CannotCompare,
    Unordered,
    CollationRequired,
    CollationNotApplicable,
    ExpectedBoolean,
    OperatorNotDefined,
    NegationNotDefined,
    ArgumentCount,
    FunctionNotDefined,
    LikeOperands,
    RegexOperands,
    CaseResults,
    CannotCast,
    ExpectedCollection,
    NotEnumMember,
    WidthNotInt64,
    NoSuchSubplan,
  };
  Kind kind = Kind::NoSuchField;
  // Payloads; which are set depends on the kind (see the constructors).
  std::string text;                   // path, op, function name
  std::string expected;               // ArgumentCount: "0", "1", "2", "1 or 2", "2 or 3"
  std::size_t found = 0;              // ArgumentCount
  ir::types::Type a;                  // ty, lhs, input, first, from
  ir::types::Type b;                  // rhs, pattern, other, to
  std::vector<ir::types::Type> args;  // FunctionNotDefined
  ir::shared_str::SharedStr name;     // LambdaVariableOutside, NotEnumMember's enum
  ir::shared_str::SharedStr member;   // NotEnumMember
  ir::id::PlanId plan;                // NoSuchSubplan

  static TypeErrorKind no_such_field(std::string path) { return with_text(Kind::NoSuchField, std::move(path)); }
  static TypeErrorKind collection_path(std::string path) { return with_text(Kind::CollectionPath, std::move(path)); }
  static TypeErrorKind no_properties(ir::types::Type ty, std::string path);
  static TypeErrorKind lambda_variable_outside(ir::shared_str::SharedStr name);
  static TypeErrorKind cannot_compare(ir::types::Type lhs, ir::types::Type rhs) {
    return with_types(Kind::CannotCompare, std::move(lhs), std::move(rhs));
  }
  static TypeErrorKind unordered(ir::types::Type ty) { return with_types(Kind::Unordered, std::move(ty), {}); }
  static TypeErrorKind of(Kind k) {
    // Assigned rather than designated: g++ flags the other members as
    // missing initializers (-Wmissing-field-initializers).
    TypeErrorKind e;
    e.kind = k;
    return e;
  }
  static TypeErrorKind expected_boolean(ir::types::Type ty) {
    return with_types(Kind::ExpectedBoolean, std::move(ty), {});
  }
  static TypeErrorKind operator_not_defined(ir::types::Type lhs, ir::types::Type rhs, std::string op);
  static TypeErrorKind negation_not_defined(ir::types::Type ty) {
    return with_types(Kind::NegationNotDefined, std::move(ty), {});
  }
  static TypeErrorKind argument_count(std::string name, std::string expected, std::size_t found);
  static TypeErrorKind function_not_defined(std::vector<ir::types::Type> args, std::string name);
  static TypeErrorKind like_operands(ir::types::Type input, ir::types::Type pattern) {
    return with_types(Kind::LikeOperands, std::move(input), std::move(pattern));
  }
  static TypeErrorKind regex_operands(ir::types::Type input, ir::types::Type pattern) {
    return with_types(Kind::RegexOperands, std::move(input), std::move(pattern));
  }
  static TypeErrorKind case_results(ir::types::Type first, ir::types::Type other) {
    return with_types(Kind::CaseResults, std::move(first), std::move(other));
  }
  static TypeErrorKind cannot_cast(ir::types::Type from, ir::types::Type to) {
    return with_types(Kind::CannotCast, std::move(from), std::move(to));
  }
  static TypeErrorKind expected_collection(ir::types::Type ty) {
    return with_types(Kind::ExpectedCollection, std::move(ty), {});
  }
  static TypeErrorKind not_enum_member(ir::shared_str::SharedStr enum_name, ir::shared_str::SharedStr member);
  static TypeErrorKind no_such_subplan(ir::id::PlanId plan);

  friend bool operator==(const TypeErrorKind&, const TypeErrorKind&) = default;

 private:
  static TypeErrorKind with_text(Kind k, std::string text) {
    TypeErrorKind e;
    e.kind = k;
    e.text = std::move(text);
    return e;
  }
  static TypeErrorKind with_types(Kind k, ir::types::Type a, ir::types::Type b) {
    TypeErrorKind e;
    e.kind = k;
    e.a = std::move(a);
    e.b = std::move(b);
    return e;
  }
};

// The kind's message: "cannot compare int64 with string".
std::string to_string(const TypeErrorKind& k);

struct TypeError {
  TypeErrorKind kind;
  std::string path;  // child labels from the typed root, joined with "/"
  ir::expr::Origin origin;
  std::vector<ir::id::ExprId> predicates;  // innermost first
  ir::id::ExprId expr;
};

// The message, then " at " and the path when there is one, then the origin in
// parentheses when it is known: "cannot compare int64 with string at set[1] (12..19)".
std::string to_string(const TypeError& e);

}  // namespace velid_webdata_typing::typing
