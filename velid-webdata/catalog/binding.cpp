/*
 * Walks an operation type and a JSON value side by side to build a typed value, and walks the same
 * types at declaration time to refuse what reading cannot handle. A request enters at parameter,
 * which picks the supplied value, the default or null, and hands supplied shapes to read_at. That
 * dispatches to read_object and read_list, which call it again for their children with a longer
 * path and one more level of depth. The first failure ends the walk and is passed up unchanged.
 * Reading copies defaults out without checking them, so it relies on validate_parameter having
 * passed the declaration first.
 */
#include "velid-webdata/catalog/binding.h"

#include "velid-webdata/catalog/values.h"
#include "velid-webdata/ir/decimal.h"

namespace velid_webdata_catalog::binding {

namespace ir = velid_webdata_ir;
using EK = EdmType::Kind;
using SK = ScalarType::Kind;
using ir::operation::OperationField;

namespace {

// Shared by read_object and parameter, so that a nested field and a whole parameter report absence
// in the same words.
constexpr const char* kMissing = "a required value is null or missing";

using values::view;

// An absent precision or scale stays absent on the way to fit_facets and is not turned into 0,
// which would be a limit of its own.
std::optional<std::uint32_t> widen(const std::optional<std::uint8_t>& v) {
  return v ? std::optional<std::uint32_t>(*v) : std::nullopt;
}

// Excludes the same three kinds that edm() refuses. The two lists have to agree: walk consults
// this one, and a kind accepted here but refused there would pass validation and then fail on each
// read.
bool supported(SK k) { return k != SK::UInt128 && k != SK::Json && k != SK::Enum; }

std::string unsupported(const ScalarType& s) {
  return ir::types::to_string(s) + " is not a supported operation primitive";
}

// Goes through the Edm type so that supplied scalars are parsed by the same value_of that
// parameter uses for Edm primitives. Failures arrive as bare text, and the path is attached here.
std::expected<Value, ValueError> read_scalar(const ScalarType& scalar, const Json& json, const std::string& path) {
  auto ty = edm(scalar);
  if (!ty) return std::unexpected(error(path, ty.error()));
  auto v = values::value_of(std::nullopt, *ty, view(json));
  if (!v) return std::unexpected(error(path, v.error()));
  // The fitted decimal is returned, not the parsed one: with scale 2, 1.5 comes out as 1.50, while
  // 1.555 has one digit too many and fails with Scale(2).
  if (scalar.kind == SK::Decimal && v->kind() == Value::Kind::Decimal) {
    auto fitted = ir::decimal::fit_facets(v->as_decimal(), widen(scalar.precision), widen(scalar.scale));
    if (!fitted) {
      return std::unexpected(
          error(path, "decimal exceeds its declared precision or scale (" + fitted.error().debug_string() + ")"));
    }
    return Value::decimal(*fitted);
  }
  return std::move(*v);
}

// Yields a row with one cell per declared field, in declaration order whatever the order of the
// JSON members. Cells carry no names, so an omitted optional field still takes up its place.
// Undeclared members are looked for first and are therefore reported ahead of a missing or
// malformed field.
std::expected<Value, ValueError> read_object(const std::vector<OperationField>& fields, const Json& json,
                                             const std::string& path, std::size_t depth) {
  if (json.kind != Json::Kind::Object) return std::unexpected(error(path, "expected an object"));
  for (const auto& [name, member] : json.members) {
    if (name.find('@') != std::string::npos) continue;
    bool declared = false;
    for (const auto& f : fields) declared = declared || f.name.view() == name;
    if (!declared) {
      std::string at = path;
      at += '.';
      at += name;
      return std::unexpected(error(std::move(at), "an undeclared member is not allowed"));
    }
  }
  std::vector<Value> cells;
  cells.reserve(fields.size());
  for (const auto& f : fields) {
    const std::string at = path + "." + f.name.str();
    const Json* m = json.member(f.name.view());
    // Absent and null differ: m is a null pointer only when the member is absent. For an optional
    // field with default 7, a missing member gives 7 and an explicit null gives null; if the field
    // is not optional, the null is an error despite the default.
    if (m != nullptr && !m->is_null()) {
      auto v = read_at(f.ty, *m, at, depth + 1);
      if (!v) return v;
      cells.push_back(std::move(*v));
    } else if (m == nullptr && f.default_value) {
      cells.push_back(*f.default_value);
    } else if (f.optional) {
      cells.push_back(Value::null());
    } else {
      return std::unexpected(error(at, kMissing));
    }
  }
  return Value::row(std::move(cells));
}

// Reads the elements through read_at first and only then chooses a representation by element kind:
// rows for objects, a typed collection for scalars.
std::expected<Value, ValueError> read_list(const OperationType& element, const Json& json, const std::string& path,
                                           std::size_t depth) {
  if (json.kind != Json::Kind::Array) return std::unexpected(error(path, "expected a list"));
  std::vector<Value> items;
  items.reserve(json.elements.size());
  for (std::size_t i = 0; i < json.elements.size(); ++i) {
    auto v = read_at(element, json.elements[i], path + "[" + std::to_string(i) + "]", depth + 1);
    if (!v) return v;
    items.push_back(std::move(*v));
  }
  // Because the elements have been read by now, a bad value inside a nested list is reported
  // before the nesting itself. An empty outer list is refused too, since the test is on the type.
  switch (element.kind) {
    case OperationType::Kind::Collection:
      return std::unexpected(error(path, "directly nested lists are not supported"));
    case OperationType::Kind::Object: {
      std::vector<std::vector<Value>> rows;
      rows.reserve(items.size());
      for (auto& item : items) rows.push_back(item.is_null() ? std::vector<Value>{} : item.as_row());
      return Value::rows(std::move(rows));
    }
    case OperationType::Kind::Scalar: break;
  }
  // A failure here concerns the collection as a whole, so it carries the path of the list without
  // an index.
  auto c = ir::value::CollectionValue::make(element.scalar, std::move(items));
  if (!c) return std::unexpected(error(path, c.error().message()));
  return Value::collection(std::move(*c));
}

// Compares by position and indexes cells without a bounds check, so callers must first make sure
// there are as many cells as fields. Both call sites in check_default do.
std::optional<std::string> check_cells(const std::vector<OperationField>& fields, const std::vector<Value>& cells) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // A null in a field that is not optional goes on to check_default and fails there as a type
    // mismatch.
    if (cells[i].is_null() && fields[i].optional) continue;
    if (auto bad = check_default(cells[i], fields[i].ty)) return bad;
  }
  return std::nullopt;
}

}  // namespace

