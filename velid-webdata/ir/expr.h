// Expression nodes of the IR. An Expr never owns another Expr: operands are
// ExprIds of nodes in the same arena, and sub-plans are referenced by PlanId.
// The order of children (`children`, `for_each_child`, `map_children`) is a
// contract every visitor of the system relies on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/shared_str.h"
#include "velid-webdata/ir/types.h"
#include "velid-webdata/ir/value.h"

namespace velid_webdata_ir::expr {

// Keyword text and enumerator are mapped outside this header, so adding an operator here also
// means extending keyword().
enum class CompareOp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge, NotDistinct, Distinct };
std::string_view keyword(CompareOp op);

enum class ArithOp : std::uint8_t { Add, Sub, Mul, Div, DivBy, Mod };
std::string_view keyword(ArithOp op);
std::string_view debug_name(ArithOp op);

enum class LambdaKind : std::uint8_t { Any, All, Count };
std::string_view keyword(LambdaKind k);

enum class RegexSyntax : std::uint8_t { EcmaScript, Java, Pcre };
std::string_view keyword(RegexSyntax s);

enum class DbOp : std::uint8_t {
  Add,
  Sub,
  Mul,
  Div,
  Round,
  ToText,
  ToInteger,
  ToDouble,
  ToDate,
  ToDateTime,
  ToTime,
};
std::string_view keyword(DbOp op);
// Exact, case-sensitive.
std::optional<DbOp> db_op_from_keyword(std::string_view text);

// Enumerators carry no argument counts. Call::args can hold any number of ids, and the accepted
// counts are only described by arg_count_text.
enum class Func : std::uint8_t {
  Concat,
  Contains,
  StartsWith,
  EndsWith,
  IndexOf,
  Length,
  Substring,
  HasSubset,
  HasSubsequence,
  ToLower,
  ToUpper,
  Trim,
  Date,
  Time,
  Year,
  Month,
  Day,
  Hour,
  Minute,
  Second,
  FractionalSeconds,
  TotalOffsetMinutes,
  TotalSeconds,
  Now,
  MinDateTime,
  MaxDateTime,
  Ceiling,
  Floor,
  Round,
  Has,
};
// Has is the last enumerator and has the value 29, so the count is 30. The number is written by
// hand and nothing here ties it to the enum: adding a function means raising it in the same
// change.
inline constexpr std::size_t kFuncCount = 30;
std::string_view name(Func f);
// The argument counts typing accepts, as error messages write them ("2 or 3").
std::string_view arg_count_text(Func f);
// The first function whose name equals text ignoring ASCII letter case.
std::optional<Func> func_from_name(std::string_view text);

// Kind says which of the other fields carry meaning: start and end for Span, text for Text, none
// for Unset. The factories below fill the fields by position, so reordering the members changes
// what they set.
struct Origin {
  enum class Kind : std::uint8_t { Unset, Span, Text };
  Kind kind = Kind::Unset;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  shared_str::SharedStr text;
  static Origin span(std::uint32_t s, std::uint32_t e) { return {Kind::Span, s, e, {}}; }
  static Origin of_text(shared_str::SharedStr t) { return {Kind::Text, 0, 0, std::move(t)}; }
};
std::string to_string(const Origin& o);  // "?", "3..9", or the text

// One correlation condition between an outer row and a sub-plan's rows.
struct KeyPair {
  shared_str::SharedStr outer;
  shared_str::SharedStr inner;
  std::optional<collation::Collation> collation;
  // Takes the pair by value, so the caller's copy stays as it was. A collation already present in
  // the pair is replaced.
  static KeyPair with_collation(KeyPair pair, collation::Collation c) {
    pair.collation = std::move(c);
    return pair;
  }
};

// Names the sub-plan by id and holds none of its nodes. An empty correlation means that no
// condition ties its rows to the outer row.
struct SubPlan {
  id::PlanId plan;
  std::vector<KeyPair> correlation;
  static SubPlan make(id::PlanId p) { return SubPlan{p, {}}; }
  static SubPlan correlated_on(id::PlanId p, std::vector<KeyPair> keys) { return SubPlan{p, std::move(keys)}; }
};

