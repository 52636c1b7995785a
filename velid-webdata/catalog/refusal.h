// The catalog's refusal vocabulary: write kinds, request methods, query options
// and the `Refusal` value a catalog lookup answers with when a request may not
// do what it asks. The OData front turns each refusal into an OData error.
//
//   auto r = refuse_option("S", QueryOption::Skip);
//   // Refusal::Option{"`S` does not take $skip (Capabilities.SkipSupported is false)", Skip}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velid_webdata_catalog::refusal {

enum class WriteKind : std::uint8_t { Insert, Update, Delete };

enum class Method : std::uint8_t { Get, Post, Patch, Put, Delete };

enum class QueryOption : std::uint8_t { Filter, OrderBy, Count, Skip, Expand, Search, Select };

// "Get", "Post", "Patch", "Put", "Delete".
std::string_view method_name(Method method);
// "$filter", "$orderby", "$count", "$skip", "$expand", "$search", "$select".
std::string_view option_name(QueryOption option);
// The capability term that refuses the option: "Capabilities.SkipSupported"
// for $skip, else capability and property ("Capabilities.SortRestrictions: Sortable").
std::string option_term(QueryOption option);

struct NotAllowed {
  std::vector<Method> allowed;
  std::string reason;
  friend bool operator==(const NotAllowed&, const NotAllowed&) = default;
};

struct Invalid {
  std::string message;
  friend bool operator==(const Invalid&, const Invalid&) = default;
};

struct Option {
  std::string message;
  QueryOption option = QueryOption::Filter;
  friend bool operator==(const Option&, const Option&) = default;
};

using Refusal = std::variant<NotAllowed, Invalid, Option>;

// The refusal of a set that does not take `option`.
Option refuse_option(std::string_view set, QueryOption option);

}  // namespace velid_webdata_catalog::refusal
