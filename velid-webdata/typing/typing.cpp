/*
 * Infers a type, a nullability and, for strings, a collation for the expressions reached from a
 * root, collecting errors rather than stopping at the first. Each check runs one Checker: visit
 * types a node, recursing into its children, and then derives the node's nullability and collation
 * from what the children recorded. That pass only reads the arena; collations still unresolved and
 * the values of enum members are queued in the Typing result. resolve later writes the queued
 * items into the arena, so it needs the Typing of an earlier check over that same arena, whose
 * expression ids it reuses.
 */
#include "velid-webdata/typing/typing.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velid-webdata/typing/typing_functions.h"
#include "velid-webdata/typing/typing_rules.h"
#include "velid-webdata/typing/typing_walk.h"

namespace velid_webdata_typing::typing {

namespace {

using ir::id::ExprId;
using ir::types::ScalarType;
using ir::types::Type;
using SK = ScalarType::Kind;
using OptType = std::optional<Type>;

// The outer kind is tested first, so a collection of strings is not taken for a string: its
// element type sits in another member.
bool scalar_of(const Type& t, SK k) { return t.kind == Type::Kind::Scalar && t.scalar.kind == k; }
bool null_of(const Type& t) { return t.kind == Type::Kind::Null; }
// Shared so the many nodes that type as boolean build no type of their own.
const Type& boolean_type() {
  static const Type boolean = Type::of(SK::Boolean);
  return boolean;
}
// Duration is left out on purpose: negation accepts it, but the arms of a case must not promote it
// together with numbers.
bool numeric_of(const Type& t) {
  return scalar_of(t, SK::Int64) || scalar_of(t, SK::Decimal) || scalar_of(t, SK::Double);
}

// One step of the path from the typed root down to an expression, such as
// "lhs", "and[2]" or "case[0]/then". Kept in parts and joined into text only
// when an error is reported: most typings report none.
struct Label {
  static constexpr std::size_t kNoIndex = static_cast<std::size_t>(-1);
  std::string_view head;  // static text, or a name that outlives the step
  // The sentinel is the largest size_t rather than 0, so the first operand still prints its index,
  // as in "and[0]".
  std::size_t index = kNoIndex;
  std::string_view tail;

  Label(const char* h) : head(h) {}  // NOLINT(google-explicit-constructor): a label is its text
  Label(std::string_view h, std::size_t i, std::string_view t = {}) : head(h), index(i), tail(t) {}
  // True for the label "", which error_at takes to mean that the error belongs to the current node
  // and the path gains no step.
  bool empty() const { return head.empty() && index == kNoIndex && tail.empty(); }
  void append_to(std::string& out) const {
    out += head;
    if (index != kNoIndex) {
      out += '[';
      out += std::to_string(index);
      out += ']';
    }
    out += tail;
  }
};

// One walk over one expression tree. The arena and catalog are held by reference and must outlive
// the object. path_, predicates_ and scope_ are stacks: whatever is pushed before a child is
// visited is popped right after it, so a new early return must not slip in between.
class Checker {
 public:
  Checker(const ir::arena::ExprArena& arena, const Catalog& catalog) : arena_(arena), catalog_(catalog) {}

  // Records the results even when the node has no type, so a parent can look up the entry of any
  // child it has visited.
  OptType visit(ExprId id) {
    const ir::expr::Expr& node = arena_.get(id);
    OptType t = type_node(id, node);
    out_.types.set(id, t);
    // Has to follow type_node: it reads the entries the children have just stored and, for a
    // field, the flag that field() left in field_nullable_.
    out_.nullable.set(id, nullable_of(id, node));
    // Only string-typed nodes get a collation entry. A kind not listed below, such as a literal,
    // stores an empty one, meaning it brings no collation of its own.
    if (t && scalar_of(*t, SK::String)) {
      std::optional<ir::collation::Collation> c;
      switch (node.kind()) {
        case ir::expr::Expr::Kind::Call:
        case ir::expr::Expr::Kind::Case:
        case ir::expr::Expr::Kind::Cast: c = operand_collation(node, out_.collations); break;
        // Takes the value and clears it, so the collation of this field can't be picked up by a
        // later node.
        case ir::expr::Expr::Kind::Field: c = std::exchange(field_collation_, std::nullopt); break;
        default: break;
      }
      out_.collations.set(id, std::move(c));
    }
    return t;
  }

