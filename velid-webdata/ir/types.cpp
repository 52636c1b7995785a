/*
 * Gives the IR's types their equality, hashes, texts and conversion rules. Type hands the work to
 * ScalarType or ElementType when its kind selects one, and fields that belong to other kinds are
 * neither compared, hashed nor printed. Each hash reads the same fields as the matching equality,
 * so equal types hash alike. The text tables and the cast table are indexed by the numeric value
 * of ScalarType::Kind, so a new or moved enumerator needs a matching change in all of them.
 */
#include "velid-webdata/ir/types.h"

#include <functional>

namespace velid_webdata_ir::types {

namespace {
using K = ScalarType::Kind;

const char* scalar_text(K k) {
  static constexpr const char* kTexts[] = {"boolean", "int64",     "uint128",        "decimal",  "double", "string",
                                           "date",    "timeofday", "datetimeoffset", "duration", "guid",   "binary",
                                           "json",    "enum"};
  return kTexts[static_cast<int>(k)];
}

const char* scalar_debug(K k) {
  static constexpr const char* kNames[] = {"Boolean", "Int64",     "UInt128",        "Decimal",  "Double", "String",
                                           "Date",    "TimeOfDay", "DateTimeOffset", "Duration", "Guid",   "Binary",
                                           "Json",    "Enum"};
  return kNames[static_cast<int>(k)];
}

// std::to_string widens the byte to int, so 18 prints as digits and not as a character; an absent
// facet prints as a star.
std::string facet(const std::optional<std::uint8_t>& f) { return f ? std::to_string(*f) : std::string("*"); }

std::string debug_facet(const std::optional<std::uint8_t>& f) {
  return f ? "Some(" + std::to_string(*f) + ")" : std::string("None");
}

// Orders the kinds that promote can mix; -1 keeps the others out, UInt128 included.
int numeric_rank(K k) {
  switch (k) {
    case K::Int64: return 0;
    case K::Decimal: return 1;
    case K::Double: return 2;
    default: return -1;
  }
}
}  // namespace

bool operator==(const ScalarType& a, const ScalarType& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == K::Decimal) return a.precision == b.precision && a.scale == b.scale;
  if (a.kind == K::Enum) return a.enum_name == b.enum_name;
  return true;
}

std::string to_string(const ScalarType& t) {
  // Presence is tested, not value: a scale of 0 still prints, as in decimal<38,0>, and only two
  // absent facets give plain decimal.
  if (t.kind == K::Decimal && (t.precision || t.scale)) {
    return "decimal<" + facet(t.precision) + "," + facet(t.scale) + ">";
  }
  if (t.kind == K::Enum) return "enum<" + t.enum_name.str() + ">";
  return scalar_text(t.kind);
}

std::string debug_string(const ScalarType& t) {
  if (t.kind == K::Decimal) {
    return "Decimal { precision: " + debug_facet(t.precision) + ", scale: " + debug_facet(t.scale) + " }";
  }
  if (t.kind == K::Enum) return "Enum(\"" + t.enum_name.str() + "\")";
  return scalar_debug(t.kind);
}

std::size_t hash_value(const ScalarType& t) {
  std::size_t h = static_cast<std::size_t>(t.kind) * 0x9E3779B97F4A7C15ULL;
  if (t.kind == K::Decimal) {
    // Adding 1 keeps a facet of 0 apart from an absent one, which counts as 0. For decimal<10,2>
    // the mixed-in value is 11 * 31 + 3 * 7919 = 24098.
    h ^= (t.precision ? *t.precision + 1u : 0u) * 31u + (t.scale ? *t.scale + 1u : 0u) * 7919u;
  } else if (t.kind == K::Enum) {
    h ^= std::hash<shared_str::SharedStr>{}(t.enum_name);
  }
  return h;
}

bool operator==(const ElementType& a, const ElementType& b) {
  if (a.kind != b.kind) return false;
  return a.kind == ElementType::Kind::Scalar ? a.scalar == b.scalar : a.name == b.name;
}

std::string to_string(const ElementType& t) {
  return t.kind == ElementType::Kind::Scalar ? to_string(t.scalar) : "struct<" + t.name.str() + ">";
}

bool operator==(const Type& a, const Type& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Type::Kind::Null: return true;
    case Type::Kind::Scalar: return a.scalar == b.scalar;
    case Type::Kind::Struct: return a.name == b.name;
    case Type::Kind::Collection: return a.element == b.element;
  }
  return false;
}

