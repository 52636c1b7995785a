// The Edm type of a property or an operation value: the primitive OData
// type a client sees, with a decimal's facets and an encoded key's codec.
//
//   EdmType::decimal(5, 2).name();        // "Edm.Decimal"
//   EdmType::encoded(codec).column_type(); // the stored integer
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velid-webdata/catalog/codec.h"
#include "velid-webdata/ir/types.h"

namespace velid_webdata_catalog::edm {

struct EdmType {
  enum class Kind : std::uint8_t {
    String,
    Boolean,
    Byte,
    SByte,
    Int16,
    Int32,
    Int64,
    Single,
    Double,
    Decimal,
    Date,
    TimeOfDay,
    DateTimeOffset,
    Duration,
    Guid,
    Binary,
    // Stored as an integer, published as Edm.String through a key codec.
    Encoded,
  };
  Kind kind = Kind::String;
  std::optional<std::uint8_t> precision;  // Decimal
  std::optional<std::uint8_t> scale;      // Decimal
  codec::Codec codec;                     // Encoded

  static EdmType of(Kind k) { return {k, std::nullopt, std::nullopt, {}}; }
  static EdmType string() { return of(Kind::String); }
  static EdmType int32() { return of(Kind::Int32); }
  static EdmType int64() { return of(Kind::Int64); }
  static EdmType decimal(std::optional<std::uint8_t> precision, std::optional<std::uint8_t> scale) {
    return {Kind::Decimal, precision, scale, {}};
  }
  static EdmType encoded(codec::Codec c) { return {Kind::Encoded, std::nullopt, std::nullopt, c}; }
  // "Edm.String", "Edm.Int32", ...; an encoded property is "Edm.String".
  std::string_view name() const;
  // The variant name, "Int32"; a decimal also shows its facets: "Decimal { precision: 18, scale: 2 }",
  // an encoded type its codec: "Encoded(Codec { stored: Int64, form: Padded(6) })".
  std::string debug_name() const;
  // The IR column type the property is read as; the stored integer for an encoded one.
  velid_webdata_ir::types::Type column_type() const;
  friend bool operator==(const EdmType&, const EdmType&) = default;
};

}  // namespace velid_webdata_catalog::edm
