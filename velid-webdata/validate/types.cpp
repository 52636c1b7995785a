/*
 * Translates between nested row types and the flat, named types the checker works with. Member
 * lookups give a row-valued column a synthetic structure name; when the checker passes that name
 * back as an owner, the lookup finds the registered row and goes one level deeper. Names that
 * denote no registered row go to the schema instead. The free functions at the end are stateless
 * rules on types and columns.
 */
#include "velid-webdata/validate/types.h"

#include <charconv>
#include <string>

namespace velid_webdata_validate::types {

namespace {

using ir::source::ColumnType;
using ir::types::ScalarType;
using ir::types::Type;
using SK = ScalarType::Kind;

constexpr std::string_view kRowPrefix = "#row";

}  // namespace

ir::shared_str::SharedStr RowCatalog::register_row(const ir::source::RowType& row) const {
  // An index equal to the registry's size means "not found". Entries are only appended, so a name
  // handed out earlier keeps denoting the same row. The third distinct row becomes "#row2", and
  // registering an equal row again returns that name.
  std::size_t index = registry_.size();
  for (std::size_t i = 0; i < registry_.size(); ++i) {
    const auto& entry = registry_[i];
    // The sizes are compared first, which rules out most unequal rows before any column is looked
    // at.
    if (entry.size() == row.size() && (entry.same(row) || entry.columns() == row.columns())) {
      index = i;
      break;
    }
  }
  if (index == registry_.size()) registry_.push_back(row);
  return ir::shared_str::SharedStr(std::string(kRowPrefix) + std::to_string(index));
}

std::optional<ir::source::RowType> RowCatalog::synthetic(std::string_view name) const {
  // At least one character must follow the prefix, so front() below has something to read.
  if (name.size() < kRowPrefix.size() + 1 || !name.starts_with(kRowPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kRowPrefix.size());
  if (rest == "+" || rest == "-") return std::nullopt;
  // One leading plus is accepted, so "#row+2" denotes the same row as "#row2"; "#row-2" fails the
  // digit check.
  if (rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  for (const char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // A number too large for 64 bits is reported through ec and yields none.
  if (ec != std::errc{} || ptr != rest.data() + rest.size()) return std::nullopt;
  if (n >= registry_.size()) return std::nullopt;
  return registry_[n];
}

// A structure name that denotes no registered row is left as a plain type, as is a collection of
// such structures.
ColumnType RowCatalog::back(const Type& type) const {
  if (type.kind == Type::Kind::Struct) {
    if (auto r = synthetic(type.name.view())) return ColumnType::nested_row(*r);
  } else if (type.kind == Type::Kind::Collection && type.element.kind == ir::types::ElementType::Kind::Struct) {
    if (auto r = synthetic(type.element.name.view())) return ColumnType::nested_rows(*r);
  }
  return ColumnType::of(type);
}

std::optional<RowCatalog::Member> RowCatalog::answer(const ir::source::Column& column) const {
  switch (column.type.kind) {
    // Registering the nested row here is what lets the checker ask for its members later by name.
    case ColumnType::Kind::Row: return Member{Type::structure(register_row(column.type.row)), column.nullable};
    case ColumnType::Kind::Rows:
      return Member{Type::collection(ir::types::ElementType::structure(register_row(column.type.row))),
                    column.nullable};
    default: return Member{column.type.type, column.nullable};
  }
}

std::optional<RowCatalog::Member> RowCatalog::member_type(std::optional<std::string_view> owner,
                                                          std::string_view name) const {
  if (!owner) {
    const auto* c = row_.get(name);
    if (c == nullptr) return std::nullopt;
    return answer(*c);
  }
  // The row is a local copy, which matters: answer may register a nested row and reallocate the
  // registry, and a pointer into the registry would then dangle. A column missing from a synthetic
  // row ends the lookup without asking the schema.
  if (auto r = synthetic(*owner)) {
    const auto* c = r->get(name);
    if (c == nullptr) return std::nullopt;
    return answer(*c);
  }
  // The schema answers plain types; its members carry no nullability, so
  // they are taken as nullable.
  auto t = schema_.structured_member(*owner, name);
  if (!t) return std::nullopt;
  return Member{std::move(*t), true};
}

std::optional<RowCatalog::Member> RowCatalog::subplan_type(ir::id::PlanId plan) const {
  const auto it = rows_.find(plan);
  // A subplan serves as a value only if it has exactly one column, and that column must hold a
  // plain type.
  if (it == rows_.end() || it->second.size() != 1) return std::nullopt;
  const auto& column = it->second.columns().front();
  if (!column.type.is_type()) return std::nullopt;
  return Member{column.type.type, column.nullable};
}

std::optional<Type> RowCatalog::row_type() const { return Type::structure(register_row(row_)); }

std::optional<std::uint64_t> RowCatalog::enum_member(std::string_view enum_name, std::string_view member) const {
  const auto v = schema_.enum_member(enum_name, member);
  if (!v) return std::nullopt;
  if (v->kind() == ir::value::Value::Kind::Enum) {
    return static_cast<std::uint64_t>(v->as<ir::value::EnumValue>().value);
  }
  // The cast wraps negative values: -1 becomes 18446744073709551615. Values of other kinds give
  // none.
  if (v->kind() == ir::value::Value::Kind::Int64) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

bool assignable(const Type& from, const Type& to) {
  // Null passes for any target; whether the target column is nullable is not looked at here.
  if (from.kind == Type::Kind::Null) return true;
  if (from.kind != Type::Kind::Scalar || to.kind != Type::Kind::Scalar) return from == to;
  const SK f = from.scalar.kind;
  const SK t = to.scalar.kind;
  // Widening goes one way: Int64 fits Decimal and Double, and Decimal fits Double, but Double fits
  // neither of the others. Enums must also agree on their name.
  if (f == SK::Decimal) return t == SK::Decimal || t == SK::Double;
  if (f == SK::Int64 && (t == SK::Decimal || t == SK::Double)) return true;
  if (f == SK::Enum && t == SK::Enum) return from.scalar.enum_name == to.scalar.enum_name;
  return f == t;
}

std::optional<Type> column_value_type(const ir::source::RowType& row, std::string_view name) {
  const auto* c = row.get(name);
  if (c == nullptr || !c->type.is_type()) return std::nullopt;
  return c->type.type;
}

bool same_kind(const Type& a, const Type& b) {
  // Unless both are scalars, the types must be fully equal.
  if (a.kind != Type::Kind::Scalar || b.kind != Type::Kind::Scalar) return a == b;
  return ir::types::kind_eq(a.scalar, b.scalar);
}

}  // namespace velid_webdata_validate::types
