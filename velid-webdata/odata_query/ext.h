// The system's extension functions in the namespace "VelidData" (also written
// "Velid.Data.V1"): six filter functions with named parameters, four
// aggregation methods, and the collation marker that the case-insensitive
// calls leave on their nodes. The marker stands for "the collation declared
// for the property, made case-insensitive" and is resolved by the lowering
// once the property is known.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velid-webdata/ir/collation.h"

namespace velid_webdata_odata_query::ext {

struct Wanted {
  // A named collation "\x01velid:ci", case mode sensitive. The leading 0x01
  // byte keeps it apart from every collation name a catalog can declare.
  static velid_webdata_ir::collation::Collation marker();
  static bool of(const velid_webdata_ir::collation::Collation& c);
};

struct Param {
  std::string_view name;  // matched case-sensitively
  std::string_view edm_type;
  bool optional = false;
};

enum class FilterKind : std::uint8_t { IContains, IStartsWith, IEndsWith, Like, ILike, Regexp };

struct FilterFunction {
  std::string_view name;
  std::span<const Param> params;  // declaration order
  std::string_view returns;
  std::string_view description;
  FilterKind kind;
  bool property_first;  // Property must be a member path of the entity
};

// The descriptor of "VelidData.<name>" or "Velid.Data.V1.<name>" (exact bytes).
const FilterFunction* filter_function(std::string_view qualified_name);

// "VelidData.regexp(Property, Pattern, [CaseInsensitive])": always the short
// namespace, optional parameters in brackets.
std::string signature(const FilterFunction& f);

// Aggregation method ids 5 first, 6 concat, 7 concatDistinct, 8 count.
std::optional<std::uint8_t> aggregation_method(std::string_view qualified_name);

// The part after the namespace prefix, or none when `qualified_name` is not in
// the extension namespace.
std::optional<std::string_view> strip_namespace(std::string_view qualified_name);

}  // namespace velid_webdata_odata_query::ext