  // Types an expression that must be a condition. A null type is accepted beside boolean, and an
  // expression without a type raises no second error here. The check runs before the pop, so the
  // error lists the failing predicate itself as its innermost one.
  OptType visit_predicate(ExprId id) {
    predicates_.push_back(id);
    OptType t = visit(id);
    if (t && !null_of(*t) && !scalar_of(*t, SK::Boolean)) error(id, TypeErrorKind::expected_boolean(*t));
    predicates_.pop_back();
    return t;
  }

  // Moves the result out, so it must be the last call on the object.
  Typing finish() { return std::move(out_); }

 private:
  // The label is gone again by the time the type is returned. A caller that then objects to the
  // child's type must use error_at to have the child named in the path.
  OptType child(Label label, ExprId id) {
    path_.push_back(label);
    OptType t = visit(id);
    path_.pop_back();
    return t;
  }

  // Types each argument of a call, labelled "name[i]"; every argument is
  // visited (and reports its own errors) even after one has no type, and then
  // the whole list has none.
  template <typename Ids>
  std::optional<std::vector<Type>> argument_types(std::string_view name, const Ids& ids) {
    std::vector<Type> args;
    args.reserve(ids.size());
    bool all = true;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      OptType t = child(Label(name, i), ids[i]);
      if (t) {
        args.push_back(std::move(*t));
      } else {
        all = false;
      }
    }
    // Types are appended without gaps only if each argument had one, so a returned list lines up
    // with the arguments by index; a partial list would shift them and is dropped.
    if (!all) return std::nullopt;
    return args;
  }

  void child_predicate(Label label, ExprId id) {
    path_.push_back(label);
    visit_predicate(id);
    path_.pop_back();
  }

  // Turns the current stacks into a report. With the labels "and"[2] and "lhs" on path_, the text
  // is "and[2]/lhs"; at the root it is empty.
  void error(ExprId at, TypeErrorKind kind) {
    std::string path;
    for (const auto& p : path_) {
      if (!path.empty()) path += '/';
      p.append_to(path);
    }
    // Copied in reverse, so the innermost enclosing predicate comes first and the outermost last.
    std::vector<ExprId> preds(predicates_.rbegin(), predicates_.rend());
    out_.errors.push_back(TypeError{std::move(kind), std::move(path), arena_.origin(at), std::move(preds), at});
  }

  // Reports against a child after its visit has ended, putting its label back on the path just for
  // this error.
  void error_at(Label label, ExprId at, TypeErrorKind kind) {
    if (!label.empty()) path_.push_back(label);
    error(at, std::move(kind));
    if (!label.empty()) path_.pop_back();
  }

  // Checks that the outer side of each key names a member of the current row, which is what a
  // lookup with no owner means. Each missing key gives its own error, and the caller carries on
  // typing.
  void correlation(ExprId at, const std::vector<ir::expr::KeyPair>& keys) {
    for (const auto& k : keys) {
      if (!catalog_.member_type(std::nullopt, k.outer.view())) {
        error(at, TypeErrorKind::no_such_field("$" + k.outer.str()));
      }
    }
  }

  // Decides what a node's collation slot means once its operand types are known. An empty slot is
  // an error for strings, and a concrete collation is an error for anything else. An unresolved
  // one is never an error: it is queued for resolve, with not_strings inverted into the rule's
  // string_comparison flag.
  void collation_rule(ExprId at, bool not_strings, const std::optional<ir::collation::Collation>& c) {
    if (!c) {
      if (!not_strings) error(at, TypeErrorKind::of(TypeErrorKind::Kind::CollationRequired));
      return;
    }
    if (c->kind == ir::collation::Collation::Kind::Unresolved) {
      // The operand collation is read from entries made during this walk, so the operands must
      // have been visited before this call.
      out_.collation_rules.push_back(
          CollationRule{at, !not_strings, operand_collation(arena_.get(at), out_.collations)});
      return;
    }
    if (not_strings) error(at, TypeErrorKind::of(TypeErrorKind::Kind::CollationNotApplicable));
  }

