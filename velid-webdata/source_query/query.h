// The query a virtual source receives for one fragment: single-field
// predicates, order keys, an offset page, the fields to return and an
// optional batch of key values. Every part only narrows: the fragment is
// evaluated again in memory over whatever rows the source returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velid-webdata/ir/id.h"
#include "velid-webdata/ir/shared_str.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/source_query/pushdown.h"

namespace velid_webdata_source_query::query {

namespace ir = velid_webdata_ir;
using pushdown::Op;

struct Pred {
  enum class Kind : std::uint8_t { Compare, In, IsNull, And, Or };
  Kind kind = Kind::And;
  ir::shared_str::SharedStr field;       // Compare, In, IsNull
  Op op = Op::Eq;                        // Compare: Eq .. Ge
  ir::value::Value value;                // Compare; a null field never satisfies it
  std::vector<ir::value::Value> values;  // In; none null, empty matches nothing
  bool negated = false;                  // IsNull: "is not null" when set
  std::vector<Pred> list;                // And, Or; an empty Or matches nothing

  static Pred compare(ir::shared_str::SharedStr field, Op op, ir::value::Value v);
  static Pred in(ir::shared_str::SharedStr field, std::vector<ir::value::Value> values);
  static Pred is_null(ir::shared_str::SharedStr field, bool negated);
  static Pred all(std::vector<Pred> list);
  static Pred any(std::vector<Pred> list);

  // A compact text for tests and logs: (a Gt 5), (a In [1 2]), (a IsNull), (and ...).
  std::string to_string() const;
  friend bool operator==(const Pred&, const Pred&) = default;
};

struct OrderKey {
  ir::shared_str::SharedStr field;
  bool descending = false;  // nulls first ascending, last descending
  friend bool operator==(const OrderKey&, const OrderKey&) = default;
};

struct KeyBatch {
  std::vector<ir::shared_str::SharedStr> fields;
  std::vector<std::vector<ir::value::Value>> rows;  // no nulls
  friend bool operator==(const KeyBatch&, const KeyBatch&) = default;
};

struct Query {
  std::optional<Pred> filter;
  std::vector<OrderKey> order;
  std::uint64_t skip = 0;
  std::optional<std::uint64_t> top;
  std::optional<ir::id::PlanId> page;  // present exactly when paging was lowered
  std::optional<std::vector<ir::shared_str::SharedStr>> select;
  std::optional<KeyBatch> keys;

  bool is_empty() const;
  friend bool operator==(const Query&, const Query&) = default;
};

}  // namespace velid_webdata_source_query::query
