// Type ids, field descriptions and shared type definitions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::serial {

namespace tid {
inline constexpr uint32_t unknown = 0, boolean = 1, int8 = 2, int16 = 3, int32 = 4, varint32 = 5, int64 = 6,
                          varint64 = 7, tagged_int64 = 8, uint8 = 9, uint16 = 10, uint32 = 11, var_uint32 = 12,
                          uint64 = 13, var_uint64 = 14, tagged_uint64 = 15, float8 = 16, float16 = 17, bfloat16 = 18,
                          float32 = 19, float64 = 20, string = 21, list = 22, set = 23, map = 24, enum_ = 25,
                          named_enum = 26, struct_ = 27, compatible_struct = 28, named_struct = 29,
                          named_compatible_struct = 30, ext = 31, named_ext = 32, union_ = 33, typed_union = 34,
                          named_union = 35, none = 36, duration = 37, timestamp = 38, date = 39, decimal = 40,
                          binary = 41, array = 42, bool_array = 43, uint8_array = 48, float8_array = 52,
                          float64_array = 56;
}

// Scalars in the sense of the conversion rules: bool..tagged uint64, float16..string, decimal.
constexpr bool is_scalar_kind(uint32_t k) { return (k >= 1 && k <= 15) || (k >= 17 && k <= 21) || k == tid::decimal; }
constexpr bool is_numeric_kind(uint32_t k) { return (k >= 2 && k <= 15) || (k >= 17 && k <= 20) || k == 40; }
constexpr bool is_struct_kind(uint32_t k) { return k == 0 || (k >= 27 && k <= 30); }
constexpr bool is_union_kind(uint32_t k) { return k >= 33 && k <= 35; }

// Kinds compared "in families": structs, enums, extensions and unions each form one.
constexpr uint32_t kind_family(uint32_t k) {
  if (is_struct_kind(k)) return 27;
  if (k == 25 || k == 26) return 25;
  if (k == 31 || k == 32) return 31;
  if (is_union_kind(k)) return 33;
  return k;
}

struct FieldType {
  uint32_t type_id = 0;
  bool nullable = false;
  bool tracking = false;
  std::vector<FieldType> generics;

  friend bool operator==(const FieldType&, const FieldType&) = default;
};

struct FieldInfo {
  std::string name;
  int32_t tag_id = -1;
  FieldType type;

  friend bool operator==(const FieldInfo&, const FieldInfo&) = default;
};

// What a message carries about a named compatible struct.
struct TypeDef {
  std::string ns;
  std::string name;
  std::vector<FieldInfo> fields;

  friend bool operator==(const TypeDef&, const TypeDef&) = default;
};

// A field type name for error texts ("string", "varint64", ...); unknown ids print as numbers.
std::string kind_name(uint32_t type_id);

// Struct kind: 27, +2 by name, +1 compatible.
constexpr uint32_t struct_kind(bool by_name, bool compatible) { return 27 + (by_name ? 2 : 0) + (compatible ? 1 : 0); }

// Converts a field name to snake case (remote names are matched this way).
std::string to_snake_case(std::string_view name);

// Whether a remote field type reads into a local one, directly or converted.
bool field_convertible(const FieldType& remote, const FieldType& local);

}  // namespace platform::serial
