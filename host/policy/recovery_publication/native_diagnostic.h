// The diagnostic records a native recovery receipt carries: what source
// admission, the network plan, work accounting and the encoders observed
// while its output was pending, and why the native lane refused an output.
//
// Each record's fields are declared once, in a field table that also drives
// its printed form, the form logs and diagnostic JSON use: the type name, then
// name-colon-value pairs in braces in declaration order; a unit variant prints
// as its name, an absent option as None, a present one as Some(value), an
// instant as Instant { tv_sec: s, tv_nsec: n } of the monotonic clock.
//
//   NativeOutputIdentity id{.encoder = 4, .receipt_id = 9, .source_fid = 30};
//   diagnostic(id);  // "NativeOutputIdentity { encoder: 4, receipt_id: 9, source_fid: 30 }"
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "host/policy/recovery_publication/vocabulary.h"

namespace tavric_host::recovery_publication {

#define TAVRIC_RP_DECLARE_FIELD(type, name) type name{};

// Field types are single tokens or names without commas, so the tables can
// carry them through a macro argument.
using InstantPair = std::pair<Instant, Instant>;
using AllocatorSlots = std::array<std::uint64_t, 4>;

enum class NativeSourceStage : std::uint8_t { Preflight, Unmanaged, PlanPermissionDenied, PlanChanged, WorkQuote };
std::string_view stage_name(NativeSourceStage stage) noexcept;

// `zero_marker_origin` is the source plan's zero-marker provenance, carried
// in its printed form as the plan gave it.
#define TAVRIC_RP_PLAN_OBSERVATION_FIELDS(X)        \
  X(std::uint64_t, revision)                        \
  X(std::optional<std::uint64_t>, source)           \
  X(std::uint32_t, target_base_bps)                 \
  X(bool, native_key_only)                          \
  X(std::optional<InstantPair>, marker)             \
  X(std::optional<std::string>, zero_marker_origin) \
  X(bool, grant_matches)                            \
  X(std::optional<Instant>, grant_send_until)       \
  X(std::uint64_t, grant_max_bytes)                 \
  X(std::uint64_t, grant_committed_bytes)

#define TAVRIC_RP_WORK_OBSERVATION_FIELDS(X)    \
  X(std::optional<std::uint64_t>, allocator)    \
  X(std::optional<Instant>, service_at)         \
  X(std::optional<std::uint64_t>, encoder_bps)  \
  X(std::optional<std::uint64_t>, pacer_bps)    \
  X(std::optional<std::uint64_t>, video_ip_bps) \
  X(std::uint64_t, bytes)                       \
  X(std::uint32_t, encodes)                     \
  X(std::uint32_t, source_frames)

#define TAVRIC_RP_OUTPUT_IDENTITY_FIELDS(X) \
  X(std::uint64_t, encoder)                 \
  X(std::uint32_t, receipt_id)              \
  X(std::uint32_t, source_fid)

struct NativePlanObservation {
  TAVRIC_RP_PLAN_OBSERVATION_FIELDS(TAVRIC_RP_DECLARE_FIELD)
  bool operator==(const NativePlanObservation&) const = default;
};

struct NativeWorkObservation {
  TAVRIC_RP_WORK_OBSERVATION_FIELDS(TAVRIC_RP_DECLARE_FIELD)
  bool operator==(const NativeWorkObservation&) const = default;
};

#define TAVRIC_RP_SOURCE_OBSERVATION_FIELDS(X)  \
  X(Instant, at)                                \
  X(NativeSourceStage, stage)                   \
  X(std::optional<NativePlanObservation>, plan) \
  X(std::optional<std::uint8_t>, work_outcome)  \
  X(std::optional<NativeWorkObservation>, work)

struct NativeSourceObservation {
  TAVRIC_RP_SOURCE_OBSERVATION_FIELDS(TAVRIC_RP_DECLARE_FIELD)
  bool operator==(const NativeSourceObservation&) const = default;
};

struct NativeOutputIdentity {
  TAVRIC_RP_OUTPUT_IDENTITY_FIELDS(TAVRIC_RP_DECLARE_FIELD)
  bool operator==(const NativeOutputIdentity&) const = default;
};

// Why the native lane refused to carry an output. The numeric code stands for
// the branch in timeline rows (15 is unused); only CommittedExceedsMaximum
// carries a value.
struct NativeOutputRefusalBranch {
  enum class Kind : std::uint8_t {
    MissingFrame = 0,
    MissingPricing = 1,
    FeedbackRetired = 2,
    UnpriceablePayload = 3,
    WorkClosed = 4,
    EmptyOutput = 5,
    AccountingUnderflow = 6,
    AccountingOverflow = 7,
    GrantExpired = 8,
    ScopeRetired = 9,
    MissingAllocation = 10,
    AllocationScopeMismatch = 11,
    MissingService = 12,
    ZeroRate = 13,
    MaximumOverflow = 14,
    CommittedExceedsMaximum = 16,
    WorkExceedsMaximum = 17,
    CommitRefused = 18,
  };
  Kind kind = Kind::MissingFrame;
  std::uint64_t maximum = 0;  // CommittedExceedsMaximum only
  std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(kind); }
  bool operator==(const NativeOutputRefusalBranch&) const = default;
};
std::string_view branch_name(NativeOutputRefusalBranch::Kind kind) noexcept;

