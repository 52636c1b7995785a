// Test helpers for records printed through field tables.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "host-control/debug/print.h"

namespace tavric_host_control::debug::testing {

// The debug form of every alternative of a variant, each value-initialised,
// in the variant's order.
template <typename V>
std::vector<std::string> alternative_forms() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::vector<std::string>{to_string(V(std::in_place_index<I>))...};
  }
  (std::make_index_sequence<std::variant_size_v<V>>());
}

// What `kind` says of every alternative of a variant, value-initialised.
template <typename V, typename F>
std::vector<std::string> alternative_kinds(F kind) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::vector<std::string>{std::string(kind(V(std::in_place_index<I>)))...};
  }
  (std::make_index_sequence<std::variant_size_v<V>>());
}

// The record names that begin debug forms ("AddStream" of "AddStream { op: ... }").
inline std::vector<std::string> record_names(const std::vector<std::string>& forms) {
  std::vector<std::string> names;
  for (const std::string& form : forms) names.push_back(form.substr(0, form.find(" {")));
  return names;
}

}  // namespace tavric_host_control::debug::testing