  // The field as its errors name it: the variable, then the first `segments`
  // path segments, joined by '/'.
  std::string field_text(const ir::expr::Field& f, std::size_t segments) const {
    std::string text;
    if (f.var) text = arena_.var(*f.var).name.str();
    for (std::size_t i = 0; i < segments; ++i) {
      if (!text.empty()) text += '/';
      text += f.path[i].view();
    }
    return text;
  }

  // Walks the path one segment at a time, with current as the type reached so far. It is empty
  // only before the first segment of a field without a variable, where the lookup goes to the row.
  // Nullability and collation go back to visit through two members, reset here so that nothing
  // from an earlier field survives.
  OptType field(ExprId id, const ir::expr::Field& f) {
    field_nullable_ = false;
    field_collation_.reset();
    OptType current;
    if (f.var) {
      const ScopeEntry* found = nullptr;
      // Searched from the innermost lambda outwards, so the nearest binding of a variable wins.
      for (auto it = scope_.rbegin(); it != scope_.rend(); ++it) {
        if (it->var == *f.var) {
          found = &*it;
          break;
        }
      }
      if (found == nullptr) {
        error(id, TypeErrorKind::lambda_variable_outside(arena_.var(*f.var).name));
        return std::nullopt;
      }
      current = found->ty;
      field_nullable_ = found->nullable;
    }
    for (std::size_t i = 0; i < f.path.size(); ++i) {
      const auto& seg = f.path[i];
      std::optional<std::string_view> owner;
      // Only a struct can be stepped into. For the path a/b where a is an Int64, the second round
      // fails and the error names "a", the part that has no properties.
      if (current) {
        if (current->kind == Type::Kind::Struct) {
          owner = current->name.view();
        } else if (current->kind == Type::Kind::Collection) {
          error(id, TypeErrorKind::collection_path(field_text(f, i)));
          return std::nullopt;
        } else {
          error(id, TypeErrorKind::no_properties(*current, field_text(f, i)));
          return std::nullopt;
        }
      }
      const auto member = catalog_.member_type(owner, seg.view());
      // Overwritten in each round, so the last segment decides the collation, whereas nullability
      // below builds up over the whole path.
      field_collation_ = catalog_.member_collation(owner, seg.view());
      if (!member) {
        // Counts the failing segment too: if b is missing in a/b, the error names "a/b".
        error(id, TypeErrorKind::no_such_field(field_text(f, i + 1)));
        return std::nullopt;
      }
      // One nullable step makes the whole path nullable, even if the last member itself is not.
      field_nullable_ = field_nullable_ || member->nullable;
      current = member->ty;
    }
    // No variable and no path stands for the whole row, which has a type only if the catalog
    // supplies one.
    if (f.path.empty() && !f.var) {
      current = catalog_.row_type();
      if (!current) {
        error(id, TypeErrorKind::no_such_field("$it"));
        return std::nullopt;
      }
    }
    return current;
  }

  // A regular expression or LIKE match: string (or null) operands, and a
  // collation for a LIKE between strings.
  template <class T>
  OptType match_node(ExprId id, const T& n) {
    using ir::expr::Like;
    using ir::expr::Regex;
    const Type& boolean = boolean_type();
    const ExprId input_id = [&] {
      if constexpr (std::is_same_v<T, Regex>) {
        return n.subject;
      } else {
        return n.input;
      }
    }();
    const OptType in = child("input", input_id);
    const OptType pat = child("pattern", n.pattern);
    // The result is boolean whatever the operands are, so a broken operand is reported once and
    // does not make the enclosing predicate fail as well.
    if (!in || !pat) return boolean;
    const auto ok = [](const Type& t) { return null_of(t) || scalar_of(t, SK::String); };
    if (!ok(*in) || !ok(*pat)) {
      if constexpr (std::is_same_v<T, Regex>) {
        error(id, TypeErrorKind::regex_operands(*in, *pat));
      } else {
        error(id, TypeErrorKind::like_operands(*in, *pat));
      }
      return boolean;
    }
    if constexpr (std::is_same_v<T, Like>) {
      // A null operand makes this something other than a string comparison, so a concrete
      // collation on it is then reported as not applicable.
      collation_rule(id, !(scalar_of(*in, SK::String) && scalar_of(*pat, SK::String)), n.collation);
    }
    return boolean;
  }

