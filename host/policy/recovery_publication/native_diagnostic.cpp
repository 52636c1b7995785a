#include "host/policy/recovery_publication/native_diagnostic.h"

#include "host/policy/recovery_publication/internal/print.h"

namespace tavric_host::recovery_publication {

using internal::RecordPrinter;

std::string_view stage_name(NativeSourceStage stage) noexcept { return internal::variant_name(stage); }

std::string_view internal::variant_name(NativeSourceStage v) noexcept {
  switch (v) {
    case NativeSourceStage::Preflight: return "Preflight";
    case NativeSourceStage::Unmanaged: return "Unmanaged";
    case NativeSourceStage::PlanPermissionDenied: return "PlanPermissionDenied";
    case NativeSourceStage::PlanChanged: return "PlanChanged";
    case NativeSourceStage::WorkQuote: return "WorkQuote";
  }
  return "?";
}

std::string_view internal::variant_name(NativeFailureKind v) noexcept {
  switch (v) {
    case NativeFailureKind::UnclassifiedDrop: return "UnclassifiedDrop";
    case NativeFailureKind::OutputNotEligible: return "OutputNotEligible";
    case NativeFailureKind::NonKeyOutput: return "NonKeyOutput";
    case NativeFailureKind::NativeCustodyRefused: return "NativeCustodyRefused";
    case NativeFailureKind::SourceChangedBeforeBroadcast: return "SourceChangedBeforeBroadcast";
    case NativeFailureKind::BroadcastRejected: return "BroadcastRejected";
    case NativeFailureKind::OutputLeaseRejected: return "OutputLeaseRejected";
    case NativeFailureKind::SourcePublicationRejected: return "SourcePublicationRejected";
    case NativeFailureKind::CallbackError: return "CallbackError";
    case NativeFailureKind::FrameDropped: return "FrameDropped";
    case NativeFailureKind::NullSample: return "NullSample";
    case NativeFailureKind::AuBuildFailed: return "AuBuildFailed";
    case NativeFailureKind::SubmitError: return "SubmitError";
    case NativeFailureKind::SubmitDropped: return "SubmitDropped";
  }
  return "?";
}

std::string_view branch_name(NativeOutputRefusalBranch::Kind kind) noexcept {
  using K = NativeOutputRefusalBranch::Kind;
  switch (kind) {
    case K::MissingFrame: return "MissingFrame";
    case K::MissingPricing: return "MissingPricing";
    case K::FeedbackRetired: return "FeedbackRetired";
    case K::UnpriceablePayload: return "UnpriceablePayload";
    case K::WorkClosed: return "WorkClosed";
    case K::EmptyOutput: return "EmptyOutput";
    case K::AccountingUnderflow: return "AccountingUnderflow";
    case K::AccountingOverflow: return "AccountingOverflow";
    case K::GrantExpired: return "GrantExpired";
    case K::ScopeRetired: return "ScopeRetired";
    case K::MissingAllocation: return "MissingAllocation";
    case K::AllocationScopeMismatch: return "AllocationScopeMismatch";
    case K::MissingService: return "MissingService";
    case K::ZeroRate: return "ZeroRate";
    case K::MaximumOverflow: return "MaximumOverflow";
    case K::CommittedExceedsMaximum: return "CommittedExceedsMaximum";
    case K::WorkExceedsMaximum: return "WorkExceedsMaximum";
    case K::CommitRefused: return "CommitRefused";
  }
  return "?";
}

std::string diagnostic(Instant at) {
  const auto since = at.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return fmt::format("Instant {{ tv_sec: {}, tv_nsec: {} }}", secs.count(), nanos.count());
}

// Printed with the callback's failure as its own record, present only when
// a compression session reported it.
std::string diagnostic(const NativeFailureReason& v) {
  std::optional<std::string> vt;
  if (v.session_tag != 0) {
    RecordPrinter detail("NativeVtFailure");
    detail.field("session", static_cast<std::uint64_t>(v.session_tag))
        .field("status", v.status)
        .field("info_flags", v.info_flags)
        .field("sample_was_null", std::optional<bool>(v.sample_was_null));
    vt = std::move(detail).finish();
  }
  RecordPrinter printer("NativeFailureReason");
  printer.field("kind", v.kind).field("vt", vt);
  return std::move(printer).finish();
}

std::string diagnostic(const NativePlanObservation& v) {
  RecordPrinter printer("NativePlanObservation");
  TAVRIC_RP_PLAN_OBSERVATION_FIELDS(TAVRIC_RP_PRINT_FIELD)
  return std::move(printer).finish();
}

std::string diagnostic(const NativeWorkObservation& v) {
  RecordPrinter printer("NativeWorkObservation");
  TAVRIC_RP_WORK_OBSERVATION_FIELDS(TAVRIC_RP_PRINT_FIELD)
  return std::move(printer).finish();
}

std::string diagnostic(const NativeSourceObservation& v) {
  RecordPrinter printer("NativeSourceObservation");
  TAVRIC_RP_SOURCE_OBSERVATION_FIELDS(TAVRIC_RP_PRINT_FIELD)
  return std::move(printer).finish();
}

std::string diagnostic(const NativeOutputIdentity& v) {
  RecordPrinter printer("NativeOutputIdentity");
  TAVRIC_RP_OUTPUT_IDENTITY_FIELDS(TAVRIC_RP_PRINT_FIELD)
  return std::move(printer).finish();
}

std::string diagnostic(const NativeOutputRefusalBranch& v) {
  if (v.kind != NativeOutputRefusalBranch::Kind::CommittedExceedsMaximum) return std::string(branch_name(v.kind));
  RecordPrinter printer(branch_name(v.kind));
  printer.field("maximum", v.maximum);
  return std::move(printer).finish();
}

std::string diagnostic(const NativeOutputRefusal& v) {
  RecordPrinter printer("NativeOutputRefusal");
  TAVRIC_RP_OUTPUT_REFUSAL_FIELDS(TAVRIC_RP_PRINT_FIELD)
  return std::move(printer).finish();
}

std::string diagnostic(const NativeSubmissionFailure& v) {
  RecordPrinter printer("NativeSubmissionFailure");
  TAVRIC_RP_SUBMISSION_FAILURE_FIELDS(TAVRIC_RP_PRINT_FIELD)
  return std::move(printer).finish();
}

std::string diagnostic(const NativeSourceDiagnostic& v) {
  RecordPrinter printer("NativeSourceDiagnostic");
  TAVRIC_RP_SOURCE_DIAGNOSTIC_FIELDS(TAVRIC_RP_PRINT_FIELD)
  return std::move(printer).finish();
}

}  // namespace tavric_host::recovery_publication
