// The only constructor of IR expression nodes during a parse. It fixes the
// node shapes the lowering relies on:
// - `x eq null` / `x ne null` are null tests (under a not for ne);
// - other equality comparisons are null-safe (not-distinct / distinct), so
//   `A eq B` with both null holds and `Price ne 5` keeps rows whose Price is
//   null, as OData reads them; a SQL-style eq/ne would drop those rows;
// - ordering comparisons always sit under an is-true node;
// - an `in` list holding a null literal gets an extra null test of the probe;
// - `in` over a collection-valued operand is an any over a fresh "$in";
// - comparisons, `in` and six string functions carry the unresolved collation
//   the lowering binds later; arrays of same-typed literals are one literal.
// It records each node's span (received bytes) as its origin and enforces the
// per-parse node limit, turning arena refusals into parse errors.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "velid-webdata/ir/arena.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/shared_str.h"
#include "velid-webdata/ir/types.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/odata_query/parse_error.h"

namespace velid_webdata_odata_query::ir_build {

namespace ir = velid_webdata_ir;

// A construct's span in bytes of the text as received.
struct Span {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// The operators the grammar hands to `binary`; the order is the operator code.
enum class BinaryOp : std::uint8_t { Or, And, Eq, Ne, Gt, Ge, Lt, Le, Add, Sub, Mul, Div, DivBy, Mod };

class Builder {
 public:
  // Adding fails once the arena holds its size at construction plus
  // `max_nodes` nodes (saturating): nodes already there do not count.
  Builder(ir::arena::ExprArena& arena, std::uint64_t max_nodes);

  ir::arena::ExprArena& arena() { return *arena_; }
  const ir::arena::ExprArena& arena() const { return *arena_; }
  std::uint64_t node_limit() const { return node_limit_; }
  std::uint64_t max_nodes() const { return max_nodes_; }

  using Result = std::expected<ir::id::ExprId, ParseError>;

  Result add(ir::expr::Expr e, Span span);
  Result binary(BinaryOp op, ir::id::ExprId left, ir::id::ExprId right, Span span);
  Result nary(bool is_and, std::vector<ir::id::ExprId> operands, Span span);
  Result call(ir::expr::Func func, std::vector<ir::id::ExprId> args, Span span);
  Result call_marked(ir::expr::Func func, std::vector<ir::id::ExprId> args, Span span);
  Result case_of(std::vector<ir::expr::CaseArm> arms, Span span);
  Result field(std::optional<ir::id::VarId> var, std::vector<ir::shared_str::SharedStr> path, Span span);
  std::expected<ir::id::VarId, ParseError> new_var(std::string_view name, Span span);
  Result in_list(ir::id::ExprId probe, std::vector<ir::id::ExprId> items, Span span);
  Result in_collection(ir::id::ExprId probe, ir::id::ExprId collection, Span span);
  // No node (and no error) when the items are not a list of same-typed
  // scalar literals with at least one non-null; the caller decides.
  std::expected<std::optional<ir::id::ExprId>, ParseError> collection_literal(const std::vector<ir::id::ExprId>& items,
                                                                              Span span);
  Result enum_members(std::string_view enum_name, std::vector<ir::shared_str::SharedStr> members, Span span);

  // The value of a literal node, or null when the node is no literal.
  const ir::value::Value* literal_value(ir::id::ExprId id) const;

 private:
  ParseError refusal(const ir::arena::BuildError& e, Span span) const;
  std::expected<void, ParseError> room_for(std::uint64_t nodes, Span span) const;
  bool is_null_literal(ir::id::ExprId id) const;

  ir::arena::ExprArena* arena_;
  std::uint64_t node_limit_;
  std::uint64_t max_nodes_;
};

// The enumeration value of type `enum_name` with the integer `value`.
ir::value::Value enum_value(std::string_view enum_name, std::int64_t value);

// The collection type of an element type; none for null and collection types.
std::optional<ir::types::Type> collection_of(const ir::types::Type& element);

struct NamedType {
  ir::types::Type type;
  std::optional<ir::types::IntWidth> width;
};
// The IR type an OData type name denotes. "Edm." names are looked up exactly
// (unknown ones give none); other names are enumerations when `is_enum`,
// otherwise structured types.
std::optional<NamedType> type_from_name(std::string_view name, bool is_enum);

}  // namespace velid_webdata_odata_query::ir_build
