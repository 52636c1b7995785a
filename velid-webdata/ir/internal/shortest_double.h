// The shortest decimal digits that read back as the same double, shared by the
// double text writer and the double-to-decimal conversion.
#pragma once

#include <string>

namespace velid_webdata_ir::internal {

struct ShortestDigits {
  bool negative = false;
  std::string digits;  // significant digits, no leading or trailing zeros ("0" for zero)
  int exponent = 0;    // the value is d.ddd x 10^exponent
};

// x must be finite.
ShortestDigits shortest_digits(double x);

// The debugging form: plain with at least one fractional digit for zero and
// 1e-4 <= |x| < 1e16, otherwise exponent notation ("1e16", "1.5e-7").
std::string shortest_text(const ShortestDigits& d);

}  // namespace velid_webdata_ir::internal
