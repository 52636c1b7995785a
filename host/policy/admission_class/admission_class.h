// What set a chain's admitted frame rate.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavric_host::admission_class {

enum class Class : std::uint8_t {
  Prior = 0,      // budget over the prior size guess: nothing measured yet
  Light = 1,      // 70 % of the budget over the measured size, above the floor rate
  RateBound = 2,  // the quality-floor rate
  Shedding = 3,   // capped near what the encoder finished last second
};

constexpr std::string_view debug_name(Class c) noexcept {
  switch (c) {
    case Class::Prior: return "Prior";
    case Class::Light: return "Light";
    case Class::RateBound: return "RateBound";
    case Class::Shedding: return "Shedding";
  }
  return "?";
}

}  // namespace tavric_host::admission_class
