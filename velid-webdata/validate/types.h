// The catalog validation hands the type checker, and the validator's small
// type rules. The checker names structured types only by text, while row types
// nest; the catalog registers each row the checker meets under a synthetic
// name ("#row" and an index) and `back` turns such names into rows again. A
// catalog lives for the typing of one expression, so the names never outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/shared_str.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/ir/types.h"
#include "velid-webdata/typing/typing_catalog.h"

namespace velid_webdata_validate::types {

namespace ir = velid_webdata_ir;

class RowCatalog final : public velid_webdata_typing::typing::Catalog {
 public:
  using Member = velid_webdata_typing::typing::Member;
  // All three are borrowed for the catalog's life.
  RowCatalog(const ir::source::RowType& row, const ir::source::SchemaCatalog& schema,
             const std::unordered_map<ir::id::PlanId, ir::source::RowType>& rows)
      : row_(row), schema_(schema), rows_(rows) {}

  // The synthetic name of the row, registering it unless an equal row is.
  ir::shared_str::SharedStr register_row(const ir::source::RowType& row) const;
  // The registered row a synthetic name denotes.
  std::optional<ir::source::RowType> synthetic(std::string_view name) const;
  // A checker type as a column type, synthetic names turned back into rows.
  ir::source::ColumnType back(const ir::types::Type& type) const;
  std::size_t registered() const { return registry_.size(); }

  std::optional<Member> member_type(std::optional<std::string_view> owner, std::string_view name) const override;
  std::optional<Member> subplan_type(ir::id::PlanId plan) const override;
  std::optional<ir::types::Type> row_type() const override;
  std::optional<std::uint64_t> enum_member(std::string_view enum_name, std::string_view member) const override;

 private:
  std::optional<Member> answer(const ir::source::Column& column) const;

  const ir::source::RowType& row_;
  const ir::source::SchemaCatalog& schema_;
  const std::unordered_map<ir::id::PlanId, ir::source::RowType>& rows_;
  // Grows through the const operations the checker calls; one thread only.
  mutable std::vector<ir::source::RowType> registry_;
};

// May a value of type `from` be stored where `to` is declared.
bool assignable(const ir::types::Type& from, const ir::types::Type& to);
// The plain type of the first column of that name; none for row-valued columns.
std::optional<ir::types::Type> column_value_type(const ir::source::RowType& row, std::string_view name);
bool same_kind(const ir::types::Type& a, const ir::types::Type& b);

}  // namespace velid_webdata_validate::types
