// The one error of source discovery: a whole sentence, never sent to the
// browser as it is (the route and the peer answer with their own words).
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tavric_host::source_discovery {

struct DiscoveryError {
  std::string message;
  friend bool operator==(const DiscoveryError&, const DiscoveryError&) = default;
};

template <typename T>
using Result = std::expected<T, DiscoveryError>;

inline std::unexpected<DiscoveryError> fail(std::string message) {
  return std::unexpected(DiscoveryError{std::move(message)});
}

}  // namespace tavric_host::source_discovery
