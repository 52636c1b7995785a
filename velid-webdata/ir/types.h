// The type vocabulary of the query IR: scalar types, collection element types,
// full expression/column types and the integer widths that narrow int64 casts,
// plus the three relations the engine relies on: castability, numeric promotion
// and "same kind". The Display texts here are read back by the IR text form and
// hashed by plan fingerprints, so they must never change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "velid-webdata/ir/shared_str.h"

namespace velid_webdata_ir::types {

struct ScalarType {
  enum class Kind : std::uint8_t {
    Boolean,
    Int64,
    UInt128,
    Decimal,
    Double,
    String,
    Date,
    TimeOfDay,
    DateTimeOffset,
    Duration,
    Guid,
    Binary,
    Json,
    Enum,
  };

  Kind kind = Kind::Boolean;
  std::optional<std::uint8_t> precision;  // Decimal only
  std::optional<std::uint8_t> scale;      // Decimal only
  shared_str::SharedStr enum_name;        // Enum only

  static ScalarType of(Kind k) { return ScalarType{k, {}, {}, {}}; }
  static ScalarType decimal(std::optional<std::uint8_t> precision = {}, std::optional<std::uint8_t> scale = {}) {
    return ScalarType{Kind::Decimal, precision, scale, {}};
  }
  static ScalarType enumeration(shared_str::SharedStr name) { return ScalarType{Kind::Enum, {}, {}, std::move(name)}; }

  friend bool operator==(const ScalarType& a, const ScalarType& b);
};

std::string to_string(const ScalarType& t);     // Display: "int64", "decimal<18,*>", "enum<Color>"
std::string debug_string(const ScalarType& t);  // Debug: "Int64", "Decimal { precision: .., scale: .. }"
std::size_t hash_value(const ScalarType& t);

struct ElementType {
  enum class Kind : std::uint8_t { Scalar, Struct };
  Kind kind = Kind::Scalar;
  ScalarType scalar;           // Scalar
  shared_str::SharedStr name;  // Struct

  static ElementType of(ScalarType s) { return ElementType{Kind::Scalar, std::move(s), {}}; }
  static ElementType structure(shared_str::SharedStr n) { return ElementType{Kind::Struct, {}, std::move(n)}; }
  friend bool operator==(const ElementType& a, const ElementType& b);
};

std::string to_string(const ElementType& t);

struct Type {
  enum class Kind : std::uint8_t { Null, Scalar, Struct, Collection };
  Kind kind = Kind::Null;
  ScalarType scalar;           // Scalar
  shared_str::SharedStr name;  // Struct
  ElementType element;         // Collection

  static Type null() { return Type{}; }
  static Type of(ScalarType s) { return Type{Kind::Scalar, std::move(s), {}, {}}; }
  static Type of(ScalarType::Kind k) { return of(ScalarType::of(k)); }
  static Type structure(shared_str::SharedStr n) { return Type{Kind::Struct, {}, std::move(n), {}}; }
  static Type collection(ElementType e) { return Type{Kind::Collection, {}, {}, std::move(e)}; }
  friend bool operator==(const Type& a, const Type& b);
};

std::string to_string(const Type& t);
std::size_t hash_value(const Type& t);

// The structure name of anonymous row values.
inline constexpr const char* kRowStructName = "$row";

enum class IntWidth : std::uint8_t { Byte, SByte, Int16, Int32 };
std::string debug_string(IntWidth w);
bool contains(IntWidth width, std::int64_t n);

bool can_cast_to(const ScalarType& from, const ScalarType& to);
std::optional<ScalarType> promote(const ScalarType& a, const ScalarType& b);
bool kind_eq(const ScalarType& a, const ScalarType& b);
Type to_type(const ElementType& element);

}  // namespace velid_webdata_ir::types