  // Picks the typing rule by node type. Conditions return boolean even when an operand is wrong,
  // while nodes whose type depends on their operands return nothing, which keeps one mistake from
  // causing a chain of errors further up.
  OptType type_node(ExprId id, const ir::expr::Expr& node) {
    using namespace ir::expr;
    const Type& boolean = boolean_type();
    return std::visit(
        [&](const auto& n) -> OptType {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, Literal>) {
            return ir::value::type_of(n.value);
          } else if constexpr (std::is_same_v<T, Field>) {
            return field(id, n);
          } else if constexpr (std::is_same_v<T, Compare>) {
            const OptType l = child("lhs", n.lhs);
            const OptType r = child("rhs", n.rhs);
            if (!l || !r) return boolean;
            const bool ordered =
                n.op == CompareOp::Lt || n.op == CompareOp::Le || n.op == CompareOp::Gt || n.op == CompareOp::Ge;
            // Yields either an error or a flag that is true when the comparison is not between
            // strings, the sense that collation_rule expects.
            const auto c = comparable(*l, *r, ordered);
            if (const auto* k = std::get_if<TypeErrorKind>(&c)) {
              error(id, *k);
            } else {
              collation_rule(id, std::get<bool>(c), n.collation);
            }
            return boolean;
          } else if constexpr (std::is_same_v<T, And> || std::is_same_v<T, Or>) {
            const std::string_view head = std::is_same_v<T, And> ? "and" : "or";
            for (std::size_t i = 0; i < n.operands.size(); ++i) child_predicate(Label(head, i), n.operands[i]);
            return boolean;
          } else if constexpr (std::is_same_v<T, Not>) {
            child_predicate("not", n.operand);
            return boolean;
          } else if constexpr (std::is_same_v<T, IsTrue>) {
            child_predicate("istrue", n.operand);
            return boolean;
          } else if constexpr (std::is_same_v<T, IsNull>) {
            // The operand's type does not matter here, but the visit is still needed to record its
            // entries and report errors inside it.
            child("isnull", n.operand);
            return boolean;
          } else if constexpr (std::is_same_v<T, IsOf>) {
            child("isof", n.operand);
            return boolean;
          } else if constexpr (std::is_same_v<T, Neg>) {
            OptType t = child("neg", n.operand);
            if (!t) return std::nullopt;
            if (null_of(*t) || numeric_of(*t) || scalar_of(*t, SK::Duration)) return t;
            error(id, TypeErrorKind::negation_not_defined(*t));
            return std::nullopt;
          } else if constexpr (std::is_same_v<T, Arith>) {
            const OptType l = child("lhs", n.lhs);
            const OptType r = child("rhs", n.rhs);
            if (!l || !r) return std::nullopt;
            OptType t = arithmetic(n.op, *l, *r);
            if (!t) error(id, TypeErrorKind::operator_not_defined(*l, *r, std::string(keyword(n.op))));
            return t;
          } else if constexpr (std::is_same_v<T, Regex> || std::is_same_v<T, Like>) {
            return match_node(id, n);
          } else if constexpr (std::is_same_v<T, In>) {
            return in_node(id, n);
          } else if constexpr (std::is_same_v<T, Call>) {
            const auto args = argument_types(function_name(n.func), n.args);
            if (!args) return std::nullopt;
            auto r = call(n.func, *args);
            if (auto* k = std::get_if<TypeErrorKind>(&r)) {
              error(id, std::move(*k));
              return std::nullopt;
            }
            auto& ct = std::get<CallTyping>(r);
            collation_rule(id, ct.not_strings, n.collation);
            return std::move(ct.type);
          } else if constexpr (std::is_same_v<T, Db>) {
            const auto args = argument_types(database_name(n.op), n.args);
            if (!args) return std::nullopt;
            auto r = database(n.op, *args);
            if (auto* k = std::get_if<TypeErrorKind>(&r)) {
              error(id, std::move(*k));
              return std::nullopt;
            }
            return std::get<Type>(std::move(r));
          } else if constexpr (std::is_same_v<T, Case>) {
            return case_node(n);
          } else if constexpr (std::is_same_v<T, Cast>) {
            return cast_node(id, n);
          } else if constexpr (std::is_same_v<T, Lambda>) {
            return lambda_node(n);
          } else if constexpr (std::is_same_v<T, Exists>) {
            correlation(id, n.sub.correlation);
            return boolean;
          } else if constexpr (std::is_same_v<T, Subquery>) {
            correlation(id, n.sub.correlation);
            const auto m = catalog_.subplan_type(n.sub.plan);
            if (!m) {
              error(id, TypeErrorKind::no_such_subplan(n.sub.plan));
              return std::nullopt;
            }
            return m->ty;
          } else if constexpr (std::is_same_v<T, EnumMember>) {
            // Members are combined as bits: values 1 and 4 give 5. One unknown member ends the
            // node without a type and without a record, so resolve leaves that node as it is.
            std::uint64_t bits = 0;
            for (const auto& m : n.members) {
              const auto v = catalog_.enum_member(n.enum_name.view(), m.view());
              if (!v) {
                error(id, TypeErrorKind::not_enum_member(n.enum_name, m));
                return std::nullopt;
              }
              bits |= *v;
            }
            out_.enum_values.push_back(EnumValueRecord{id, bits});
            return Type::of(ScalarType::enumeration(n.enum_name));
          } else if constexpr (std::is_same_v<T, Param>) {
            return n.type;
          }
        },
        node.node);
  }