#define TAVRIC_RP_OUTPUT_REFUSAL_FIELDS(X)                        \
  X(Instant, at)                                                  \
  X(NativeOutputRefusalBranch, branch)                            \
  X(std::optional<NativeOutputIdentity>, identity)                \
  X(std::optional<std::uint64_t>, payload_bytes)                  \
  X(std::optional<std::string>, packetization)                    \
  X(std::optional<std::uint64_t>, packetized_ip_bound)            \
  X(std::optional<std::uint64_t>, actual_ip_cost)                 \
  X(std::uint64_t, reserved_bytes)                                \
  X(std::optional<std::uint64_t>, work_bytes)                     \
  X(std::optional<std::uint64_t>, proposed_work_bytes)            \
  X(std::optional<std::uint64_t>, maximum)                        \
  X(std::optional<std::uint64_t>, committed_bytes_at_observation) \
  X(std::optional<std::uint64_t>, original_maximum)               \
  X(std::optional<std::uint64_t>, original_rate_bps)              \
  X(std::optional<Instant>, send_until)                           \
  X(std::optional<std::uint64_t>, original_allocator)             \
  X(std::optional<std::uint64_t>, current_allocator)              \
  X(std::optional<std::uint64_t>, current_video_ip_bps)           \
  X(std::optional<Instant>, service_at)                           \
  X(std::optional<std::uint64_t>, service_encoder_bps)            \
  X(std::optional<std::uint64_t>, service_pacer_bps)

// `packetization` is the native pump's summary of the payload, in its
// printed form.
struct NativeOutputRefusal {
  TAVRIC_RP_OUTPUT_REFUSAL_FIELDS(TAVRIC_RP_DECLARE_FIELD)
  bool operator==(const NativeOutputRefusal&) const = default;
};

#define TAVRIC_RP_SUBMISSION_FAILURE_FIELDS(X) \
  X(Instant, failed_at)                        \
  X(std::uint64_t, encoder)                    \
  X(std::uint32_t, receipt_id)                 \
  X(std::uint32_t, source_fid)                 \
  X(NativeFailureReason, reason)               \
  X(bool, retry_on_drop)                       \
  X(bool, source_retry_ready)                  \
  X(bool, selected)

struct NativeSubmissionFailure {
  TAVRIC_RP_SUBMISSION_FAILURE_FIELDS(TAVRIC_RP_DECLARE_FIELD)
  bool operator==(const NativeSubmissionFailure&) const = default;
};

// (when, count, flag) of a source-work selection.
using NativeSelectionMark = std::tuple<Instant, std::uint64_t, bool>;

#define TAVRIC_RP_SOURCE_DIAGNOSTIC_FIELDS(X)                 \
  X(AllocatorSlots, timeline_allocators)                      \
  X(bool, timeline_overflow)                                  \
  X(std::uint64_t, selected_count)                            \
  X(std::optional<NativeSelectionMark>, first_selected)       \
  X(std::optional<NativeSelectionMark>, last_selected)        \
  X(std::uint64_t, admission_count)                           \
  X(std::optional<NativeSourceObservation>, first_admission)  \
  X(std::optional<NativeSourceObservation>, last_admission)   \
  X(std::optional<NativeSubmissionFailure>, last_failure)     \
  X(std::optional<NativeOutputRefusal>, first_output_refusal) \
  X(std::optional<NativeOutputRefusal>, last_output_refusal)

// Timeline allocators: four slots, 0 empty; a fifth distinct one only sets
// timeline_overflow.
struct NativeSourceDiagnostic {
  TAVRIC_RP_SOURCE_DIAGNOSTIC_FIELDS(TAVRIC_RP_DECLARE_FIELD)
  bool operator==(const NativeSourceDiagnostic&) const = default;
};

// Printed forms.
std::string diagnostic(const NativeFailureReason& v);
std::string diagnostic(const NativePlanObservation& v);
std::string diagnostic(const NativeWorkObservation& v);
std::string diagnostic(const NativeSourceObservation& v);
std::string diagnostic(const NativeOutputIdentity& v);
std::string diagnostic(const NativeOutputRefusalBranch& v);
std::string diagnostic(const NativeOutputRefusal& v);
std::string diagnostic(const NativeSubmissionFailure& v);
std::string diagnostic(const NativeSourceDiagnostic& v);
std::string diagnostic(Instant at);

}  // namespace tavric_host::recovery_publication
