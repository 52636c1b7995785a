// Declared locality: the region and zone a node states about itself, and
// the bound such statements put on a measured level.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velid_transport_core::topology::locality {

struct CoreDeclaredLocality {
  std::string region;
  std::optional<std::string> zone;
  friend bool operator==(const CoreDeclaredLocality&, const CoreDeclaredLocality&) = default;
};

// A verifier's acceptance of a statement: what it declares and, when the
// acceptance lapses, its expiry in Unix seconds.
struct CoreVerifiedLocality {
  CoreDeclaredLocality declared;
  std::optional<std::uint64_t> expires_unix_s;
  friend bool operator==(const CoreVerifiedLocality&, const CoreVerifiedLocality&) = default;
};

// The embedding application's judge of locality statements: takes (node id
// text, statement text) and answers none for a statement it does not accept.
struct CoreLocalitySource {
  std::function<std::optional<CoreVerifiedLocality>(std::string_view node, std::string_view statement)> verify;
};

struct Bound {
  std::uint8_t level = 4;
  std::string reason;
  bool declared = true;
  friend bool operator==(const Bound&, const Bound&) = default;
};
// A peer's locality bound: measured (declared false) or from declarations.
using LocalityBound = Bound;

// The bound after the two declarations. Without both of them the current
// bound stays as it is (marked not declared; no bound stays no bound).
// Different regions give 4 "declared different region" and two different
// zones 3 "declared same region, different zone", whatever the current
// bound; otherwise the same region proposes 3 "declared same region" (2
// "declared same zone" with equal zones), and a current bound closer than
// that is kept (not declared). Declarations loosen a bound only by proving
// distance and never tighten it below a closer measured level.
std::optional<LocalityBound> bound_level(const std::optional<LocalityBound>& current,
                                         const std::optional<CoreDeclaredLocality>& own,
                                         const std::optional<CoreDeclaredLocality>& peer);

// The same for a measured level, as a peer view folds it: with both declarations: different regions give 4 "declared
// different region" and two different zones 3 "declared same region, different zone", whatever was measured; otherwise
// the same region proposes 3 "declared same region" (2 "declared same zone" with equal zones), which applies only when
// the measured level is not closer. None when nothing applies.
std::optional<Bound> bound_level(std::uint8_t measured, const std::optional<CoreDeclaredLocality>& own,
                                 const std::optional<CoreDeclaredLocality>& peer);

}  // namespace velid_transport_core::topology::locality
