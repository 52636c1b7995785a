// Small text helpers shared by the `[connect]` reader, resolution and views.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "velid/config/connect/connect.h"

namespace velid::config::connect::internal {

inline Error invalid(std::string text) { return Error(error::InvalidArgument{std::move(text)}); }

// The message of an invalid-argument error; the display text of any other.
inline std::string message_of(const Error& e) {
  if (const auto* ia = e.get<error::InvalidArgument>()) return ia->text;
  return e.display();
}

// White space trimmed at both ends (ASCII white space).
std::string_view trimmed(std::string_view s);
// The text in double quotes, with quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view s);

template <typename E>
constexpr auto all_of() {
  if constexpr (std::is_same_v<E, CandidateSource>) {
    return std::array{CandidateSource::Static, CandidateSource::Registry, CandidateSource::Registered};
  } else if constexpr (std::is_same_v<E, RankBy>) {
    return std::array{RankBy::Locality, RankBy::Observed, RankBy::Load};
  } else if constexpr (std::is_same_v<E, Failover>) {
    return std::array{Failover::Any, Failover::SameNode, Failover::None};
  } else {
    return std::array{PublishedTrust::Admitted, PublishedTrust::Never, PublishedTrust::Unverified};
  }
}

}  // namespace velid::config::connect::internal
