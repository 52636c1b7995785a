/*
 * Turns requests from the grammar into nodes of an expression arena. Trees grow from the leaves
 * up: operands are added first, and their ids are then passed to the call that makes the parent.
 * Nodes go in through `add`, which checks the node limit, then asks the arena and translates its
 * refusal; the one exception is the probe copy in `in_list`, which makes its own limit check. A
 * failing call does not take back nodes added before it, and these keep counting towards the
 * limit. The free functions at the end only map names and types and touch no arena.
 */
#include "velid-webdata/odata_query/ir_build.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <utility>

#include "velid-webdata/ir/collation.h"
#include "velid-webdata/odata_query/ext.h"

namespace velid_webdata_odata_query::ir_build {
namespace {

namespace expr = ir::expr;
namespace types = ir::types;
namespace value = ir::value;
using ir::id::ExprId;

// Typed as 64 bits, although the value fits 32, because `std::min` needs both arguments to have
// the same type.
constexpr std::uint64_t kMaxOrigin = std::numeric_limits<std::uint32_t>::max();

// Clamps before narrowing, since a bare cast would wrap: byte 5,000,000,000 would become
// 705,032,704 and point at an unrelated place, where the clamp gives 4,294,967,295.
expr::Origin origin_of(Span s) {
  return expr::Origin::span(static_cast<std::uint32_t>(std::min(s.start, kMaxOrigin)),
                            static_cast<std::uint32_t>(std::min(s.end, kMaxOrigin)));
}

ir::collation::Collation unresolved() {
  return ir::collation::Collation::unresolved(ir::collation::CaseMode::Sensitive);
}

// A function that is not listed gets no collation from `call`, so a new string function that
// compares text has to be added here.
bool takes_collation(expr::Func f) {
  switch (f) {
    case expr::Func::Contains:
    case expr::Func::StartsWith:
    case expr::Func::EndsWith:
    case expr::Func::IndexOf:
    case expr::Func::HasSubset:
    case expr::Func::HasSubsequence: return true;
    default: return false;
  }
}

}  // namespace

// The first comparison is an overflow test written without overflowing. With 5 nodes present and
// `max_nodes` 3 the limit is 8; with 1 node present and the largest 64-bit value it stays at that
// value instead of wrapping to 0.
Builder::Builder(ir::arena::ExprArena& arena, std::uint64_t max_nodes)
    : arena_(&arena),
      node_limit_(arena.size() > std::numeric_limits<std::uint64_t>::max() - max_nodes
                      ? std::numeric_limits<std::uint64_t>::max()
                      : arena.size() + max_nodes),
      max_nodes_(max_nodes) {}

// Only the depth refusal keeps a kind and a limit of its own. The arena's other refusals become
// syntax errors that carry the arena's message.
ParseError Builder::refusal(const ir::arena::BuildError& e, Span span) const {
  if (e.kind == ir::arena::BuildError::Kind::DepthExceeded) {
    return ParseError::too_deep(e.limit, "expression nesting depth exceeds the limit of " + std::to_string(e.limit),
                                span.start, span.end);
  }
  return ParseError::syntax(e.message(), span.start, span.end);
}

// The first test keeps the unsigned subtraction from wrapping if the arena has grown past the
// limit. With limit 6 and 4 nodes present, a request for 2 fits and one for 3 is refused. The
// message names the allowance of this parse, not the absolute limit, which also includes the older
// nodes.
std::expected<void, ParseError> Builder::room_for(std::uint64_t nodes, Span span) const {
  const std::uint64_t size = arena_->size();
  if (size < node_limit_ && node_limit_ - size >= nodes) return {};
  return std::unexpected(ParseError::too_large(max_nodes_, kCountedNodes,
                                               "expression has more than " + std::to_string(max_nodes_) + " nodes",
                                               span.start, span.end));
}

Builder::Result Builder::add(expr::Expr e, Span span) {
  if (auto room = room_for(1, span); !room) return std::unexpected(std::move(room.error()));
  auto id = arena_->add_at(std::move(e), origin_of(span));
  if (!id) return std::unexpected(refusal(id.error(), span));
  return *id;
}

// An id the arena does not know gives null, just like a node of another kind. `binary` can
// therefore test its operands first and leave the reporting of a bad id to the arena.
const value::Value* Builder::literal_value(ExprId id) const {
  if (!arena_->contains(id)) return nullptr;
  const auto* lit = arena_->get(id).get<expr::Literal>();
  return lit != nullptr ? &lit->value : nullptr;
}

bool Builder::is_null_literal(ExprId id) const {
  const value::Value* v = literal_value(id);
  return v != nullptr && v->is_null();
}

Builder::Result Builder::binary(BinaryOp op, ExprId left, ExprId right, Span span) {
  switch (op) {
    case BinaryOp::Or: return add(expr::Or{{left, right}}, span);
    case BinaryOp::And: return add(expr::And{{left, right}}, span);
    case BinaryOp::Eq:
    case BinaryOp::Ne: {
      const bool left_null = is_null_literal(left);
      const bool right_null = is_null_literal(right);
      // True when exactly one side is the null literal. That literal is left out of the tree but
      // stays in the arena, so `Price eq null` costs three nodes and `Price ne null` four. With
      // null on both sides the ordinary comparison below is built.
      if (left_null != right_null) {
        auto test = add(expr::IsNull{left_null ? right : left}, span);
        if (!test || op == BinaryOp::Eq) return test;
        return add(expr::Not{*test}, span);
      }
      // Null-safe, so that null operands compare as OData defines: two nulls
      // are equal, and null differs from every value.
      const expr::CompareOp cmp = op == BinaryOp::Eq ? expr::CompareOp::NotDistinct : expr::CompareOp::Distinct;
      return add(expr::Compare{cmp, unresolved(), left, right}, span);
    }
    case BinaryOp::Gt:
    case BinaryOp::Ge:
    case BinaryOp::Lt:
    case BinaryOp::Le: {
      static constexpr std::array kOrdering = {expr::CompareOp::Gt, expr::CompareOp::Ge, expr::CompareOp::Lt,
                                               expr::CompareOp::Le};
      // Relies on the enumerators from Gt to Le being consecutive and in the order of the table:
      // Lt is 6 and Gt is 4, so index 2 picks Lt. Reordering either one silently changes the
      // operator.
      const auto cmp = kOrdering[static_cast<std::size_t>(op) - static_cast<std::size_t>(BinaryOp::Gt)];
      auto compare = add(expr::Compare{cmp, unresolved(), left, right}, span);
      if (!compare) return compare;
      return add(expr::IsTrue{*compare}, span);
    }
    case BinaryOp::Add:
    case BinaryOp::Sub:
    case BinaryOp::Mul:
    case BinaryOp::Div:
    case BinaryOp::DivBy:
    case BinaryOp::Mod: {
      static constexpr std::array kArith = {expr::ArithOp::Add, expr::ArithOp::Sub,   expr::ArithOp::Mul,
                                            expr::ArithOp::Div, expr::ArithOp::DivBy, expr::ArithOp::Mod};
      // The same scheme with Add as the base: DivBy is 12 and Add is 8, which picks entry 4.
      const auto arith = kArith[static_cast<std::size_t>(op) - static_cast<std::size_t>(BinaryOp::Add)];
      return add(expr::Arith{arith, left, right}, span);
    }
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return std::unexpected(ParseError::syntax("unknown binary operator", span.start, span.end));
}

// Does not check the number of operands, so an empty or single list becomes a node as it stands.
// Shrinking asks the vector to give back spare capacity before the node keeps it; the methods
// below do the same.
Builder::Result Builder::nary(bool is_and, std::vector<ExprId> operands, Span span) {
  operands.shrink_to_fit();
  if (is_and) return add(expr::And{std::move(operands)}, span);
  return add(expr::Or{std::move(operands)}, span);
}

Builder::Result Builder::call(expr::Func func, std::vector<ExprId> args, Span span) {
  args.shrink_to_fit();
  std::optional<ir::collation::Collation> coll;
  if (takes_collation(func)) coll = unresolved();
  return add(expr::Call{func, std::move(coll), std::move(args)}, span);
}

// Unlike `call`, sets the marker whatever the function is, so choosing a function for which it
// makes sense is up to the caller.
Builder::Result Builder::call_marked(expr::Func func, std::vector<ExprId> args, Span span) {
  args.shrink_to_fit();
  return add(expr::Call{func, ext::Wanted::marker(), std::move(args)}, span);
}

Builder::Result Builder::case_of(std::vector<expr::CaseArm> arms, Span span) {
  arms.shrink_to_fit();
  return add(expr::Case{std::move(arms)}, span);
}

// Without a variable the path has no explicit root; with a variable and an empty path the node is
// the variable itself, as `in_collection` uses it.
Builder::Result Builder::field(std::optional<ir::id::VarId> var, std::vector<ir::shared_str::SharedStr> path,
                               Span span) {
  path.shrink_to_fit();
  return add(expr::Field{var, std::move(path)}, span);
}

// Variables are not nodes, so this makes no check against the node limit.
std::expected<ir::id::VarId, ParseError> Builder::new_var(std::string_view name, Span span) {
  auto var = arena_->new_var(ir::shared_str::SharedStr(name));
  if (!var) return std::unexpected(refusal(var.error(), span));
  return *var;
}

Builder::Result Builder::in_list(ExprId probe, std::vector<ExprId> items, Span span) {
  const bool has_null = std::any_of(items.begin(), items.end(), [&](ExprId i) { return is_null_literal(i); });
  std::optional<ExprId> probe_copy;
  if (has_null) {
    // A node has one parent, so the extra null test needs its own probe. The
    // copy bypasses `add`, so its size is checked against the limit first.
    if (!arena_->contains(probe)) {
      // Has to come before the walk, which reads nodes by id and reports nothing itself.
      return std::unexpected(refusal(ir::arena::BuildError::unknown_expr(probe), span));
    }
    // Counts the probe's nodes with an explicit stack, so a deep probe uses no call stack. For
    // `a/b add 1` the result is 3: the field, the literal and the addition.
    std::uint64_t subtree = 0;
    std::vector<ExprId> stack{probe};
    while (!stack.empty()) {
      const ExprId id = stack.back();
      stack.pop_back();
      ++subtree;
      arena_->get(id).for_each_child([&](ExprId c) { stack.push_back(c); });
    }
    if (auto room = room_for(subtree, span); !room) return std::unexpected(std::move(room.error()));
    auto copy = arena_->copy_subtree(probe);
    if (!copy) return std::unexpected(refusal(copy.error(), span));
    probe_copy = *copy;
  }
  items.shrink_to_fit();
  auto in = add(expr::In{unresolved(), probe, expr::InSet::of_list(std::move(items))}, span);
  if (!in) return in;
  auto is_true = add(expr::IsTrue{*in}, span);
  // Without a null in the list the work ends here. With one, the null item stays in the list and
  // the copied probe is tested as well: for `Id in (1, null)` a null Id is matched by the second
  // operand of the or.
  if (!is_true || !probe_copy) return is_true;
  auto test = add(expr::IsNull{*probe_copy}, span);
  if (!test) return test;
  return add(expr::Or{{*is_true, *test}}, span);
}

Builder::Result Builder::in_collection(ExprId probe, ExprId collection, Span span) {
  auto var = new_var("$in", span);
  if (!var) return std::unexpected(std::move(var.error()));
  auto element = field(*var, {}, span);
  if (!element) return element;
  // Going through `binary` gives the element test the same null handling as a written `eq`: a null
  // probe turns into a null test of the element.
  auto predicate = binary(BinaryOp::Eq, probe, *element, span);
  if (!predicate) return predicate;
  return add(expr::Lambda{expr::LambdaKind::Any, collection, expr::LambdaBinding{*var, *predicate}}, span);
}

// An error comes only from adding the final node; any unsuitable list gives an empty result before
// anything is added. On success the values are copied, while the item nodes remain in the arena
// without a parent.
std::expected<std::optional<ExprId>, ParseError> Builder::collection_literal(const std::vector<ExprId>& items,
                                                                             Span span) {
  std::vector<value::Value> values;
  values.reserve(items.size());
  std::optional<types::ScalarType> element;
  for (const ExprId id : items) {
    const value::Value* v = literal_value(id);
    if (v == nullptr) return std::nullopt;
    if (!v->is_null()) {
      const types::Type t = value::type_of(*v);
      if (t.kind != types::Type::Kind::Scalar) return std::nullopt;
      // The first non-null item sets the element type, and later ones must match its kind and, for
      // enums, its name. `[1,null,3]` passes because nulls skip this test, while `[1,2.5]` mixes
      // Int64 with Decimal and gives no literal.
      if (!element) {
        element = t.scalar;
      } else if (element->kind != t.scalar.kind ||
                 (element->kind == types::ScalarType::Kind::Enum && element->enum_name != t.scalar.enum_name)) {
        return std::nullopt;
      }
    }
    values.push_back(*v);
  }
  if (!element) return std::nullopt;  // empty, or nulls only
  auto coll = value::CollectionValue::make(*element, std::move(values));
  if (!coll) return std::nullopt;
  auto id = add(expr::Literal{value::Value::collection(std::move(*coll))}, span);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<ExprId>(*id);
}

Builder::Result Builder::enum_members(std::string_view enum_name, std::vector<ir::shared_str::SharedStr> members,
                                      Span span) {
  members.shrink_to_fit();
  return add(expr::EnumMember{ir::shared_str::SharedStr(enum_name), std::move(members)}, span);
}

value::Value enum_value(std::string_view enum_name, std::int64_t v) {
  return value::Value::enumeration(value::EnumValue{ir::shared_str::SharedStr(enum_name), v});
}

// Collections do not nest, so a collection as element type gives none.
std::optional<types::Type> collection_of(const types::Type& element) {
  switch (element.kind) {
    case types::Type::Kind::Scalar: return types::Type::collection(types::ElementType::of(element.scalar));
    case types::Type::Kind::Struct: return types::Type::collection(types::ElementType::structure(element.name));
    case types::Type::Kind::Null:
    case types::Type::Kind::Collection: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<NamedType> type_from_name(std::string_view name, bool is_enum) {
  using K = types::ScalarType::Kind;
  using W = types::IntWidth;
  struct Entry {
    std::string_view name;
    K kind;
    std::optional<W> width;
  };
  // The narrower integers share the Int64 kind and differ only in the width. Single and Double map
  // to the same type with no width, so the result does not tell them apart.
  static constexpr std::array<Entry, 16> kEdm = {{
      {"Edm.Boolean", K::Boolean, std::nullopt},
      {"Edm.Byte", K::Int64, W::Byte},
      {"Edm.SByte", K::Int64, W::SByte},
      {"Edm.Int16", K::Int64, W::Int16},
      {"Edm.Int32", K::Int64, W::Int32},
      {"Edm.Int64", K::Int64, std::nullopt},
      {"Edm.Decimal", K::Decimal, std::nullopt},
      {"Edm.Double", K::Double, std::nullopt},
      {"Edm.Single", K::Double, std::nullopt},
      {"Edm.String", K::String, std::nullopt},
      {"Edm.Date", K::Date, std::nullopt},
      {"Edm.TimeOfDay", K::TimeOfDay, std::nullopt},
      {"Edm.DateTimeOffset", K::DateTimeOffset, std::nullopt},
      {"Edm.Duration", K::Duration, std::nullopt},
      {"Edm.Guid", K::Guid, std::nullopt},
      {"Edm.Binary", K::Binary, std::nullopt},
  }};
  // The prefix is matched by exact case: `Edm.int32` is refused as an unknown built-in, while
  // `edm.int32` falls through and becomes a structured type. Inside this branch `is_enum` has no
  // effect.
  if (name.starts_with("Edm.")) {
    for (const Entry& e : kEdm) {
      if (e.name != name) continue;
      const types::ScalarType scalar =
          e.kind == K::Decimal ? types::ScalarType::decimal() : types::ScalarType::of(e.kind);
      return NamedType{types::Type::of(scalar), e.width};
    }
    return std::nullopt;
  }
  const ir::shared_str::SharedStr shared(name);
  if (is_enum) return NamedType{types::Type::of(types::ScalarType::enumeration(shared)), std::nullopt};
  return NamedType{types::Type::structure(shared), std::nullopt};
}

}  // namespace velid_webdata_odata_query::ir_build
