/*
 * Builds the findings whose factories are not inline in the header, and turns findings into the
 * messages people read. A builder starts from a default-constructed value and fills only the
 * fields its kind uses, so the defaulted equality compares two findings of the same kind by their
 * payload. The message side picks the same fields back out by kind, which means a builder and its
 * case in the switch must agree on which field holds what. The text of a whole error is its kind's
 * message with the place appended.
 */
#include "velid-webdata/typing/typing_error.h"

namespace velid_webdata_typing::typing {

using ir::types::to_string;

// The type goes into `a` and the path into `text`; `b` stays a default Type, which the message for
// this kind does not read.
TypeErrorKind TypeErrorKind::no_properties(ir::types::Type ty, std::string path) {
  TypeErrorKind e = with_types(Kind::NoProperties, std::move(ty), {});
  e.text = std::move(path);
  return e;
}

TypeErrorKind TypeErrorKind::lambda_variable_outside(ir::shared_str::SharedStr name) {
  TypeErrorKind e;
  e.kind = Kind::LambdaVariableOutside;
  e.name = std::move(name);
  return e;
}

TypeErrorKind TypeErrorKind::operator_not_defined(ir::types::Type lhs, ir::types::Type rhs, std::string op) {
  TypeErrorKind e = with_types(Kind::OperatorNotDefined, std::move(lhs), std::move(rhs));
  e.text = std::move(op);
  return e;
}

// The accepted count travels as text because it can be a choice: `db.round` without arguments
// reads "`db.round` takes 1 or 2 argument(s), found 0".
TypeErrorKind TypeErrorKind::argument_count(std::string name, std::string expected, std::size_t found) {
  TypeErrorKind e = with_text(Kind::ArgumentCount, std::move(name));
  e.expected = std::move(expected);
  e.found = found;
  return e;
}

TypeErrorKind TypeErrorKind::function_not_defined(std::vector<ir::types::Type> args, std::string name) {
  TypeErrorKind e = with_text(Kind::FunctionNotDefined, std::move(name));
  e.args = std::move(args);
  return e;
}

// Both parameters have the same type, so swapping them would still compile; `name` takes the enum
// and `member` the literal that was looked up in it.
TypeErrorKind TypeErrorKind::not_enum_member(ir::shared_str::SharedStr enum_name, ir::shared_str::SharedStr member) {
  TypeErrorKind e;
  e.kind = Kind::NotEnumMember;
  e.name = std::move(enum_name);
  e.member = std::move(member);
  return e;
}

TypeErrorKind TypeErrorKind::no_such_subplan(ir::id::PlanId plan) {
  TypeErrorKind e;
  e.kind = Kind::NoSuchSubplan;
  e.plan = plan;
  return e;
}

// The switch has no default, so a compiler that checks enum switches can point out a new kind
// without a message. The return after it serves only values outside the enumerators.
std::string to_string(const TypeErrorKind& k) {
  using K = TypeErrorKind::Kind;
  switch (k.kind) {
    case K::NoSuchField: return "unknown field `" + k.text + "`";
    case K::CollectionPath: return "`" + k.text + "` is a collection; use a lambda (any/all) to reach its elements";
    case K::NoProperties: return "`" + k.text + "` is " + to_string(k.a) + ", which has no properties";
    case K::LambdaVariableOutside:
      return "lambda variable `" + k.name.str() + "` is used outside the lambda that binds it";
    case K::CannotCompare: return "cannot compare " + to_string(k.a) + " with " + to_string(k.b);
    case K::Unordered: return to_string(k.a) + " has no ordering";
    case K::CollationRequired: return "comparison of strings needs an explicit collation";
    case K::CollationNotApplicable: return "collation given for a comparison that is not between strings";
    case K::ExpectedBoolean: return "expected a boolean, found " + to_string(k.a);
    case K::OperatorNotDefined:
      return "`" + k.text + "` is not defined for " + to_string(k.a) + " and " + to_string(k.b);
    case K::NegationNotDefined: return "negation is not defined for " + to_string(k.a);
    case K::ArgumentCount:
      return "`" + k.text + "` takes " + k.expected + " argument(s), found " + std::to_string(k.found);
    // The separator goes before every argument but the first, so int64 and string print as
    // "(int64, string)" and an empty list as "()".
    case K::FunctionNotDefined: {
      std::string args;
      for (std::size_t i = 0; i < k.args.size(); ++i) {
        if (i > 0) args += ", ";
        args += to_string(k.args[i]);
      }
      return "`" + k.text + "` is not defined for (" + args + ")";
    }
    case K::LikeOperands:
      return "like input and pattern must be strings, found " + to_string(k.a) + " and " + to_string(k.b);
    case K::RegexOperands:
      return "regex input and pattern must be strings, found " + to_string(k.a) + " and " + to_string(k.b);
    case K::CaseResults: return "`case` results have incompatible types " + to_string(k.a) + " and " + to_string(k.b);
    case K::CannotCast: return "cannot cast " + to_string(k.a) + " to " + to_string(k.b);
    case K::ExpectedCollection: return "expected a collection, found " + to_string(k.a);
    case K::NotEnumMember: return "`" + k.member.str() + "` is not a member of enum type " + k.name.str();
    case K::WidthNotInt64: return "an integer width applies only to casts to int64";
    case K::NoSuchSubplan:
      return "sub-plan " + ir::id::to_string(k.plan) + " is unknown or does not have exactly one column";
  }
  return "type error";
}

// An empty path or an unset origin adds nothing, not even its " at " or parentheses. The
// surrounding predicates and the node id are left out of the text, so a caller that needs them
// must read the fields.
std::string to_string(const TypeError& e) {
  std::string out = to_string(e.kind);
  if (!e.path.empty()) out += " at " + e.path;
  if (e.origin.kind != ir::expr::Origin::Kind::Unset) out += " (" + ir::expr::to_string(e.origin) + ")";
  return out;
}

}  // namespace velid_webdata_typing::typing