ValueError error(std::string path, std::string message) { return {std::move(path), std::move(message)}; }

// Lossy for Edm types: several of them share one scalar, so edm() does not always lead back to the
// type declared. Int32, for example, becomes Int64 here and would return as Edm.Int64.
OperationType DeclaredType::shape() const {
  if (kind == Kind::Supplied) return supplied;
  OperationType t;
  t.kind = OperationType::Kind::Scalar;
  switch (edm.kind) {
    case EK::String: t.scalar = ScalarType::of(SK::String); break;
    case EK::Boolean: t.scalar = ScalarType::of(SK::Boolean); break;
    // The narrower ranges are lost in this step. Whoever needs them must go back to the Edm type,
    // as validate_parameter does for integer defaults.
    case EK::Byte:
    case EK::SByte:
    case EK::Int16:
    case EK::Int32:
    case EK::Int64: t.scalar = ScalarType::of(SK::Int64); break;
    case EK::Single:
    case EK::Double: t.scalar = ScalarType::of(SK::Double); break;
    case EK::Decimal: t.scalar = ScalarType::decimal(edm.precision, edm.scale); break;
    case EK::Date: t.scalar = ScalarType::of(SK::Date); break;
    case EK::TimeOfDay: t.scalar = ScalarType::of(SK::TimeOfDay); break;
    case EK::DateTimeOffset: t.scalar = ScalarType::of(SK::DateTimeOffset); break;
    case EK::Duration: t.scalar = ScalarType::of(SK::Duration); break;
    case EK::Guid: t.scalar = ScalarType::of(SK::Guid); break;
    case EK::Binary: t.scalar = ScalarType::of(SK::Binary); break;
    case EK::Encoded:
      // The scalar follows the codec's stored form, not the form a client sees.
      t.scalar = ScalarType::of(edm.codec.stored == codec::Stored::Int64 ? SK::Int64 : SK::UInt128);
      break;
  }
  return t;
}

// Decimal keeps its precision and scale; the other kinds map by kind alone. The refused kinds
// leave the switch and share the error below it.
std::expected<EdmType, std::string> edm(const ScalarType& scalar) {
  switch (scalar.kind) {
    case SK::Boolean: return EdmType::of(EK::Boolean);
    case SK::Int64: return EdmType::of(EK::Int64);
    case SK::Decimal: return EdmType::decimal(scalar.precision, scalar.scale);
    case SK::Double: return EdmType::of(EK::Double);
    case SK::String: return EdmType::of(EK::String);
    case SK::Date: return EdmType::of(EK::Date);
    case SK::TimeOfDay: return EdmType::of(EK::TimeOfDay);
    case SK::DateTimeOffset: return EdmType::of(EK::DateTimeOffset);
    case SK::Duration: return EdmType::of(EK::Duration);
    case SK::Guid: return EdmType::of(EK::Guid);
    case SK::Binary: return EdmType::of(EK::Binary);
    case SK::UInt128:
    case SK::Json:
    case SK::Enum: break;
  }
  return std::unexpected(unsupported(scalar));
}

