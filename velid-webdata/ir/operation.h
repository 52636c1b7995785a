// The declared shape of an operation's parameters and results.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velid-webdata/ir/shared_str.h"
#include "velid-webdata/ir/types.h"
#include "velid-webdata/ir/value.h"

namespace velid_webdata_ir::operation {

// Declared ahead because the two types refer to each other: a field holds its type by value, so
// the type can reach its fields only through a pointer.
struct OperationField;

// `kind` tells which of the three members below counts; the others stay at their defaults. Copies
// share fields and element.
struct OperationType {
  enum class Kind : std::uint8_t { Scalar, Object, Collection };
  Kind kind = Kind::Scalar;
  types::ScalarType scalar;                                   // Scalar
  std::shared_ptr<const std::vector<OperationField>> fields;  // Object
  std::shared_ptr<const OperationType> element;               // Collection
  std::string debug_string() const;
};

struct OperationField {
  shared_str::SharedStr name;
  OperationType ty;
  bool optional = false;
  std::optional<value::Value> default_value;
  std::string debug_string() const;
};

}  // namespace velid_webdata_ir::operation
