/*
 * Decides whether a value of one field type can be read into a field of another, and turns type
 * ids and field names into text. The conversion check runs from strict to loose: same family with
 * equal details, scalar conversions, a list against a primitive array, and last a recursion into
 * element types. The small predicates in the unnamed namespace each answer one of those questions.
 * Nothing here keeps state, so calls may come in any order.
 */
#include "platform/serial/types.h"

#include <array>

namespace platform::serial {

std::string kind_name(uint32_t type_id) {
  // The position in this table is the type id, so the entries must stay in the order of the tid
  // constants. The table ends at 42; primitive array ids start at 43 and come out as numbers, for
  // example 48 gives "48".
  static constexpr std::array<std::string_view, 43> kNames = {"unknown",
                                                              "bool",
                                                              "int8",
                                                              "int16",
                                                              "int32",
                                                              "varint32",
                                                              "int64",
                                                              "varint64",
                                                              "tagged_int64",
                                                              "uint8",
                                                              "uint16",
                                                              "uint32",
                                                              "var_uint32",
                                                              "uint64",
                                                              "var_uint64",
                                                              "tagged_uint64",
                                                              "float8",
                                                              "float16",
                                                              "bfloat16",
                                                              "float32",
                                                              "float64",
                                                              "string",
                                                              "list",
                                                              "set",
                                                              "map",
                                                              "enum",
                                                              "named_enum",
                                                              "struct",
                                                              "compatible_struct",
                                                              "named_struct",
                                                              "named_compatible_struct",
                                                              "ext",
                                                              "named_ext",
                                                              "union",
                                                              "typed_union",
                                                              "named_union",
                                                              "none",
                                                              "duration",
                                                              "timestamp",
                                                              "date",
                                                              "decimal",
                                                              "binary",
                                                              "array"};
  if (type_id < kNames.size()) return std::string(kNames[type_id]);
  return std::to_string(type_id);
}

std::string to_snake_case(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      // Each capital is split off by itself: "userName" becomes "user_name", but "userID" becomes
      // "user_i_d". The two conditions prevent a leading underscore and a doubled one, so
      // "User_Name" also gives "user_name".
      if (i > 0 && name[i - 1] != '_') out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

bool same_shape(const FieldType& a, const FieldType& b) { return a == b; }

// Only the outer ids are compared by family; element types must be equal in every detail, flags
// included. A struct with id 27 matches one with id 30, but a list of 27 against a list of 30
// fails here and is left to the recursion in field_convertible.
bool same_family_identical(const FieldType& r, const FieldType& l) {
  if (kind_family(r.type_id) != kind_family(l.type_id) || r.nullable != l.nullable || r.tracking != l.tracking ||
      r.generics.size() != l.generics.size()) {
    return false;
  }
  for (std::size_t i = 0; i < r.generics.size(); ++i) {
    if (!same_shape(r.generics[i], l.generics[i])) return false;
  }
  return true;
}

// Two strings or two booleans give false although two numbers give true, so callers compare the
// ids first and ask only about differing kinds. float8 (16) is not a numeric kind and therefore
// pairs with nothing.
bool scalar_pair(uint32_t r, uint32_t l) {
  const bool r_num = is_numeric_kind(r);
  if (l == tid::boolean) return r == tid::string || r_num;
  if (is_numeric_kind(l)) return r_num || r == tid::string || r == tid::boolean;
  if (l == tid::string) return r_num || r == tid::boolean;
  return false;
}

// Element kind of a primitive array, as the list element it may stand for.
uint32_t array_elem(uint32_t array_kind) {
  // Zero marks an id that no list can stand for; float8_array (52) has no case and ends up there
  // too.
  switch (array_kind) {
    case 43: return 1;
    case 44: return 2;
    case 45: return 3;
    case 46: return 4;
    case 47: return 6;
    case 48: return 9;
    case 49: return 10;
    case 50: return 11;
    case 51: return 13;
    case 53: return 17;
    case 54: return 18;
    case 55: return 19;
    case 56: return 20;
    default: return 0;
  }
}

uint32_t int_class(uint32_t k) {
  // Folds the plain, varint and tagged encodings of one integer width and sign into one id. A list
  // of varint32 (5) becomes 4 and so joins array kind 46, while uint32 stays apart as 11.
  if (k == 4 || k == 5) return 4;
  if (k >= 6 && k <= 8) return 6;
  if (k == 11 || k == 12) return 11;
  if (k >= 13 && k <= 15) return 13;
  return k;
}

bool array_joins(const FieldType& list, const FieldType& arr) {
  if (list.type_id != tid::list || list.generics.size() != 1 || list.nullable || list.tracking || arr.nullable ||
      arr.tracking) {
    return false;
  }
  const uint32_t e = array_elem(arr.type_id);
  return e != 0 && int_class(e) == int_class(list.generics[0].type_id);
}

}  // namespace

bool field_convertible(const FieldType& r, const FieldType& l) {
  if (same_family_identical(r, l)) return true;
  if (!r.tracking && !l.tracking) {
    // With equal nullability, identical scalars were already accepted above, so only differing
    // kinds remain. When nullability differs, the same scalar kind must be accepted explicitly, as
    // the second branch does.
    if (r.nullable == l.nullable) {
      if ((r.type_id == tid::binary && l.type_id == tid::uint8_array) ||
          (r.type_id == tid::uint8_array && l.type_id == tid::binary)) {
        return true;
      }
      if (r.type_id != l.type_id && scalar_pair(r.type_id, l.type_id)) return true;
    } else {
      if (r.type_id != l.type_id && scalar_pair(r.type_id, l.type_id)) return true;
      if (r.type_id == l.type_id && is_scalar_kind(r.type_id)) return true;
    }
  }
  // array_joins expects the list first, so both orders are tried to cover a list on either side.
  if (array_joins(l, r) || array_joins(r, l)) return true;
  // A scalar that got this far has no conversion left. Stopping here keeps it out of the family
  // rule below, which ignores the flags: a tracked int32 against an untracked one is refused.
  if (is_scalar_kind(r.type_id) || is_scalar_kind(l.type_id)) {
    return r.type_id == l.type_id && !r.tracking && !l.tracking;
  }
  if (kind_family(r.type_id) == kind_family(l.type_id)) {
    if (r.generics.size() == l.generics.size()) {
      // Element types may convert in their own right: a list of int32 reads into a list of string
      // because the pair (4, 21) passes scalar_pair. Without generics the loop is empty and the
      // shared family alone decides.
      for (std::size_t i = 0; i < r.generics.size(); ++i) {
        if (!field_convertible(r.generics[i], l.generics[i])) return false;
      }
      return true;
    }
    // Differing generic counts are tolerated just for list, set and map, and only if one side
    // names no element types at all. Testing the local id is enough, as these kinds are families
    // of their own.
    const bool container = l.type_id >= tid::list && l.type_id <= tid::map;
    return container && (r.generics.empty() || l.generics.empty());
  }
  return false;
}

}  // namespace platform::serial