std::expected<Value, ValueError> parameter(const DeclaredParam& param, const Json* supplied, std::string_view name) {
  const std::string path(name);
  if (supplied != nullptr && !supplied->is_null()) {
    // A supplied shape starts at depth 0 with the parameter name as its path, which is the root of
    // paths such as Order.Lines[2].Qty.
    if (param.ty.kind == DeclaredType::Kind::Supplied) return read_at(param.ty.supplied, *supplied, path, 0);
    auto v = values::value_of(std::nullopt, param.ty.edm, view(*supplied));
    if (!v) return std::unexpected(error(path, v.error()));
    return std::move(*v);
  }
  // A JSON null also gets this far, and the pointer test keeps it from taking the default. With
  // default 7 and optional set, an absent parameter gives 7 and a null one gives null.
  if (supplied == nullptr && param.default_value) return *param.default_value;
  if (param.optional) return Value::null();
  return std::unexpected(error(path, kMissing));
}

std::expected<Value, ValueError> read_at(const OperationType& ty, const Json& json, const std::string& path,
                                         std::size_t depth) {
  // Checked on entry, before any dispatch, so the mutual recursion with read_object and read_list
  // is bounded. Depth 127 is still read and 128 is refused, the same boundary as in walk.
  if (depth > kMaxDepth) return std::unexpected(error(path, "the value exceeds the JSON nesting limit"));
  switch (ty.kind) {
    case OperationType::Kind::Scalar: return read_scalar(ty.scalar, json, path);
    case OperationType::Kind::Object: {
      // An object type without a field list is treated as having no fields, so it accepts {} and
      // annotations but refuses other members.
      static const std::vector<OperationField> kNone;
      return read_object(ty.fields ? *ty.fields : kNone, json, path, depth);
    }
    case OperationType::Kind::Collection:
      if (!ty.element) return std::unexpected(error(path, "a list type without an element type"));
      return read_list(*ty.element, json, path, depth);
  }
  return std::unexpected(error(path, "an unknown operation type"));
}

// Decimals are judged by whether they fit the declared facets, other values by scalar kind. A
// value that is not a decimal but is declared as one falls through to the kind comparison and gets
// the mismatch message.
std::optional<std::string> check_primitive(const Value& v, const ScalarType& scalar) {
  if (scalar.kind == SK::Decimal && v.kind() == Value::Kind::Decimal) {
    auto fitted = ir::decimal::fit_facets(v.as_decimal(), widen(scalar.precision), widen(scalar.scale));
    if (!fitted) {
      return "a decimal exceeds its declared precision or scale (" + fitted.error().debug_string() + ")";
    }
    return std::nullopt;
  }
  const ir::types::Type actual = ir::value::type_of(v);
  bool same = actual.kind == ir::types::Type::Kind::Scalar && actual.scalar.kind == scalar.kind;
  // Two enums share a kind, so the enum name has to match as well.
  if (same && scalar.kind == SK::Enum) same = v.as<ir::value::EnumValue>().ty == scalar.enum_name;
  if (same) return std::nullopt;
  return "expected " + ir::types::to_string(scalar) + ", got " + ir::types::to_string(actual);
}

// Follows the type and tests the value's form against it at each level: a row for an object, rows
// for a list of objects, a collection for a list of scalars. Sizes are compared before check_cells
// is called, because it indexes by field.
std::optional<std::string> check_default(const Value& v, const OperationType& ty) {
  constexpr const char* kUnfit = "a default does not fit its supplied operation type";
  switch (ty.kind) {
    case OperationType::Kind::Scalar: return check_primitive(v, ty.scalar);
    case OperationType::Kind::Object: {
      const std::size_t n = ty.fields ? ty.fields->size() : 0;
      if (v.kind() != Value::Kind::Row || v.as_row().size() != n) return kUnfit;
      // With n at 0 the fields pointer may be null, so it must not be dereferenced.
      return n == 0 ? std::nullopt : check_cells(*ty.fields, v.as_row());
    }
    case OperationType::Kind::Collection: {
      if (!ty.element) return kUnfit;
      const OperationType& element = *ty.element;
      if (element.kind == OperationType::Kind::Scalar && v.kind() == Value::Kind::Collection) {
        for (const auto& item : v.as_collection().items()) {
          // Null items pass whatever the element type is.
          if (item.is_null()) continue;
          if (auto bad = check_primitive(item, element.scalar)) return bad;
        }
        return std::nullopt;
      }
      if (element.kind == OperationType::Kind::Object && v.kind() == Value::Kind::Rows) {
        const std::size_t n = element.fields ? element.fields->size() : 0;
        for (const auto& row : v.as_rows()) {
          if (row.size() != n) return "an object-list default has the wrong number of cells";
          if (n != 0) {
            if (auto bad = check_cells(*element.fields, row)) return bad;
          }
        }
        return std::nullopt;
      }
      return kUnfit;
    }
  }
  return kUnfit;
}

