// Small text helpers the grammar's parts share: ASCII case folding and the
// extension functions that exist no more.
#pragma once

#include <string>
#include <string_view>

namespace velid_webdata_odata_query::parser::grammar_text {

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `a` folded to lower case is `b` (which is lower case already).
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != b[i]) return false;
  }
  return true;
}

inline std::string lower_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Functions of the extension namespace that exist no more, with the reason.
struct Removed {
  std::string_view name;
  std::string_view reason;
};
inline constexpr Removed kRemovedFunctions[] = {
    {"collated",
     "a comparison or $orderby on a property already uses the property's collation; write the property itself"},
};

}  // namespace velid_webdata_odata_query::parser::grammar_text
