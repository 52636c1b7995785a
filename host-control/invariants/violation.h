// One finding of an invariant or after-commit check.
#pragma once

#include <cstdint>
#include <string>

namespace tavric_host_control::invariants {

struct Violation {
  std::uint8_t invariant = 0;
  std::string check;
  std::string detail;
  friend bool operator==(const Violation&, const Violation&) = default;
};

}  // namespace tavric_host_control::invariants
