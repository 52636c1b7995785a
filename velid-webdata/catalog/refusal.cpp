/*
 * Maps the refusal enums to the words a client sees and builds the refusal for a query option a
 * set does not take. `refuse_option` joins the set name, the option's `$` name and its capability
 * term into one sentence, so a changed word in either table also changes that message.
 */
#include "velid-webdata/catalog/refusal.h"

namespace velid_webdata_catalog::refusal {

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get: return "Get";
    case Method::Post: return "Post";
    case Method::Patch: return "Patch";
    case Method::Put: return "Put";
    case Method::Delete: return "Delete";
  }
  // Reached only by a value outside the named enumerators. The switch has no default, which lets a
  // compiler warn when an enumerator is added without a case.
  return "Get";
}

std::string_view option_name(QueryOption option) {
  switch (option) {
    case QueryOption::Filter: return "$filter";
    case QueryOption::OrderBy: return "$orderby";
    case QueryOption::Count: return "$count";
    case QueryOption::Skip: return "$skip";
    case QueryOption::Expand: return "$expand";
    case QueryOption::Search: return "$search";
    case QueryOption::Select: return "$select";
  }
  return "$filter";
}

std::string option_term(QueryOption option) {
  // Joins capability and property as "capability: property". Skip bypasses it, since its term is a
  // single name with no property.
  const auto both = [](std::string_view cap, std::string_view prop) {
    std::string out(cap);
    out += ": ";
    out += prop;
    return out;
  };
  switch (option) {
    case QueryOption::Filter: return both("Capabilities.FilterRestrictions", "Filterable");
    case QueryOption::OrderBy: return both("Capabilities.SortRestrictions", "Sortable");
    case QueryOption::Count: return both("Capabilities.CountRestrictions", "Countable");
    case QueryOption::Skip: return "Capabilities.SkipSupported";
    case QueryOption::Expand: return both("Capabilities.ExpandRestrictions", "Expandable");
    case QueryOption::Search: return both("Capabilities.SearchRestrictions", "Searchable");
    case QueryOption::Select: return both("Capabilities.SelectSupport", "Supported");
  }
  return {};
}

Option refuse_option(std::string_view set, QueryOption option) {
  std::string message = "`";
  message += set;
  message += "` does not take ";
  message += option_name(option);
  message += " (";
  message += option_term(option);
  message += " is false)";
  // The option travels beside the text, so a caller can branch on it without parsing the message.
  return Option{std::move(message), option};
}

}  // namespace velid_webdata_catalog::refusal
