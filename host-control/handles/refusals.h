// What the actor's ingress handles give back instead of success. Refusals
// are values handed back with the item, so nothing a producer offered is lost.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "host-control/command/command.h"
#include "host-control/ids/ids.h"
#include "host-control/outcome/outcome.h"

namespace tavric_host_control::handles {

enum class SessionRefusalWhy : std::uint8_t { FenceClosed, GatesClosed, WrongClass, OutcomeIdSpaceExhausted };
std::string_view name_of(SessionRefusalWhy why) noexcept;

// Refused before a receive time was taken, or after the clock stamped it.
struct Unstamped {
  friend bool operator==(const Unstamped&, const Unstamped&) = default;
};
struct Stamped {
  ids::Timestamp received_at;
  friend bool operator==(const Stamped&, const Stamped&) = default;
};
using RefusalStage = std::variant<Unstamped, Stamped>;

// A command that never reached the actor's queue, handed back whole.
struct RefusedCommand {
  command::SessionCommand command;
  RefusalStage stage;
  SessionRefusalWhy why = SessionRefusalWhy::GatesClosed;
  friend bool operator==(const RefusedCommand&, const RefusedCommand&) = default;
};

// What submitting an intent yields instead of a commit.
struct NotAccepted {
  RefusedCommand refused;
  friend bool operator==(const NotAccepted&, const NotAccepted&) = default;
};
struct Uncommitted {  // queued, but no commit acknowledgement came back
  friend bool operator==(const Uncommitted&, const Uncommitted&) = default;
};
struct Refused {
  outcome::Refusal refusal = outcome::Refusal::NotAuthorized;
  friend bool operator==(const Refused&, const Refused&) = default;
};
using SessionRefusal = std::variant<NotAccepted, Uncommitted, Refused>;

// An admission that never reached the actor is handed back; one the actor
// dropped without answering is refused at runtime.
struct NotDelivered {
  command::VerifiedAdmission admission;
  friend bool operator==(const NotDelivered&, const NotDelivered&) = default;
};
struct RefusedAtRuntime {
  friend bool operator==(const RefusedAtRuntime&, const RefusedAtRuntime&) = default;
};
using AdmissionRefusal = std::variant<NotDelivered, RefusedAtRuntime>;

enum class ReplyClosed : std::uint8_t { Uncommitted };
enum class ActivationClosed : std::uint8_t { Refused };

enum class SinkRefusal : std::uint8_t {
  Closed,
  SequenceExhausted,
  EpisodeExhausted,
  Unarmed,
  EpisodeHeld,
  Disqualified,
  Occupied,
};
std::string_view name_of(SinkRefusal refusal) noexcept;

}  // namespace tavric_host_control::handles
