#include "host-control/outcome/outcome.h"

#include <array>

namespace tavric_host_control::outcome {

namespace {

constexpr std::array<std::string_view, kRefusalCount> kRefusalNames = {
    "RateLimited",
    "NotAuthorized",
    "NoSuchStream",
    "PrimaryNotRemovable",
    "PrimaryNotSwappable",
    "Superseded",
    "SourceAlreadyOpen",
    "CapacityExhausted",
    "StreamCapExceeded",
    "HostStopping",
    "SecureDesktopActive",
    "SessionTerminal",
    "IdSpaceExhausted",
    "NotController",
    "ControlTransferPending",
    "InputCleanupPending",
    "InputAuthorityUnavailable",
    "TransferTimedOut",
    "OutcomeMismatch",
};

constexpr std::array<std::string_view, kWireReasonCount> kWireNames = {
    "AlreadyOpen",         "Busy",          "CaptureFailed",   "Internal",         "NoMultistreamWire",
    "NoSuchStream",        "NotAuthorized", "OverBudget",      "OverCap",          "PrimaryNotRemovable",
    "PrimaryNotSwappable", "RateLimited",   "ReconcileFailed", "ReconcileTimeout", "SecureDesktop",
    "SessionGone",         "StoppedByHost", "Superseded",      "TeardownFailed",   "TooMany",
    "Unsupported",
};

constexpr std::array<std::string_view, kWireReasonCount> kWireCodes = {
    "already_open",
    "busy",
    "capture_failed",
    "internal",
    "no_multistream_wire",
    "no_such_stream",
    "not_authorized",
    "over_budget",
    "over_cap",
    "primary_not_removable",
    "primary_not_swappable",
    "rate_limited",
    "reconcile_failed",
    "reconcile_timeout",
    "secure_desktop",
    "session_gone",
    "stopped_by_host",
    "superseded",
    "teardown_failed",
    "too_many",
    "unsupported",
};

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

}  // namespace

std::string_view name_of(Refusal refusal) noexcept { return kRefusalNames[static_cast<std::size_t>(refusal)]; }
std::string_view name_of(WireReason reason) noexcept { return kWireNames[static_cast<std::size_t>(reason)]; }
std::string_view viewer_code(WireReason reason) noexcept { return kWireCodes[static_cast<std::size_t>(reason)]; }
std::string to_json(Refusal refusal) { return quoted(name_of(refusal)); }
std::string to_json(WireReason reason) { return quoted(name_of(reason)); }

std::optional<Refusal> refusal_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kRefusalNames.size(); ++i) {
    if (kRefusalNames[i] == name) return static_cast<Refusal>(i);
  }
  return std::nullopt;
}

std::optional<WireReason> wire_reason_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kWireNames.size(); ++i) {
    if (kWireNames[i] == name) return static_cast<WireReason>(i);
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, Refusal refusal) { return out << name_of(refusal); }
std::ostream& operator<<(std::ostream& out, WireReason reason) { return out << name_of(reason); }

std::string_view viewer_code_of(const std::optional<WireReason>& reason) noexcept {
  return reason ? viewer_code(*reason) : std::string_view{};
}

std::ostream& operator<<(std::ostream& out, const FatalReason& reason) {
  return out << (reason.kind == FatalReason::Kind::IdentitySpaceExhausted ? "IdentitySpaceExhausted(\""
                                                                          : "InvariantViolation(\"")
             << reason.text << "\")";
}

}  // namespace tavric_host_control::outcome
