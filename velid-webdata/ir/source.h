// Where data lives and what shape rows have: backends, stored and native
// sources, navigations, declared columns and the row types of plan nodes.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velid-webdata/ir/collation.h"
#include "velid-webdata/ir/expr.h"
#include "velid-webdata/ir/shared_str.h"
#include "velid-webdata/ir/types.h"

namespace velid_webdata_ir::source {

struct BackendId {
  shared_str::SharedStr name;
  // The in-memory evaluator that runs what no other backend can.
  // One shared record: it is compared against on every planning step.
  static const BackendId& residual() {
    static const BackendId r{"residual"};
    return r;
  }
  friend bool operator==(const BackendId&, const BackendId&) = default;
  friend std::strong_ordering operator<=>(const BackendId& a, const BackendId& b) { return a.name <=> b.name; }
};
inline std::string to_string(const BackendId& b) { return b.name.str(); }

struct SourceRef {
  shared_str::SharedStr name;
  BackendId backend;
  friend bool operator==(const SourceRef&, const SourceRef&) = default;
  friend std::strong_ordering operator<=>(const SourceRef& a, const SourceRef& b) {
    if (auto c = a.name <=> b.name; std::is_neq(c)) return c;
    return a.backend <=> b.backend;
  }
};
inline std::string to_string(const SourceRef& s) { return s.name.str() + "@" + s.backend.name.str(); }

struct NativeRef {
  shared_str::SharedStr name;
  BackendId backend;
  friend bool operator==(const NativeRef&, const NativeRef&) = default;
};
inline std::string to_string(const NativeRef& s) { return s.name.str() + "@" + s.backend.name.str(); }

enum class Cardinality : std::uint8_t { One, Many };
inline std::string_view debug_name(Cardinality c) { return c == Cardinality::One ? "One" : "Many"; }

struct NavRef {
  shared_str::SharedStr name;
  SourceRef target;
  std::vector<expr::KeyPair> keys;
  Cardinality cardinality = Cardinality::Many;
};

struct ColumnDecl {
  types::Type type;
  std::optional<collation::Collation> collation;
  shared_str::SharedStr name;
  bool nullable = true;

  static ColumnDecl make(shared_str::SharedStr name, types::Type type) {
    return {std::move(type), std::nullopt, std::move(name), true};
  }
  static ColumnDecl required(shared_str::SharedStr name, types::Type type) {
    return {std::move(type), std::nullopt, std::move(name), false};
  }
  static ColumnDecl with_collation(ColumnDecl d, collation::Collation c) {
    d.collation = std::move(c);
    return d;
  }
};

struct Column;

// A shared, immutable list of columns; copies share it.
class RowType {
 public:
  RowType();
  static RowType make(std::vector<Column> columns);
  // Each declaration's type, name and nullability; collations are not carried.
  static RowType from_decls(const std::vector<ColumnDecl>& decls);
  const std::vector<Column>& columns() const { return *columns_; }
  std::size_t size() const;
  // The first column whose name equals name exactly.
  const Column* get(std::string_view name) const;
  bool same(const RowType& o) const { return columns_ == o.columns_; }
  friend bool operator==(const RowType& a, const RowType& b);

 private:
  std::shared_ptr<const std::vector<Column>> columns_;
};

// The type of a computed column: the four Type shapes, or a nested row or row list.
struct ColumnType {
  enum class Kind : std::uint8_t { Null, Scalar, Struct, Collection, Row, Rows };
  Kind kind = Kind::Null;
  types::Type type;  // the four Type shapes
  RowType row;       // Row, Rows

  static ColumnType of(types::Type t);
  static ColumnType nested_row(RowType r) { return ColumnType{Kind::Row, {}, std::move(r)}; }
  static ColumnType nested_rows(RowType r) { return ColumnType{Kind::Rows, {}, std::move(r)}; }
  bool is_type() const { return kind != Kind::Row && kind != Kind::Rows; }
  friend bool operator==(const ColumnType& a, const ColumnType& b);
};

struct Column {
  ColumnType type;
  shared_str::SharedStr name;
  bool nullable = true;
  friend bool operator==(const Column&, const Column&) = default;
};

struct SourceInfo {
  std::vector<ColumnDecl> columns;
  std::vector<shared_str::SharedStr> keys;
};

// How IR code asks the service's schema about sources.
class SchemaCatalog {
 public:
  virtual ~SchemaCatalog() = default;
  virtual std::optional<SourceInfo> source(const SourceRef& source) const = 0;
  // The catalogs of this system answer nothing for the two below.
  virtual std::optional<types::Type> structured_member(std::string_view type_name, std::string_view member) const {
    (void)type_name;
    (void)member;
    return std::nullopt;
  }
  virtual std::optional<value::Value> enum_member(std::string_view enum_name, std::string_view member) const {
    (void)enum_name;
    (void)member;
    return std::nullopt;
  }
};

}  // namespace velid_webdata_ir::source

template <>
struct std::hash<velid_webdata_ir::source::SourceRef> {
  std::size_t operator()(const velid_webdata_ir::source::SourceRef& s) const noexcept {
    return std::hash<velid_webdata_ir::shared_str::SharedStr>{}(s.name) * 31 +
           std::hash<velid_webdata_ir::shared_str::SharedStr>{}(s.backend.name);
  }
};
