// The words of key-frame recovery shared by the owner, the encoders and the
// lanes: episode phases and kinds, the owner's decisions and deadlines, the
// evidence a recovery request carries, and why an encoder gave a frame up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "host-control/ports/dispatch/outcomes.h"

namespace tavric_host::recovery_publication {

using Instant = std::chrono::steady_clock::time_point;
using KeyframeReason = tavric_host_control::ports::dispatch::KeyframeReason;

enum class Phase : std::uint8_t { Claimed = 0, Selected = 1, Submitted = 2, Published = 3, Confirmed = 4, Failed = 5 };
std::string_view phase_name(Phase phase) noexcept;

enum class EpisodeKind : std::uint8_t { Full = 0, Reference = 1 };
std::string_view kind_name(EpisodeKind kind) noexcept;

// Reasons that change what the viewer decodes from scratch; reasons above 10
// are never structural.
bool structural(KeyframeReason reason) noexcept;

// The answer to a recovery request. A refusal names its reason:
// "stale-source-stamp", "no-receiver-damage", "stale-viewer-stamp",
// "rate-limit", "full-key-pending" or "submitted-custody-cap".
struct Decision {
  enum class Kind : std::uint8_t { Reference = 0, Full = 1, Coalesced = 2, Refused = 3 };
  Kind kind = Kind::Refused;
  std::string_view refused;

  static Decision refuse(std::string_view why) noexcept { return {Kind::Refused, why}; }
  std::string_view name() const noexcept;
  bool operator==(const Decision&) const = default;
};

// The owner's next deadline, as published on its watch.
struct Deadline {
  std::string_view kind;  // "claim", "delivery" or "publication"
  std::uint64_t serial = 0;
  std::uint64_t source = 0;
  Instant at;
  bool operator==(const Deadline&) const = default;
};

// The evidence a recovery request carries. A caller without viewer evidence
// leaves the options empty and the flags false except `rate_admitted`.
struct RecoveryRequest {
  std::optional<std::uint64_t> viewer;
  std::optional<std::uint64_t> dgen;
  std::optional<std::uint64_t> source;
  std::optional<std::uint32_t> epoch;
  std::optional<std::uint32_t> dfid;
  std::optional<std::uint32_t> hole_fid;
  bool receiver_damage = false;
  bool reference_ok = false;
  bool rate_admitted = false;
  bool full_requested = false;
  bool requires_current_encoder_config = false;
};

struct RecoveryRequester {
  std::optional<std::uint32_t> reference_fid;
  std::uint32_t sid = 0;
  bool reference_allowed = false;
};

// Why a submission for a native recovery ended without publication; one byte
// in diagnostics. The owner sets OutputNotEligible and NativeCustodyRefused,
// the encoder sinks the others.
enum class NativeFailureKind : std::uint8_t {
  UnclassifiedDrop = 0,
  OutputNotEligible = 1,
  NonKeyOutput = 2,
  NativeCustodyRefused = 3,
  SourceChangedBeforeBroadcast = 4,
  BroadcastRejected = 5,
  OutputLeaseRejected = 6,
  SourcePublicationRejected = 7,
  CallbackError = 8,
  FrameDropped = 9,
  NullSample = 10,
  AuBuildFailed = 11,
  SubmitError = 12,
  SubmitDropped = 13,
};
const char* kind_name(NativeFailureKind kind) noexcept;

// Why a submission ended, with the compression callback's failure when one
// ended it (`session_tag` non-zero: the session, its status, info flags and
// whether the sample was null).
struct NativeFailureReason {
  NativeFailureKind kind = NativeFailureKind::UnclassifiedDrop;
  std::uintptr_t session_tag = 0;
  std::int32_t status = 0;
  std::uint32_t info_flags = 0;
  bool sample_was_null = false;
  bool operator==(const NativeFailureReason&) const = default;
};

// Where an owner reads time. The default reads the steady clock and the
// host's wall clock; tests script both.
struct Clock {
  std::function<Instant()> now;
  std::function<std::uint64_t()> wall_us;

  static Clock system();
};

}  // namespace tavric_host::recovery_publication
