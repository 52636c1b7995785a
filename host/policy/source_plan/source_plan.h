// The terms on which one capture chain's source may be served: which source
// generation, the base bitrate its targets grant, the budget the network plan
// allows, the data-channel services taking part, the window of a temporary
// rate (the marker) with the content episodes seen in it, and the recovery
// and native revalidation grants. Each change raises the 64-bit revision by
// exactly one. The chain ladder keeps one plan per chain, replaces it under
// its mutex and hands out clones; readers work on their clone without locks.
//
//   SourcePlan plan = ladder.source_plan(sid);
//   if (std::uint32_t base = plan.base_for_admission(now)) admit(base);
//
// Every list is shared and immutable once built, so a clone costs a
// reference count per list and equal lists that share their allocation
// compare without a look at their elements.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/media/ladder_alloc/dc_service.h"
#include "host/media/native_source_work/ports.h"
#include "host/media/native_source_work/recovery_limit.h"

namespace tavric_host::source_plan {

using native_source_work::Duration;
using native_source_work::Instant;

// The chain's published targets as the plan reads and writes them.
struct Targets {
  std::uint32_t base_bitrate_bps = 0;
  std::uint32_t second_bps = 0;  // zeroed when a content episode is recorded
  std::uint32_t fps_cap = 0;
  std::uint8_t codec = 0;
  bool operator==(const Targets&) const = default;
};

struct Budget {
  enum class Kind : std::uint8_t { LegacyBaseOnly, Aggregate, Unavailable };
  Kind kind = Kind::LegacyBaseOnly;
  std::uint32_t payload_bps = 0;  // Aggregate only
  std::uint32_t required_reserve_bps = 0;
  static Budget legacy_base_only() { return {}; }
  static Budget aggregate(std::uint32_t payload, std::uint32_t reserve) { return {Kind::Aggregate, payload, reserve}; }
  static Budget unavailable() { return {Kind::Unavailable, 0, 0}; }
  bool operator==(const Budget&) const = default;
};

enum class AdmissionRestriction : std::uint8_t { Open, EnhancementBlocked, MediaBlocked, Retired };
enum class ParticipantSampleReason : std::uint8_t {
  Restricted,
  EnvelopeNotFresh,
  EnvelopeZeroPayload,
  ProjectionZero,
  FallbackFirst
};
enum class ZeroMarkerOrigin : std::uint8_t { WaitingAggregateZero, ContentWithoutHistory };

struct Marker {
  Instant start{};
  Instant end{};
  // Start inclusive, end exclusive: a zero marker contains no instant.
  bool contains(Instant t) const { return start <= t && t < end; }
  bool operator==(const Marker&) const = default;
};

struct ServiceEnvelope {
  Instant observed_at{};
  Instant valid_until{};
  std::uint64_t revision = 0;
  std::uint64_t route_generation = 0;
  std::uint32_t payload_bps = 0;
  std::uint32_t required_reserve_bps = 0;
  bool fresh(Instant now) const { return observed_at <= now && now < valid_until; }
  bool operator==(const ServiceEnvelope&) const = default;
};

// A service's data-channel payload capacity (compared by identity), the
// geometry of a measured source and a data-channel source trial: the
// allocator's own records, so a plan holds the very objects the session's
// service reported.
using Guard = ladder_alloc::Guard;
using DcPayloadCapacity = ladder_alloc::PayloadCapacity;
using DcSourceGeometry = ladder_alloc::SourceGeometry;
using DcSourceTrial = ladder_alloc::SourceTrial;

// Identity values, the four 32-bit values and the three instants.
bool same_dc_trial(const DcSourceTrial& a, const DcSourceTrial& b);

using TrialKey = std::array<std::uint64_t, 3>;

struct ServiceIdentity {
  std::optional<TrialKey> trial_key;
  std::optional<std::uint32_t> projected_payload_bps;
  std::optional<std::uint32_t> trial_payload_bps;
  std::optional<ServiceEnvelope> envelope;
  std::optional<Instant> service_stamp;
  std::uint64_t timeline = 0;
  std::shared_ptr<const DcPayloadCapacity> capacity;
  std::shared_ptr<const DcSourceTrial> trial;
  AdmissionRestriction restriction = AdmissionRestriction::Open;
  friend bool operator==(const ServiceIdentity& a, const ServiceIdentity& b);
};

struct Demand {
  std::optional<Instant> last_content_at;
  std::uint64_t content_notes = 0;
  std::uint64_t second_count = 0;
  bool content_demanded = false;
  bool operator==(const Demand&) const = default;
};

struct DcEpisode {
  std::shared_ptr<const DcSourceTrial> trial;
  friend bool operator==(const DcEpisode& a, const DcEpisode& b) {
    return a.trial && b.trial ? same_dc_trial(*a.trial, *b.trial) : a.trial == b.trial;
  }
};

struct SourceRecovery {
  std::shared_ptr<const void> owner;
  std::array<std::uint64_t, 2> ids{};
  Guard gate;
  std::vector<std::shared_ptr<const void>> handles;
  Instant deadline{};
  Instant second{};
  friend bool operator==(const SourceRecovery& a, const SourceRecovery& b) {
    return a.owner == b.owner && a.ids == b.ids && a.deadline == b.deadline;
  }
};

// A recovery claim's token: its owner and identifiers.
struct Token {
  std::shared_ptr<const void> owner;
  std::shared_ptr<const void> second;
  std::array<std::uint64_t, 2> ids{};
};

template <typename T>
using SharedList = std::shared_ptr<const std::vector<T>>;

template <typename T>
bool same_list(const SharedList<T>& a, const SharedList<T>& b) {
  if (a == b) return true;
  const std::size_t na = a ? a->size() : 0;
  const std::size_t nb = b ? b->size() : 0;
  if (na != nb) return false;
  for (std::size_t i = 0; i < na; ++i) {
    if (!((*a)[i] == (*b)[i])) return false;
  }
  return true;
}

struct NativeRevalidation {
  Token token;
  native_source_work::NativeReceipt receipt;
  SharedList<native_source_work::RecoveryLimit> limits;
  friend bool operator==(const NativeRevalidation& a, const NativeRevalidation& b) {
    return a.token.owner == b.token.owner && a.token.ids == b.token.ids && same_list(a.limits, b.limits);
  }
};

struct ZeroMarkerProvenance {
  Instant at{};
  ZeroMarkerOrigin origin = ZeroMarkerOrigin::WaitingAggregateZero;
  std::uint64_t previous_revision = 0;
  std::uint32_t previous_history_bps = 0;
  std::uint32_t marker_history_bps = 0;
  std::optional<bool> same_evidence;
  Budget budget;
  std::size_t participants = 0;
  std::size_t expired_participants = 0;
  std::size_t restricted_participants = 0;
  std::size_t missing_envelope_participants = 0;
  std::optional<ParticipantSampleReason> sample_reason;
  std::optional<std::uint64_t> participant;
  std::optional<ServiceEnvelope> envelope;
  std::optional<ServiceEnvelope> previous_envelope;
  std::optional<std::uint32_t> projected_payload_bps;
  AdmissionRestriction restriction = AdmissionRestriction::Open;

