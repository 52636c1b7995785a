/*
 * Looks up extension filter functions and aggregation methods by qualified name, and makes and
 * recognises the collation marker for case-insensitive calls. Both lookups first cut off the
 * namespace through `strip_namespace`, so a bare name matches nothing. The descriptors are
 * constant tables with static lifetime, which lets callers keep the returned pointers.
 */
#include "velid-webdata/odata_query/ext.h"

#include <string>
#include <string_view>

namespace velid_webdata_odata_query::ext {
namespace {

// The hex escape ends at `v` because that is no hex digit; a text starting with a digit or a to f
// would be read into the escape.
constexpr std::string_view kMarkerPrefix = "\x01velid:";
constexpr std::string_view kMarkerMode = "ci";

// `marker` and `of` both take the name from here, so the two cannot drift apart.
std::string marker_name() {
  std::string name(kMarkerPrefix);
  name += kMarkerMode;
  return name;
}

}  // namespace

namespace collation = velid_webdata_ir::collation;

collation::Collation Wanted::marker() {
  return collation::named(velid_webdata_ir::shared_str::SharedStr(marker_name()), collation::CaseMode::Sensitive);
}

// Compares the kind and the name but not the case mode.
bool Wanted::of(const collation::Collation& c) {
  return c.kind == collation::Collation::Kind::Named && c.name.view() == marker_name();
}

namespace {

// The table below keeps only spans over these parameter arrays, so they must live as long as it
// does.
constexpr Param kPropertyValue[] = {{"Property", "Edm.String", false}, {"Value", "Edm.String", false}};
constexpr Param kPropertyPattern[] = {{"Property", "Edm.String", false}, {"Pattern", "Edm.String", false}};
constexpr Param kRegexp[] = {
    {"Property", "Edm.String", false}, {"Pattern", "Edm.String", false}, {"CaseInsensitive", "Edm.Boolean", true}};

constexpr FilterFunction kFilterFunctions[] = {
    {"icontains", kPropertyValue, "Edm.Boolean",
     "Whether the property contains the value, case-insensitively under the column's collation (SQLite: ASCII "
     "case); null on a null operand",
     FilterKind::IContains, true},
    {"istartswith", kPropertyValue, "Edm.Boolean",
     "Whether the property starts with the value, case-insensitively under the column's collation (SQLite: ASCII "
     "case); null on a null operand",
     FilterKind::IStartsWith, true},
    {"iendswith", kPropertyValue, "Edm.Boolean",
     "Whether the property ends with the value, case-insensitively under the column's collation (SQLite: ASCII "
     "case); null on a null operand",
     FilterKind::IEndsWith, true},
    {"like", kPropertyPattern, "Edm.Boolean", "SQL LIKE by code point: % any run, _ one character, backslash escapes",
     FilterKind::Like, false},
    {"ilike", kPropertyPattern, "Edm.Boolean",
     "SQL LIKE, case-insensitively under the column's collation: % any run, _ one character, backslash escapes",
     FilterKind::ILike, true},
    {"regexp", kRegexp, "Edm.Boolean", "Unanchored PCRE search; CaseInsensitive (default false) ignores case",
     FilterKind::Regexp, false},
};

}  // namespace

// The result is a view into the argument and lives no longer than it. "VelidData." alone gives an
// empty view, not nullopt, and then fails both lookups.
std::optional<std::string_view> strip_namespace(std::string_view qualified_name) {
  for (const std::string_view prefix : {std::string_view("VelidData."), std::string_view("Velid.Data.V1.")}) {
    if (qualified_name.starts_with(prefix)) return qualified_name.substr(prefix.size());
  }
  return std::nullopt;
}

// A null result covers both a foreign namespace and an unknown function; `strip_namespace` tells
// the two apart.
const FilterFunction* filter_function(std::string_view qualified_name) {
  const auto rest = strip_namespace(qualified_name);
  if (!rest) return nullptr;
  for (const FilterFunction& f : kFilterFunctions) {
    if (f.name == *rest) return &f;
  }
  return nullptr;
}

// Each optional parameter gets its own brackets, with the comma left outside them.
std::string signature(const FilterFunction& f) {
  std::string s = "VelidData.";
  s += f.name;
  s += '(';
  for (std::size_t i = 0; i < f.params.size(); ++i) {
    if (i > 0) s += ", ";
    if (f.params[i].optional) s += '[';
    s += f.params[i].name;
    if (f.params[i].optional) s += ']';
  }
  s += ')';
  return s;
}

// The ids continue the numbering of `Aggregation::method` in apply.h. The standard methods 0 to 4
// are never returned here, so "VelidData.sum" gives nullopt.
std::optional<std::uint8_t> aggregation_method(std::string_view qualified_name) {
  const auto rest = strip_namespace(qualified_name);
  if (!rest) return std::nullopt;
  if (*rest == "first") return 5;
  if (*rest == "concat") return 6;
  if (*rest == "concatDistinct") return 7;
  if (*rest == "count") return 8;
  return std::nullopt;
}

}  // namespace velid_webdata_odata_query::ext