namespace validate {

// Visits the type depth first and returns the first problem found. Depth counts as in read_at, so
// a type accepted here cannot lead reading past its limit.
std::optional<std::string> walk(const OperationType& ty, std::size_t depth) {
  if (depth >= kMaxDepth + 1) return "the declaration exceeds the JSON nesting limit";
  switch (ty.kind) {
    case OperationType::Kind::Collection:
      if (!ty.element) return "a list type without an element type";
      if (ty.element->kind == OperationType::Kind::Collection) return "directly nested lists are not supported";
      return walk(*ty.element, depth + 1);
    case OperationType::Kind::Object: {
      if (!ty.fields) return std::nullopt;
      const auto& fields = *ty.fields;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        const OperationField& f = fields[i];
        // Two fields of one name would both be filled from the same JSON member, so duplicates are
        // refused. Each field is compared with those before it.
        for (std::size_t j = 0; j < i; ++j) {
          if (fields[j].name == f.name) return f.name.str() + " is declared twice";
        }
        // The field's type is walked before its default is looked at, so check_default only
        // recurses through a type already known to be well formed and within the depth limit.
        if (auto bad = walk(f.ty, depth + 1)) return bad;
        if (!f.default_value) continue;
        if (f.default_value->is_null()) {
          if (!f.optional) return f.name.str() + ": a null default requires optional";
          continue;
        }
        if (auto bad = check_default(*f.default_value, f.ty)) return bad;
      }
      return std::nullopt;
    }
    case OperationType::Kind::Scalar:
      if (!supported(ty.scalar.kind)) return unsupported(ty.scalar);
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace validate

std::optional<std::string> validate_supplied(const OperationType& ty) {
  if (ty.kind == OperationType::Kind::Scalar)
    return "use an explicit primitive declaration for a scalar operation value";
  // Only a list at the top is caught. The same decimal list as a field of an object goes on to
  // walk, which accepts its facets.
  if (ty.kind == OperationType::Kind::Collection && ty.element && ty.element->kind == OperationType::Kind::Scalar &&
      ty.element->scalar.kind == SK::Decimal && (ty.element->scalar.precision || ty.element->scalar.scale)) {
    return "precision and scale on a top-level primitive list cannot be published";
  }
  return validate::walk(ty, 0);
}

std::optional<std::string> validate_parameter(const DeclaredParam& param) {
  const OperationType shape = param.ty.shape();
  if (param.ty.kind == DeclaredType::Kind::Supplied) {
    if (auto bad = validate_supplied(shape)) return bad;
  }
  if (!param.default_value) return std::nullopt;
  if (param.default_value->is_null()) {
    if (param.optional) return std::nullopt;
    return param.name.str() + ": a null default requires optional";
  }
  // The shape has been validated above for supplied types, so check_default can follow it.
  if (auto bad = check_default(*param.default_value, shape)) return bad;
  // shape() turned the integer types into Int64, so a Byte default of 300 has passed the check
  // above. Sending its text through value_of with the declared Edm type applies the real range,
  // and 300 is refused.
  if (param.ty.kind == DeclaredType::Kind::Edm && param.default_value->kind() == Value::Kind::Int64) {
    const std::string text = std::to_string(param.default_value->as_int64());
    auto v = values::value_of(std::nullopt, param.ty.edm, values::JsonValue::number(text));
    if (!v) return v.error();
  }
  return std::nullopt;
}

// The action flag plays no part: custom actions and custom functions both give "custom".
std::string_view BindingKind::text() const {
  switch (kind) {
    case Kind::Fetch: return "fetch";
    case Kind::Add: return "add";
    case Kind::Update: return "update";
    case Kind::Remove: return "remove";
    case Kind::Custom: return "custom";
  }
  return "custom";
}

// Reads scalar only for Scalar, and ty and name only for Typed; the factory functions leave them
// at their defaults for the other kinds.
std::string DeclaredReturn::debug_string() const {
  switch (kind) {
    case Kind::Nothing: return "Nothing";
    case Kind::Entity: return "Entity";
    case Kind::Entities: return "Entities";
    case Kind::Scalar: return "Scalar(" + scalar.debug_name() + ")";
    case Kind::Typed: return "Typed { ty: " + ty.debug_string() + ", name: \"" + name.str() + "\" }";
  }
  return "Nothing";
}

}  // namespace velid_webdata_catalog::binding