// Kind selects the one member that counts; the factories leave the other two default-constructed.
// Code that reads collection or sub without testing kind first gets a default id instead of an
// error.
struct InSet {
  enum class Kind : std::uint8_t { List, Collection, SubPlan };
  Kind kind = Kind::List;
  std::vector<id::ExprId> list;         // List
  id::ExprId collection;                // Collection
  velid_webdata_ir::expr::SubPlan sub;  // SubPlan
  static InSet of_list(std::vector<id::ExprId> ids) { return InSet{Kind::List, std::move(ids), {}, {}}; }
  static InSet of_collection(id::ExprId id) { return InSet{Kind::Collection, {}, id, {}}; }
  static InSet of_sub_plan(velid_webdata_ir::expr::SubPlan s) { return InSet{Kind::SubPlan, {}, {}, std::move(s)}; }
};

struct Literal {
  value::Value value;
};
// A leaf for child traversal. The variable is a VarId and not an expression, so a pass that
// renumbers variables has to treat Field itself, as for_each_child will not lead it there.
struct Field {
  std::optional<id::VarId> var;
  std::vector<shared_str::SharedStr> path;
};
struct Compare {
  CompareOp op;
  std::optional<collation::Collation> collation;
  id::ExprId lhs, rhs;
};
// The type accepts any number of operands, including none or one, so visitors cannot count on two.
struct And {
  std::vector<id::ExprId> operands;
};
struct Or {
  std::vector<id::ExprId> operands;
};
struct Not {
  id::ExprId operand;
};
struct IsNull {
  id::ExprId operand;
};
struct IsTrue {
  id::ExprId operand;
};
struct Neg {
  id::ExprId operand;
};
struct Arith {
  ArithOp op;
  id::ExprId lhs, rhs;
};
struct In {
  std::optional<collation::Collation> collation;
  id::ExprId subject;
  InSet set;
};
struct Regex {
  id::ExprId subject, pattern;
  RegexSyntax syntax;
  collation::CaseMode case_mode;
};
struct Call {
  Func func;
  std::optional<collation::Collation> collation;
  std::vector<id::ExprId> args;
};
struct CaseArm {
  id::ExprId when, then;
};
// There is no slot for an else value, only arms. Each arm adds two children, so the child count is
// twice the number of arms.
struct Case {
  std::vector<CaseArm> arms;
};
struct Cast {
  types::Type target;
  std::optional<types::IntWidth> width;
  id::ExprId operand;
};
struct IsOf {
  types::Type type;
  id::ExprId operand;
};
struct Like {
  std::optional<collation::Collation> collation;
  id::ExprId input, pattern;
};
// The variable and the predicate share one optional in Lambda, so a lambda has both or neither.
struct LambdaBinding {
  id::VarId var;
  id::ExprId predicate;
};
struct Lambda {
  LambdaKind kind;
  id::ExprId collection;
  std::optional<LambdaBinding> binding;
};
// The sub-plan is not a child expression: an Exists reports zero children, and its plan is reached
// through sub_plan().
struct Exists {
  SubPlan sub;
};
struct EnumMember {
  shared_str::SharedStr enum_name;
  std::vector<shared_str::SharedStr> members;
};
struct Subquery {
  SubPlan sub;
};
struct Param {
  types::Type type;
  id::ParamId id;
};
struct Db {
  DbOp op;
  std::vector<id::ExprId> args;
};

// A tagged union of the node records above. Kind and Node must list the same names in the same
// order, because kind() is computed from the variant's index. A new node type therefore goes into
// both lists at the same place, and into visit_children if it has operands.
struct Expr {
  enum class Kind : std::uint8_t {
    Literal,
    Field,
    Compare,
    And,
    Or,
    Not,
    IsNull,
    IsTrue,
    Neg,
    Arith,
    In,
    Regex,
    Call,
    Case,
    Cast,
    IsOf,
    Like,
    Lambda,
    Exists,
    EnumMember,
    Subquery,
    Param,
    Db,
  };
  // Alternatives in the order of Kind.
  using Node = std::variant<expr::Literal, expr::Field, expr::Compare, expr::And, expr::Or, expr::Not, expr::IsNull,
                            expr::IsTrue, expr::Neg, expr::Arith, expr::In, expr::Regex, expr::Call, expr::Case,
                            expr::Cast, expr::IsOf, expr::Like, expr::Lambda, expr::Exists, expr::EnumMember,
                            expr::Subquery, expr::Param, expr::Db>;
  Node node;