  // The arms' results agree (numbers promote), or the arm that disagrees is reported.
  OptType case_node(const ir::expr::Case& n) {
    // Starts as null, the type that any other can replace. With arms typed null, Int64 and String,
    // it stays null, becomes Int64, and then the third arm is reported under "case[2]/then". If
    // all arms are null, the result is null.
    OptType acc = Type::null();
    for (std::size_t i = 0; i < n.arms.size(); ++i) {
      const Label then("case", i, "/then");
      child_predicate(Label("case", i, "/when"), n.arms[i].when);
      const OptType t = child(then, n.arms[i].then);
      // Once the result is lost it stays lost. Later arms are still visited for their own errors,
      // but no longer compared, so at most one disagreement is reported per case.
      if (!acc || !t) {
        acc.reset();
        continue;
      }
      if (null_of(*acc)) {
        acc = t;
        continue;
      }
      if (null_of(*t)) continue;
      bool compatible = false;
      if (acc->kind == Type::Kind::Scalar && t->kind == Type::Kind::Scalar) {
        if (numeric_of(*acc) && numeric_of(*t)) {
          // The result of promote is dereferenced unchecked, which relies on it having an answer
          // for each pair of kinds that numeric_of accepts.
          acc = Type::of(*ir::types::promote(acc->scalar, t->scalar));
          compatible = true;
        } else {
          // Only the scalar kinds are compared and acc is kept, so the first non-null arm supplies
          // the remaining details of the type. Non-scalar types must be equal in full.
          compatible = ir::types::kind_eq(acc->scalar, t->scalar);
        }
      } else {
        compatible = *acc == *t;
      }
      if (!compatible) {
        error_at(then, n.arms[i].then, TypeErrorKind::case_results(*acc, *t));
        acc.reset();
      }
    }
    return acc;
  }