std::string to_string(const Type& t) {
  switch (t.kind) {
    case Type::Kind::Null: return "null";
    case Type::Kind::Scalar: return to_string(t.scalar);
    case Type::Kind::Struct: return "struct<" + t.name.str() + ">";
    case Type::Kind::Collection: return "collection<" + to_string(t.element) + ">";
  }
  return {};
}

std::size_t hash_value(const Type& t) {
  std::size_t h = static_cast<std::size_t>(t.kind) + 0x51ED27;
  switch (t.kind) {
    case Type::Kind::Null: break;
    case Type::Kind::Scalar: h = h * 131 + hash_value(t.scalar); break;
    case Type::Kind::Struct: h = h * 131 + std::hash<shared_str::SharedStr>{}(t.name); break;
    case Type::Kind::Collection:
      // The element's kind goes in before its content, since equality tells a scalar element from
      // a struct element by kind first.
      h = h * 131 + static_cast<std::size_t>(t.element.kind);
      h = h * 131 + (t.element.kind == ElementType::Kind::Scalar ? hash_value(t.element.scalar)
                                                                 : std::hash<shared_str::SharedStr>{}(t.element.name));
      break;
  }
  return h;
}

std::string debug_string(IntWidth w) {
  switch (w) {
    case IntWidth::Byte: return "Byte";
    case IntWidth::SByte: return "SByte";
    case IntWidth::Int16: return "Int16";
    case IntWidth::Int32: return "Int32";
  }
  return {};
}

// Both ends are inclusive: Byte accepts 0 and 255 but neither -1 nor 256.
bool contains(IntWidth width, std::int64_t n) {
  switch (width) {
    case IntWidth::Byte: return n >= 0 && n <= 255;
    case IntWidth::SByte: return n >= -128 && n <= 127;
    case IntWidth::Int16: return n >= -32768 && n <= 32767;
    case IntWidth::Int32: return n >= -2147483648LL && n <= 2147483647LL;
  }
  return false;
}

// The row is the source kind and the column the target. Int64 to enum reads row 1, column 13, a Y,
// so it is allowed whatever the enum's name; uint128 to double reads row 2, column 4, a dot, and
// is refused. Decimal facets play no part.
bool can_cast_to(const ScalarType& from, const ScalarType& to) {
  // Columns: boolean int64 uint128 decimal double string date timeofday
  // datetimeoffset duration guid binary json enum.
  static constexpr const char* kTable[] = {
      /* boolean        */ "Y....Y........",
      /* int64          */ ".YYYYY.......Y",
      /* uint128        */ ".YYY.Y........",
      /* decimal        */ ".YYYYY........",
      /* double         */ ".Y.YYY........",
      /* string         */ "YYYYYYYYYYY.Y.",
      /* date           */ ".....YY.......",
      /* timeofday      */ ".....Y.Y......",
      /* datetimeoffset */ ".....Y..Y.....",
      /* duration       */ ".....Y...Y....",
      /* guid           */ ".....Y....Y...",
      /* binary         */ "...........Y..",
      /* json           */ ".....Y......Y.",
      /* enum           */ ".Y...........?",
  };
  const char cell = kTable[static_cast<int>(from.kind)][static_cast<int>(to.kind)];
  // Only enum to enum has this cell: the cast holds when both names have equal text.
  if (cell == '?') return from.enum_name == to.enum_name;
  return cell == 'Y';
}

// The higher rank wins, so int64 with double gives double. A kind without a rank gives nullopt
// even when paired with itself, as uint128 does.
std::optional<ScalarType> promote(const ScalarType& a, const ScalarType& b) {
  const int ra = numeric_rank(a.kind);
  const int rb = numeric_rank(b.kind);
  if (ra < 0 || rb < 0) return std::nullopt;
  const K k = ra >= rb ? a.kind : b.kind;
  return ScalarType::of(k);  // a decimal result carries no facets
}

// Looser than ==: decimal<10,2> and decimal<5,1> are the same kind, but two enums still need equal
// names.
bool kind_eq(const ScalarType& a, const ScalarType& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == K::Enum) return a.enum_name == b.enum_name;
  return true;
}

Type to_type(const ElementType& element) {
  return element.kind == ElementType::Kind::Scalar ? Type::of(element.scalar) : Type::structure(element.name);
}

}  // namespace velid_webdata_ir::types