  // Node records convert; a temporary record moves straight into the node.
  // Constrained to other types, so copies and moves of an Expr still take the
  // special members.
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Expr>) Expr(T&& n)  // NOLINT(bugprone-forwarding-reference-overload)
      : node(std::forward<T>(n)) {}

  // For example, Compare is the third alternative, so index 2 becomes Kind::Compare, which also
  // has the value 2.
  Kind kind() const { return static_cast<Kind>(node.index()); }
  // Null when the node holds another alternative, so the result doubles as a type test. The
  // pointer refers into this Expr and ends with it or when node is assigned another alternative.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&node);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&node);
  }

  std::vector<id::ExprId> children() const;
  std::size_t child_count() const;
  // A copy with its children replaced in order; none unless ids has exactly as
  // many entries as children() would return.
  std::optional<Expr> with_children(const std::vector<id::ExprId>& ids) const;
  // Called on a const Expr, so Self is deduced as const and the callback cannot change the ids it
  // sees.
  template <class F>
  void for_each_child(F&& f) const {
    visit_children(*this, [&](const id::ExprId& id) { f(id); });
  }
  // The callback gets a reference to each stored id and replaces a child by assigning to it. It
  // can neither add nor remove children, and plan ids in sub-plans are not passed to it.
  template <class F>
  void map_children(F&& f) {
    visit_children(*this, [&](id::ExprId& id) { f(id); });
  }
  // The sub-plan an Exists, a Subquery or an In over a sub-plan references.
  const SubPlan* sub_plan() const;
  SubPlan* sub_plan();

 private:
  // Self is either Expr or const Expr, which lets one body serve reading and rewriting, so the two
  // cannot differ in order.
  template <class Self, class F>
  static void visit_children(Self& self, F&& f);
};

std::string_view kind_name(Expr::Kind k);

// Defines the child order for for_each_child and map_children. Literal, Field, Exists, EnumMember,
// Subquery and Param match no branch and have no children. There is no final else to stop
// compilation, so a new node type with operands but no branch would silently look like a leaf.
template <class Self, class F>
void Expr::visit_children(Self& self, F&& f) {
  std::visit(
      [&](auto& n) {
        using T = std::decay_t<decltype(n)>;
        // T is the record type without const, so the comparisons hold for both forms of Self.
        if constexpr (std::is_same_v<T, expr::Compare> || std::is_same_v<T, expr::Arith>) {
          f(n.lhs);
          f(n.rhs);
        } else if constexpr (std::is_same_v<T, expr::And> || std::is_same_v<T, expr::Or>) {
          // The loop variable is a reference, so an id assigned by the callback lands in the node
          // and not in a copy.
          for (auto& id : n.operands) f(id);
        } else if constexpr (std::is_same_v<T, expr::Not> || std::is_same_v<T, expr::IsNull> ||
                             std::is_same_v<T, expr::IsTrue> || std::is_same_v<T, expr::Neg> ||
                             std::is_same_v<T, expr::Cast> || std::is_same_v<T, expr::IsOf>) {
          f(n.operand);
        } else if constexpr (std::is_same_v<T, expr::In>) {
          f(n.subject);
          // A set given by a sub-plan adds nothing here, leaving the subject as the only child.
          // With subject 9 and list 1, 2 the order is 9, 1, 2.
          if (n.set.kind == InSet::Kind::List) {
            for (auto& id : n.set.list) f(id);
          } else if (n.set.kind == InSet::Kind::Collection) {
            f(n.set.collection);
          }
        } else if constexpr (std::is_same_v<T, expr::Regex>) {
          f(n.subject);
          f(n.pattern);
        } else if constexpr (std::is_same_v<T, expr::Call> || std::is_same_v<T, expr::Db>) {
          for (auto& id : n.args) f(id);
        } else if constexpr (std::is_same_v<T, expr::Case>) {
          // Arms are interleaved: arms (1, 2) and (3, 4) give 1, 2, 3, 4, not all conditions
          // first.
          for (auto& arm : n.arms) {
            f(arm.when);
            f(arm.then);
          }
        } else if constexpr (std::is_same_v<T, expr::Like>) {
          f(n.input);
          f(n.pattern);
        } else if constexpr (std::is_same_v<T, expr::Lambda>) {
          f(n.collection);
          // A lambda without a binding has one child, with a binding two.
          if (n.binding) f(n.binding->predicate);
        }
      },
      self.node);
}

}  // namespace velid_webdata_ir::expr
