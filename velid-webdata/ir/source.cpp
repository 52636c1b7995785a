/*
 * Builds row types as shared immutable column lists, looks columns up and compares them.
 * from_decls turns each declaration into a Column through ColumnType::of and hands the list to
 * make, which wraps it once. Equality recurses: columns compare their types, and a nested row
 * compares its own columns.
 */
#include "velid-webdata/ir/source.h"

namespace velid_webdata_ir::source {

namespace {
// One list serves every default-constructed row, so columns() has something to dereference and a
// plain ColumnType allocates no list.
const std::shared_ptr<const std::vector<Column>>& empty_columns() {
  static const auto empty = std::make_shared<const std::vector<Column>>();
  return empty;
}
}  // namespace

RowType::RowType() : columns_(empty_columns()) {}

RowType RowType::make(std::vector<Column> columns) {
  RowType r;
  r.columns_ = std::make_shared<const std::vector<Column>>(std::move(columns));
  return r;
}

RowType RowType::from_decls(const std::vector<ColumnDecl>& decls) {
  std::vector<Column> cols;
  cols.reserve(decls.size());
  for (const auto& d : decls) cols.push_back(Column{ColumnType::of(d.type), d.name, d.nullable});
  return make(std::move(cols));
}

std::size_t RowType::size() const { return columns_->size(); }

// The pointer reaches into the shared list, so it is valid only while some RowType holds that
// list.
const Column* RowType::get(std::string_view name) const {
  for (const auto& c : *columns_) {
    if (c.name.view() == name) return &c;
  }
  return nullptr;
}

bool operator==(const RowType& a, const RowType& b) { return a.same(b) || a.columns() == b.columns(); }

ColumnType ColumnType::of(types::Type t) {
  Kind k = Kind::Null;
  switch (t.kind) {
    case types::Type::Kind::Null: k = Kind::Null; break;
    case types::Type::Kind::Scalar: k = Kind::Scalar; break;
    case types::Type::Kind::Struct: k = Kind::Struct; break;
    case types::Type::Kind::Collection: k = Kind::Collection; break;
  }
  return ColumnType{k, std::move(t), {}};
}

bool operator==(const ColumnType& a, const ColumnType& b) {
  if (a.kind != b.kind) return false;
  return a.is_type() ? a.type == b.type : a.row == b.row;
}

}  // namespace velid_webdata_ir::source
