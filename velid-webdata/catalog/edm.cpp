/*
 * Gives an Edm type three renderings: the name clients see, a debug string, and the IR column type
 * it is read as. An encoded type is where they part: its name is Edm.String while its column is
 * the integer its codec stores. The switches have no default case, and the String result after
 * them covers a value outside the enum.
 */
#include "velid-webdata/catalog/edm.h"

namespace velid_webdata_catalog::edm {

using velid_webdata_ir::types::ScalarType;
using velid_webdata_ir::types::Type;

std::string_view EdmType::name() const {
  switch (kind) {
    case Kind::String: return "Edm.String";
    case Kind::Boolean: return "Edm.Boolean";
    case Kind::Byte: return "Edm.Byte";
    case Kind::SByte: return "Edm.SByte";
    case Kind::Int16: return "Edm.Int16";
    case Kind::Int32: return "Edm.Int32";
    case Kind::Int64: return "Edm.Int64";
    case Kind::Single: return "Edm.Single";
    case Kind::Double: return "Edm.Double";
    case Kind::Decimal: return "Edm.Decimal";
    case Kind::Date: return "Edm.Date";
    case Kind::TimeOfDay: return "Edm.TimeOfDay";
    case Kind::DateTimeOffset: return "Edm.DateTimeOffset";
    case Kind::Duration: return "Edm.Duration";
    case Kind::Guid: return "Edm.Guid";
    case Kind::Binary: return "Edm.Binary";
    case Kind::Encoded: return "Edm.String";
  }
  return "Edm.String";
}

namespace {

// The uint8_t is promoted to int, so 5 prints as "Some(5)" and not as a character.
std::string facet(const std::optional<std::uint8_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

}  // namespace

std::string EdmType::debug_name() const {
  if (kind == Kind::Decimal) return "Decimal { precision: " + facet(precision) + ", scale: " + facet(scale) + " }";
  if (kind == Kind::Encoded) return "Encoded(" + codec.debug() + ")";
  std::string_view edm = name();
  // Relies on each result of name() starting with these four characters: "Edm.Int32" becomes
  // "Int32".
  edm.remove_prefix(4);  // "Edm."
  return std::string(edm);
}

Type EdmType::column_type() const {
  using K = ScalarType::Kind;
  switch (kind) {
    case Kind::String: return Type::of(K::String);
    case Kind::Boolean: return Type::of(K::Boolean);
    // The five integer types share one Int64 column, so the column type alone no longer tells a
    // Byte's range from an Int32's.
    case Kind::Byte:
    case Kind::SByte:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64: return Type::of(K::Int64);
    case Kind::Single:
    case Kind::Double: return Type::of(K::Double);
    case Kind::Decimal: return Type::of(ScalarType::decimal(precision, scale));
    case Kind::Date: return Type::of(K::Date);
    case Kind::TimeOfDay: return Type::of(K::TimeOfDay);
    case Kind::DateTimeOffset: return Type::of(K::DateTimeOffset);
    case Kind::Duration: return Type::of(K::Duration);
    case Kind::Guid: return Type::of(K::Guid);
    case Kind::Binary: return Type::of(K::Binary);
    // Any storage other than Int64 is read as UInt128, so a new Stored value would need its own
    // branch here.
    case Kind::Encoded: return Type::of(codec.stored == codec::Stored::Int64 ? K::Int64 : K::UInt128);
  }
  return Type::of(K::String);
}

}  // namespace velid_webdata_catalog::edm