  static ZeroMarkerProvenance capture(const struct SourcePlan& previous, const SharedList<ServiceIdentity>& services,
                                      Budget budget, Instant at, ZeroMarkerOrigin origin,
                                      std::optional<bool> same_evidence);
};

struct SourcePlan {
  std::optional<std::uint64_t> source;
  std::uint64_t revision = 0;
  Targets targets;
  Budget budget;
  SharedList<ServiceIdentity> services;
  std::optional<Marker> marker;
  std::uint32_t history_bps = 0;
  std::uint32_t dc_ceiling_bps = 0;
  std::uint32_t dc_allowance_bps = 0;
  SharedList<DcEpisode> dc_episodes;
  std::optional<bool> dc_content_fresh;
  Demand demand;
  bool native_work_waiting = false;
  bool native_key_only = false;
  std::optional<SourceRecovery> recovery;
  SharedList<native_source_work::RecoveryLimit> recovery_limits;
  std::optional<NativeRevalidation> native_revalidation;
  std::optional<ZeroMarkerProvenance> zero_marker_origin;  // diagnostic only: not compared

  // The base bitrate native admission may grant the source at `now`; 0 refuses.
  std::uint32_t base_for_admission(Instant now) const;
  // The allowance of the recorded content episode at `now`.
  std::optional<std::uint32_t> dc_episode_allowance(Instant now) const;
  // Records a content episode; true when the plan changed.
  bool note_dc_content(Instant now, bool native_work_waiting);
  // The plan's rows on each service's recovery timeline.
  void record_timeline(std::uint8_t event_code, std::uint32_t value, std::optional<bool> flag) const;
  void install_native_revalidation(std::optional<Marker> marker, NativeRevalidation revalidation);
  // Adds one to the revision ("source plan revision exhausted" at the top).
  void bump_revision();

  friend bool operator==(const SourcePlan& a, const SourcePlan& b);
};

// Diagnostic text: a structure prints as its type name and its fields by
// name, an optional as Some(..) or None, a unit variant as its name, an
// instant as nanoseconds on the runtime's clock.
std::string diagnostic(const ZeroMarkerProvenance& provenance);
std::string diagnostic(const ServiceEnvelope& envelope);
std::string diagnostic(const Budget& budget);
std::string_view name(AdmissionRestriction restriction);
std::string_view name(ParticipantSampleReason reason);
std::string_view name(ZeroMarkerOrigin origin);

}  // namespace tavric_host::source_plan
