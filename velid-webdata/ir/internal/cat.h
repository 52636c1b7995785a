// Concatenates texts into one string with a single allocation. Also sidesteps
// a false -Wrestrict alarm of g++ 12 on chains of std::string operator+ at -O3.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace velid_webdata_ir::internal {

inline std::string cat(std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : parts) out.append(p);
  return out;
}

}  // namespace velid_webdata_ir::internal
