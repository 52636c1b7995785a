// The operation handler an embedding program may install: it runs the
// operations the engine cannot run itself (bindings the server's own
// configuration defines, and declared operations once the engine has bound
// and checked their parameters and caller). The engine is built without one;
// every call that needs it then answers 501 "NotImplemented".
//
//   class Tidy final : public OperationHandler {
//     bool handles(const EntitySet& s, const OperationBinding& b) const override { return b.name == "Tidy"; }
//     std::expected<OperationResult, ODataError> call(const OperationCall&) const override {
//       return OperationResult::nothing();   // 204
//     }
//   };
//
// A handler is shared by every request thread and must accept concurrent calls.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velid-webdata/catalog/binding.h"
#include "velid-webdata/catalog/entity_set.h"
#include "velid-webdata/catalog/json_doc.h"
#include "velid-webdata/ir/exec.h"
#include "velid-webdata/ir/value.h"
#include "velid-webdata/odata/engine/request.h"
#include "velid-webdata/odata/error.h"

namespace velid_webdata_odata::engine {
class Engine;
}  // namespace velid_webdata_odata::engine

namespace velid_webdata_odata::ops {

using velid_webdata_catalog::binding::OperationBinding;
using velid_webdata_catalog::entity_set::EntitySet;
using velid_webdata_catalog::json_doc::Json;
using velid_webdata_ir::shared_str::SharedStr;
using velid_webdata_ir::value::Value;

using Fields = std::vector<std::pair<SharedStr, Value>>;

// One row an inner engine read returned, in the set's property order.
struct UnitRow {
  Fields values;
  std::optional<std::string> etag;  // the row's "@odata.etag"
};

// The entity an entity-bound operation is called on.
struct OperationEntity {
  Fields key;  // in the set's key order; a key property missing from the row is null
  UnitRow row;
};

// What the handler is called with; every member is borrowed for the call.
struct OperationCall {
  const EntitySet& set;
  const OperationBinding& binding;
  std::string_view query;  // the request's raw query string (empty for declared operations)
  const engine::Engine& engine;
  const engine::request::Request& request;
  std::optional<std::string_view> key;         // the bound entity's key as a percent-encoded filter
  const Json* body = nullptr;                  // an action's body
  std::optional<std::string_view> param_text;  // a function's raw parameter text
  const velid_webdata_ir::exec::Principal* principal = nullptr;
  const Fields* params = nullptr;  // declared parameters, already bound
  const OperationEntity* entity = nullptr;
  std::uint32_t attempt = 1;
  bool in_group = false;
};

struct OperationResult {
  enum class Kind : std::uint8_t { Nothing, Json, Entity, Entities, Value };
  Kind kind = Kind::Nothing;
  Json json;                 // Json: an untyped result
  std::vector<Fields> rows;  // Entity: one row; Entities: the rows
  Value value;               // Value: a typed scalar or structured value

  static OperationResult nothing() { return {}; }
  static OperationResult of_json(Json j) { return {Kind::Json, std::move(j), {}, {}}; }
  static OperationResult entity(Fields row) { return {Kind::Entity, {}, {std::move(row)}, {}}; }
  static OperationResult entities(std::vector<Fields> rows) { return {Kind::Entities, {}, std::move(rows), {}}; }
  static OperationResult of_value(Value v) { return {Kind::Value, {}, {}, std::move(v)}; }
};

class OperationHandler {
 public:
  virtual ~OperationHandler() = default;
  virtual std::expected<OperationResult, error::ODataError> call(const OperationCall& call) const = 0;
  // Whether this handler serves that binding of that set.
  virtual bool handles(const EntitySet& set, const OperationBinding& binding) const = 0;
};

// 500: an untyped result of an operation on a set whose reads are restricted.
error::ODataError untyped_refused(std::string_view set, std::string_view operation);

// The JSON text of a value read whole: numbers as written, strings escaped
// as the response writer escapes them, members in their stored order.
void write_json(std::string& out, const Json& json);

}  // namespace velid_webdata_odata::ops