  OptType lambda_node(const ir::expr::Lambda& n) {
    using ir::expr::LambdaKind;
    const Type& boolean = boolean_type();
    const OptType c = child("collection", n.collection);
    OptType element;
    bool element_nullable = true;
    if (c) {
      if (c->kind == Type::Kind::Collection) {
        element = ir::types::to_type(c->element);
        // Scalar elements are taken as possibly null, other elements as not null. The lambda
        // variable starts with this flag when field() looks it up.
        element_nullable = c->element.kind == ir::types::ElementType::Kind::Scalar;
      } else if (null_of(*c)) {
        // A null collection still gives the variable a type, so the predicate is checked and its
        // errors are found.
        element = Type::null();
      } else {
        error_at("collection", n.collection, TypeErrorKind::expected_collection(*c));
      }
    }
    // Without an element type the predicate is not visited at all, as each use of the variable
    // would fail; its nodes then have no entries in the result.
    if (n.binding && element) {
      scope_.push_back(ScopeEntry{n.binding->var, *element, element_nullable});
      child_predicate("predicate", n.binding->predicate);
      scope_.pop_back();
    }
    return n.kind == LambdaKind::Count ? Type::of(SK::Int64) : boolean;
  }

  // Gathers what the subject is compared with, each item with the label and id its error should
  // carry, and then compares them all in one loop. List items are visited even if the subject has
  // no type, so their own errors still appear.
  OptType in_node(ExprId id, const ir::expr::In& n) {
    using ir::expr::InSet;
    const OptType subject = child("needle", n.subject);
    struct Candidate {
      ExprId id;
      Label label;
      OptType type;
    };
    std::vector<Candidate> candidates;
    if (n.set.kind == InSet::Kind::List) {
      candidates.reserve(n.set.list.size());
      for (std::size_t i = 0; i < n.set.list.size(); ++i) {
        const Label label("set", i);
        OptType t = child(label, n.set.list[i]);
        candidates.push_back(Candidate{n.set.list[i], label, std::move(t)});
      }
    } else if (n.set.kind == InSet::Kind::Collection) {
      const OptType c = child("set", n.set.collection);
      // A null collection gives no candidate and no error; nothing is then compared as a string.
      if (c && !null_of(*c)) {
        if (c->kind == Type::Kind::Collection && c->element.kind == ir::types::ElementType::Kind::Scalar) {
          // The collection stands for its elements: one candidate with the element type is enough
          // for the comparison.
          candidates.push_back(Candidate{n.set.collection, "set", Type::of(c->element.scalar)});
        } else {
          error_at("set", n.set.collection, TypeErrorKind::expected_collection(*c));
        }
      }
    } else {
      correlation(id, n.set.sub.correlation);
      const auto m = catalog_.subplan_type(n.set.sub.plan);
      if (!m) {
        error(id, TypeErrorKind::no_such_subplan(n.set.sub.plan));
      } else {
        // The empty label places an error on this node itself, since the subplan has no child
        // expression to point at.
        candidates.push_back(Candidate{id, "", m->ty});
      }
    }
    const Type& boolean = boolean_type();
    if (!subject) return boolean;
    bool failed = false;
    bool any_strings = false;
    for (const auto& c : candidates) {
      if (!c.type) continue;
      // Passes false for ordered, because membership needs equality only, not a less-than
      // relation.
      const auto r = comparable(*subject, *c.type, false);
      if (const auto* k = std::get_if<TypeErrorKind>(&r)) {
        error_at(c.label, c.id, *k);
        failed = true;
      } else if (!std::get<bool>(r)) {
        any_strings = true;
      }
    }
    // One string candidate is enough to require a collation. The rule is skipped after a failed
    // comparison, because the flag would then rest on only part of the candidates.
    if (!failed) collation_rule(id, !any_strings, n.collation);
    return boolean;
  }

