// Operations a set declares: the parameters of a declared operation with their
// types (an Edm primitive, or a supplied shape of objects and lists), reading a
// client's JSON into typed values with errors that name the place in the JSON
// ("Order.Lines[2].Qty"), the checks a declaration passes when the catalog is
// resolved, and the binding model the embedding program attaches to a set.
//
//   DeclaredParam qty{DeclaredType::of(EdmType::of(EdmType::Kind::Byte)), std::nullopt, "Qty", false};
//   auto v = binding::parameter(qty, &json, "Qty");   // "Qty: 256 is out of the range of Edm.Byte"
//
// Everything here is a pure function of its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velid-webdata/catalog/edm.h"
#include "velid-webdata/catalog/json_doc.h"
#include "velid-webdata/ir/operation.h"
#include "velid-webdata/ir/shared_str.h"
#include "velid-webdata/ir/types.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/rewrite/policy.h"

namespace velid_webdata_catalog::binding {

using edm::EdmType;
using json_doc::Json;
using velid_webdata_ir::operation::OperationType;
using velid_webdata_ir::shared_str::SharedStr;
using velid_webdata_ir::types::ScalarType;
using velid_webdata_ir::value::Value;

// Values nest at most this deep below a parameter (JSON levels).
inline constexpr std::size_t kMaxDepth = 127;

struct DeclaredType {
  enum class Kind : std::uint8_t { Edm, Supplied };
  Kind kind = Kind::Edm;
  EdmType edm;             // Edm
  OperationType supplied;  // Supplied

  static DeclaredType of(EdmType t) { return {Kind::Edm, t, {}}; }
  static DeclaredType of(OperationType t) { return {Kind::Supplied, {}, std::move(t)}; }
  // The IR shape: a supplied type as it is, an Edm type as its scalar.
  OperationType shape() const;
};

struct DeclaredParam {
  DeclaredType ty;
  std::optional<Value> default_value;  // used when the parameter is not supplied
  SharedStr name;
  bool optional = false;  // may be null or missing
};

// Where in the JSON a value failed and why: "Order.Lines[2]: expected an object".
struct ValueError {
  std::string path;
  std::string message;
  std::string to_string() const { return path + ": " + message; }
  friend bool operator==(const ValueError&, const ValueError&) = default;
};

ValueError error(std::string path, std::string message);

// The Edm type of an operation primitive, or "uint128 is not a supported operation primitive".
std::expected<EdmType, std::string> edm(const ScalarType& scalar);
// The parameter's value: the supplied one read, else its default, else null
// when optional; a JSON null never selects the default.
std::expected<Value, ValueError> parameter(const DeclaredParam& param, const Json* supplied, std::string_view name);
// One value of a supplied type at `path`, `depth` levels below the parameter.
std::expected<Value, ValueError> read_at(const OperationType& ty, const Json& json, const std::string& path,
                                         std::size_t depth);
// Nothing when the value is of exactly that scalar type ("expected int64, got null").
std::optional<std::string> check_primitive(const Value& v, const ScalarType& scalar);
// Nothing when a declared default fits its type.
std::optional<std::string> check_default(const Value& v, const OperationType& ty);
std::optional<std::string> validate_parameter(const DeclaredParam& param);
// A supplied parameter type or result shape.
std::optional<std::string> validate_supplied(const OperationType& ty);

namespace validate {
std::optional<std::string> walk(const OperationType& ty, std::size_t depth);
}  // namespace validate

// What a binding does when it declares no operation of its own.
struct BindingKind {
  enum class Kind : std::uint8_t { Fetch, Add, Update, Remove, Custom };
  Kind kind = Kind::Fetch;
  bool action = false;  // Custom: an action rather than a function

  static BindingKind custom(bool action) { return {Kind::Custom, action}; }
  // "fetch", "add", "update", "remove", "custom".
  std::string_view text() const;
  friend bool operator==(const BindingKind&, const BindingKind&) = default;
};

struct DeclaredReturn {
  enum class Kind : std::uint8_t { Nothing, Entity, Entities, Scalar, Typed };
  Kind kind = Kind::Nothing;
  EdmType scalar;    // Scalar
  OperationType ty;  // Typed
  SharedStr name;    // Typed: the result type's name

  static DeclaredReturn of(Kind k) { return {k, {}, {}, {}}; }
  static DeclaredReturn of_scalar(EdmType t) { return {Kind::Scalar, t, {}, {}}; }
  static DeclaredReturn typed(OperationType t, SharedStr n) { return {Kind::Typed, {}, std::move(t), std::move(n)}; }
  // "Nothing", "Entity", "Entities", "Scalar(Int32)", "Typed { ty: ..., name: \"R\" }".
  std::string debug_string() const;
};

struct DeclaredOp {
  std::vector<DeclaredParam> params;
  std::vector<velid_webdata_rewrite::policy::Access> requires_;  // who may call it
  DeclaredReturn returns;
  bool function = false;  // called with GET rather than POST
  bool entity = false;    // bound to one entity rather than to the collection
};

// One operation the embedding program attaches to a set.
struct OperationBinding {
  SharedStr name;
  BindingKind kind;
  std::optional<DeclaredOp> declaration;
  std::optional<std::string> filter;  // criteria in OData filter syntax
  // SQL clauses only the server's own definitions can apply.
  std::vector<std::string> clauses;
  std::vector<std::pair<std::string, Value>> fixed_values;
  std::optional<std::string> server_code;  // server code the binding names
  std::vector<std::string> select;         // select columns
  std::vector<std::string> columns;        // the column list recorded on a read
  std::optional<std::string> grouping;     // an $apply text: rows grouped by the binding
  bool portable = false;                   // criteria and values this engine applies itself
};

}  // namespace velid_webdata_catalog::binding
