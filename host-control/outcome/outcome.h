// What leaves the actor as an answer: wire replies, reducer refusals and the
// wire reasons viewers see, and the fatal reasons that stop the actor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host-control/ids/ids.h"

namespace tavric_host_control::outcome {

enum class Refusal : std::uint8_t {
  RateLimited,
  NotAuthorized,
  NoSuchStream,
  PrimaryNotRemovable,
  PrimaryNotSwappable,
  Superseded,
  SourceAlreadyOpen,
  CapacityExhausted,
  StreamCapExceeded,
  HostStopping,
  SecureDesktopActive,
  SessionTerminal,
  IdSpaceExhausted,
  NotController,
  ControlTransferPending,
  InputCleanupPending,
  InputAuthorityUnavailable,
  TransferTimedOut,
  OutcomeMismatch,
};
inline constexpr std::size_t kRefusalCount = 19;

// Listed alphabetically; each has the code the viewer's acknowledgement carries.
enum class WireReason : std::uint8_t {
  AlreadyOpen,
  Busy,
  CaptureFailed,
  Internal,
  NoMultistreamWire,
  NoSuchStream,
  NotAuthorized,
  OverBudget,
  OverCap,
  PrimaryNotRemovable,
  PrimaryNotSwappable,
  RateLimited,
  ReconcileFailed,
  ReconcileTimeout,
  SecureDesktop,
  SessionGone,
  StoppedByHost,
  Superseded,
  TeardownFailed,
  TooMany,
  Unsupported,
};
inline constexpr std::size_t kWireReasonCount = 21;

std::string_view name_of(Refusal refusal) noexcept;
std::string_view name_of(WireReason reason) noexcept;
// The snake-case code written into the viewer's stream acknowledgement.
std::string_view viewer_code(WireReason reason) noexcept;
// The JSON form: the variant name in a string, e.g. "NotController".
std::string to_json(Refusal refusal);
std::string to_json(WireReason reason);
std::optional<Refusal> refusal_from_name(std::string_view name) noexcept;
std::optional<WireReason> wire_reason_from_name(std::string_view name) noexcept;

std::ostream& operator<<(std::ostream& out, Refusal refusal);
std::ostream& operator<<(std::ostream& out, WireReason reason);

struct AdmissionAccepted {
  ids::SessionId session;
  friend bool operator==(const AdmissionAccepted&, const AdmissionAccepted&) = default;
};
struct AdmissionRefused {
  Refusal refusal = Refusal::NotAuthorized;
  friend bool operator==(const AdmissionRefused&, const AdmissionRefused&) = default;
};
// A host stop answered: how many rows it stopped and which are still stopping.
struct StopFinished {
  ids::OperationToken operation;
  std::uint64_t stopped = 0;
  std::vector<ids::StreamId> remaining;
  friend bool operator==(const StopFinished&, const StopFinished&) = default;
};
struct StreamAck {
  ids::ClientOperationId op;
  bool ok = false;
  std::vector<ids::StreamId> sids;
  std::optional<WireReason> reason;
  friend bool operator==(const StreamAck&, const StreamAck&) = default;
};
struct WorkspaceAck {
  bool ok = false;
  std::vector<ids::StreamId> sids;
  std::optional<WireReason> reason;
  friend bool operator==(const WorkspaceAck&, const WorkspaceAck&) = default;
};

using Reply = std::variant<AdmissionAccepted, AdmissionRefused, StopFinished, StreamAck, WorkspaceAck>;

// The viewer code an acknowledgement carries: empty without a reason.
std::string_view viewer_code_of(const std::optional<WireReason>& reason) noexcept;

// Why the actor stops itself; the text names what ran out or broke.
struct FatalReason {
  enum class Kind : std::uint8_t { IdentitySpaceExhausted, InvariantViolation };
  Kind kind = Kind::IdentitySpaceExhausted;
  std::string_view text;  // always a static text

  static FatalReason identity_space_exhausted(std::string_view what) noexcept {
    return {Kind::IdentitySpaceExhausted, what};
  }
  static FatalReason invariant_violation(std::string_view what) noexcept { return {Kind::InvariantViolation, what}; }
  friend bool operator==(const FatalReason&, const FatalReason&) = default;
};
std::ostream& operator<<(std::ostream& out, const FatalReason& reason);

// Debug forms: the record name and its fields in braces.
std::ostream& operator<<(std::ostream& out, const AdmissionAccepted& v);
std::ostream& operator<<(std::ostream& out, const AdmissionRefused& v);
std::ostream& operator<<(std::ostream& out, const StopFinished& v);
std::ostream& operator<<(std::ostream& out, const StreamAck& v);
std::ostream& operator<<(std::ostream& out, const WorkspaceAck& v);

}  // namespace tavric_host_control::outcome
