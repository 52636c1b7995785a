// Why the egress coordinator refuses a lane plan from the actor. The refusal
// travels back to the actor as the text of `reason`, so every variant names
// the stream it concerns (and, for a lane another session holds, that session).
//
//   return std::unexpected(EgressApplyDefect::missing_binding(ids::StreamId{2}));
//   ... EgressFailed{defect.reason()}   // "missing lane binding for sid 2"
#pragma once

#include <cstdint>
#include <string>

#include "host-control/ids/ids.h"

namespace tavric_host::egress_adapter {

namespace ids = tavric_host_control::ids;

class EgressApplyDefect {
 public:
  enum class Kind : std::uint8_t { DuplicateBinding, UnnamedBinding, RemintedBinding, MissingBinding, HeldElsewhere };

  static EgressApplyDefect duplicate_binding(ids::StreamId sid) { return {Kind::DuplicateBinding, sid, {}}; }
  static EgressApplyDefect unnamed_binding(ids::StreamId sid) { return {Kind::UnnamedBinding, sid, {}}; }
  static EgressApplyDefect reminted_binding(ids::StreamId sid) { return {Kind::RemintedBinding, sid, {}}; }
  static EgressApplyDefect missing_binding(ids::StreamId sid) { return {Kind::MissingBinding, sid, {}}; }
  static EgressApplyDefect held_elsewhere(ids::StreamId sid, ids::SessionId holder) {
    return {Kind::HeldElsewhere, sid, holder};
  }

  Kind kind() const noexcept { return kind_; }
  ids::StreamId sid() const noexcept { return sid_; }
  // The holding session; meaningful for HeldElsewhere only.
  ids::SessionId holder() const noexcept { return holder_; }

  // The refusal text the actor receives.
  std::string reason() const;

  friend bool operator==(const EgressApplyDefect&, const EgressApplyDefect&) = default;

 private:
  EgressApplyDefect(Kind kind, ids::StreamId sid, ids::SessionId holder) : kind_(kind), sid_(sid), holder_(holder) {}

  Kind kind_;
  ids::StreamId sid_;
  ids::SessionId holder_;
};

}  // namespace tavric_host::egress_adapter