  OptType cast_node(ExprId id, const ir::expr::Cast& n) {
    const OptType t = child("cast", n.operand);
    if (!t) return std::nullopt;
    const Type& target = n.target;
    // A width is accepted only if the target is Int64 or a collection of Int64, and this is
    // checked before the cast itself.
    if (n.width) {
      const bool int64_target =
          scalar_of(target, SK::Int64) ||
          (target.kind == Type::Kind::Collection && target.element.kind == ir::types::ElementType::Kind::Scalar &&
           target.element.scalar.kind == SK::Int64);
      if (!int64_target) {
        error(id, TypeErrorKind::of(TypeErrorKind::Kind::WidthNotInt64));
        return std::nullopt;
      }
    }
    bool castable = false;
    // Null can be cast to any type except null. Scalars follow can_cast_to, collections of scalars
    // apply it to their elements, and anything else must already have the target type.
    if (null_of(*t)) {
      castable = !null_of(target);
    } else if (t->kind == Type::Kind::Scalar) {
      castable = target.kind == Type::Kind::Scalar && ir::types::can_cast_to(t->scalar, target.scalar);
    } else if (t->kind == Type::Kind::Collection && t->element.kind == ir::types::ElementType::Kind::Scalar &&
               target.kind == Type::Kind::Collection && target.element.kind == ir::types::ElementType::Kind::Scalar) {
      castable = ir::types::can_cast_to(t->element.scalar, target.element.scalar);
    } else {
      castable = *t == target;
    }
    if (!castable) {
      error(id, TypeErrorKind::cannot_cast(*t, target));
      return std::nullopt;
    }
    return target;
  }

  // Tells whether the node's value may be null, answering true where that can't be ruled out. It
  // reads the children's entries and does not visit them, so a child that type_node skipped has
  // nothing recorded here.
  bool nullable_of(ExprId id, const ir::expr::Expr& node) {
    using namespace ir::expr;
    const auto any_child = [&] { return nullability(node, out_.nullable); };
    return std::visit(
        [&](const auto& n) -> bool {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, Literal>) {
            return n.value.is_null();
          } else if constexpr (std::is_same_v<T, Field>) {
            return field_nullable_;
          } else if constexpr (std::is_same_v<T, Compare>) {
            // The two distinct-style operators treat null as an ordinary value and so always give
            // true or false; the other comparisons can pass on a null operand.
            return n.op == CompareOp::NotDistinct || n.op == CompareOp::Distinct ? false : any_child();
          } else if constexpr (std::is_same_v<T, IsNull> || std::is_same_v<T, IsTrue> || std::is_same_v<T, IsOf> ||
                               std::is_same_v<T, Exists>) {
            return false;
          } else if constexpr (std::is_same_v<T, Subquery> || std::is_same_v<T, Param> || std::is_same_v<T, Db>) {
            return true;
          } else if constexpr (std::is_same_v<T, Call>) {
            if (n.func == Func::Now || n.func == Func::MinDateTime || n.func == Func::MaxDateTime) return false;
            return any_child();
          } else if constexpr (std::is_same_v<T, Case>) {
            bool has_true_arm = false;
            for (const auto& arm : n.arms) {
              // One nullable result is enough, even in an arm after one whose condition is always
              // true.
              if (out_.nullable.get(arm.then)) return true;
              const auto* lit = arena_.get(arm.when).template get<Literal>();
              if (lit != nullptr && lit->value.kind() == ir::value::Value::Kind::Boolean && lit->value.as_bool()) {
                has_true_arm = true;
              }
            }
            // If no arm has the literal true as its condition, all of them may fail to match and
            // the case gives null. Arms "x then 1" and "true then 2" are therefore not nullable,
            // but the first alone is.
            return !has_true_arm;
          } else if constexpr (std::is_same_v<T, Cast>) {
            if (n.width) return true;
            const OptType t = out_.types.get(n.operand);
            if (!t) return true;
            const bool operand_nullable = out_.nullable.get(n.operand);
            // A cast to the same type, or from Int64 to Double or to a Decimal without precision
            // and scale, is only as nullable as its operand. Other casts count as nullable even
            // when the operand is not.
            if (*t == n.target) return operand_nullable;
            if (scalar_of(*t, SK::Int64) &&
                (scalar_of(n.target, SK::Double) ||
                 (scalar_of(n.target, SK::Decimal) && !n.target.scalar.precision && !n.target.scalar.scale))) {
              return operand_nullable;
            }
            return true;
          } else if constexpr (std::is_same_v<T, In>) {
            if (n.set.kind == InSet::Kind::List) return any_child();
            if (n.set.kind == InSet::Kind::Collection) return true;
            // For a subplan, a nullable subject decides at once; otherwise the subplan's own
            // column does, and an unknown subplan counts as nullable.
            if (out_.nullable.get(n.subject)) return true;
            const auto m = catalog_.subplan_type(n.set.sub.plan);
            return m ? m->nullable : true;
          } else if constexpr (std::is_same_v<T, Lambda>) {
            if (n.kind == LambdaKind::Count) return out_.nullable.get(n.collection);
            return any_child();
          } else {
            (void)id;
            return any_child();
          }
        },
        node.node);
  }

  // A lambda variable that is visible while its predicate is being visited, with the element type
  // and nullability that field() starts from.
  struct ScopeEntry {
    ir::id::VarId var;
    Type ty;
    bool nullable = true;
  };

  const ir::arena::ExprArena& arena_;
  const Catalog& catalog_;
  Typing out_;
  // This and the flag below carry the second and third results of field() to visit, and are valid
  // only between those two calls.
  std::optional<ir::collation::Collation> field_collation_;
  bool field_nullable_ = false;
  std::vector<ScopeEntry> scope_;
  std::vector<Label> path_;
  std::vector<ExprId> predicates_;
};

}  // namespace

