// Keys and records of the rows a write sends to a virtual source. A write is
// computed in memory over the rows the source returned and then applied to
// the source one row at a time; these helpers match rows between the three
// places a row appears (the stored rows, the in-memory result and what the
// source answers) by their key text, and build the records the source takes.
//
//   key_text({Value::string("window"), Value::int64(7)});  // "'window'\x1f7"
//   record_of(columns, row, row_fields(columns, {"label"}));  // {label: ...}
//
// Pure functions over the adapter's columns; nothing here calls a source.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "velid-webdata/backend_virtual/record.h"
#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/plan.h"
#include "velid-webdata/ir/plan_builder.h"
#include "velid-webdata/ir/source.h"
#include "velid-webdata/ir/value.h"

namespace velid_webdata_user::adapter::write {

namespace ir = velid_webdata_ir;
using record::Record;
using record::Row;

// The display form of each value, joined with U+001F.
std::string key_text(const std::vector<ir::value::Value>& key);
// For each key name, in key order, the position of the first column with that
// name; none when a key names no column.
std::optional<std::vector<std::size_t>> key_positions(const ir::source::SourceInfo& info);
// The cells of `row` at `positions`, in that order.
std::vector<ir::value::Value> key_of(const Row& row, const std::vector<std::size_t>& positions);
// Field name to value for the columns at `positions` (ascending), or for every
// column when `positions` is absent.
Record record_of(const std::vector<ir::source::ColumnDecl>& columns, const Row& row,
                 const std::optional<std::vector<std::size_t>>& positions);
// The positions, ascending, of the columns whose name is one of `names`.
std::vector<std::size_t> row_fields(const std::vector<ir::source::ColumnDecl>& columns,
                                    const std::vector<ir::shared_str::SharedStr>& names);
// Every plain reference to a field of the current row by one name in the
// expression tree under `root`, depth first, each once.
std::vector<ir::shared_str::SharedStr> condition_fields(const ir::plan::Plan& plan, ir::id::ExprId root);

// What a write computed in memory, as it is applied to the source: the rows
// fetched before it, the memory store's rows after it, its effects there, the
// key's column positions, and the columns whose stored values a source that
// checks conditions is sent (none: the source checks none).
struct Computed {
  const std::vector<Row>& stored;
  const std::vector<Row>& after;
  const ir::exec::SetEffects& effects;
  const std::vector<std::size_t>& keys;
  std::optional<std::vector<std::size_t>> expected;
};
// The rows the source answered, by the key text of the row after the write.
using Answered = std::unordered_map<std::string, Row>;
// Puts each row the source answered in place of the computed row with its
// key; `projected`: the computed rows hold only the key columns, in column
// order, else all `columns` of them.
void replace_answered(std::vector<Row>& rows, const Answered& answered, const std::vector<std::size_t>& keys,
                      bool projected, std::size_t columns);

}  // namespace velid_webdata_user::adapter::write
