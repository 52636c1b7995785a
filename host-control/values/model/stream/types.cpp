#include "host-control/values/model/stream/types.h"

namespace tavric_host_control::model::stream {
inline namespace values {

std::ostream& operator<<(std::ostream& out, const SourceSel& sel) {
  return out << (sel.kind == SourceSel::Kind::Display ? "Display(" : "Window(") << sel.id << ')';
}

std::ostream& operator<<(std::ostream& out, const SourceClaim& claim) {
  if (!claim.sel) return out << "Unspecified";
  out << *claim.sel;
  if (claim.automatic) out << " automatic";
  return out;
}

std::string_view name_of(BackendPauseReason reason) noexcept {
  return reason == BackendPauseReason::Minimized ? "Minimized" : "NotVisible";
}

std::string ChainActivity::to_json() const {
  if (running_) return "\"Running\"";
  return std::string("{\"Paused\":\"") + std::string(name_of(reason_)) + "\"}";
}

std::ostream& operator<<(std::ostream& out, ChainActivity activity) {
  if (activity.is_running()) return out << "Running";
  return out << "Paused(" << name_of(activity.reason()) << ')';
}

std::string_view name_of(FailureReason::Kind kind) noexcept {
  switch (kind) {
    case FailureReason::Kind::WindowGone: return "WindowGone";
    case FailureReason::Kind::CaptureFailed: return "CaptureFailed";
    case FailureReason::Kind::EncoderFailed: return "EncoderFailed";
    case FailureReason::Kind::ObserverLost: return "ObserverLost";
    case FailureReason::Kind::AdoptionMismatch: return "AdoptionMismatch";
    case FailureReason::Kind::AutomaticDisplayRemoved: return "AutomaticDisplayRemoved";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& out, const FailureReason& reason) {
  out << name_of(reason.kind);
  if (reason.kind == FailureReason::Kind::CaptureFailed || reason.kind == FailureReason::Kind::EncoderFailed) {
    out << "(\"" << reason.text << "\")";
  }
  return out;
}

std::string_view name_of(EvidenceDemand demand) noexcept {
  switch (demand) {
    case EvidenceDemand::Stale: return "Stale";
    case EvidenceDemand::Internal: return "Internal";
    case EvidenceDemand::ProjectionOnly: return "ProjectionOnly";
    case EvidenceDemand::Consequence: return "Consequence";
  }
  return "?";
}

std::string_view name_of(EgressLaneEndReason::Kind kind) noexcept {
  switch (kind) {
    case EgressLaneEndReason::Kind::SourceClosed: return "SourceClosed";
    case EgressLaneEndReason::Kind::TransportFailed: return "TransportFailed";
    case EgressLaneEndReason::Kind::Aborted: return "Aborted";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& out, const SourceRequest& request) {
  return out << "SourceRequest { kind: \"" << request.kind << "\", id: " << request.id << " }";
}

std::ostream& operator<<(std::ostream& out, const EgressLaneEndReason& reason) {
  out << name_of(reason.kind);
  if (reason.kind != EgressLaneEndReason::Kind::SourceClosed) out << "(\"" << reason.text << "\")";
  return out;
}

std::string_view name_of(RetargetDisposition disposition) noexcept {
  return disposition == RetargetDisposition::RefusedNoMove ? "RefusedNoMove" : "AcceptedMayHaveMoved";
}

}  // namespace values
}  // namespace tavric_host_control::model::stream