// Accepts a root of any type. The root's type is not returned separately, as it is stored in the
// result under the root's id.
Typing check(const ir::arena::ExprArena& arena, ir::id::ExprId root, const Catalog& catalog) {
  Checker c(arena, catalog);
  c.visit(root);
  return c.finish();
}

// Also requires the root to be a condition, and lists it as the outermost predicate of each error
// found beneath it.
Typing check_predicate(const ir::arena::ExprArena& arena, ir::id::ExprId root, const Catalog& catalog) {
  Checker c(arena, catalog);
  c.visit_predicate(root);
  return c.finish();
}

// Applies the queued rules and enum values to the arena. It stops at the first replacement that
// fails and returns that error; replacements made before it stay in place.
std::expected<void, ir::arena::BuildError> resolve(ir::arena::ExprArena& arena, const Typing& typing,
                                                   const ir::collation::Collation& default_collation) {
  using namespace ir::expr;
  for (const auto& rule : typing.collation_rules) {
    std::optional<ir::collation::Collation> c;
    // A string comparison takes its operands' collation if they had one, or else the default. Any
    // other comparison ends with an empty slot, which clears the unresolved mark.
    if (rule.string_comparison) c = rule.operand ? *rule.operand : default_collation;
    // Works on a copy, because nodes are changed through replace, which reports failure, and not
    // in place.
    Expr e = arena.get(rule.expr);
    std::visit(
        [&](auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, Compare> || std::is_same_v<T, In> || std::is_same_v<T, Call> ||
                        std::is_same_v<T, Like>) {
            n.collation = c;
          }
        },
        e.node);
    if (auto r = arena.replace(rule.expr, std::move(e)); !r) return r;
  }
  for (const auto& ev : typing.enum_values) {
    const auto* m = arena.get(ev.expr).get<EnumMember>();
    // An expression that is no longer an enum member is passed over, so applying the same Typing
    // again does not fail here.
    if (m == nullptr) continue;
    // The literal is built in full before replace is called, because m points into the node about
    // to be replaced. The cast keeps the bit pattern, so a value with the top bit set becomes
    // negative.
    Expr lit =
        Literal{ir::value::Value::enumeration(ir::value::EnumValue{m->enum_name, static_cast<std::int64_t>(ev.value)})};
    if (auto r = arena.replace(ev.expr, std::move(lit)); !r) return r;
  }
  return {};
}

}  // namespace velid_webdata_typing::typing
