// Value types of the stream model: capture sources and claims, chain
// activity, failure and lane-end reasons, and the evidence a notification
// carries for a stream row.
//
// They sit below the phase machine so that commands, notifications, effects
// and port outcomes can carry them without depending on stream state. The
// namespace is inline: the names stay model::stream::SourceSel and so on,
// wherever they are used.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "host-control/ids/ids.h"

namespace tavric_host_control::model::stream {
inline namespace values {

// A capture source by kind and numeric id.
struct SourceSel {
  enum class Kind : std::uint8_t { Display, Window };
  Kind kind = Kind::Display;
  std::uint64_t id = 0;

  static constexpr SourceSel display(std::uint64_t id) noexcept { return {Kind::Display, id}; }
  static constexpr SourceSel window(std::uint64_t id) noexcept { return {Kind::Window, id}; }

  friend constexpr auto operator<=>(const SourceSel&, const SourceSel&) noexcept = default;
};
std::ostream& operator<<(std::ostream& out, const SourceSel& sel);

// The source as a viewer asked for it, before it is validated.
struct SourceRequest {
  std::string kind;
  std::uint64_t id = 0;
  friend bool operator==(const SourceRequest&, const SourceRequest&) = default;
};
std::ostream& operator<<(std::ostream& out, const SourceRequest& request);

// A source held by a stream row. The unspecified claim (no source) never
// conflicts with anything and is always automatic; `automatic` marks a source
// the host chose rather than the viewer and travels with the claim unchanged.
struct SourceClaim {
  std::optional<SourceSel> sel;
  bool automatic = true;

  static SourceClaim unspecified() noexcept { return {std::nullopt, true}; }
  static SourceClaim of(SourceSel sel, bool automatic = false) noexcept { return {sel, automatic}; }

  // Two claims are the same claim when kind and id are equal.
  bool names(const SourceSel& other) const noexcept { return sel.has_value() && *sel == other; }
  friend bool operator==(const SourceClaim&, const SourceClaim&) = default;
};
std::ostream& operator<<(std::ostream& out, const SourceClaim& claim);

enum class BackendPauseReason : std::uint8_t { Minimized, NotVisible };
std::string_view name_of(BackendPauseReason reason) noexcept;

class ChainActivity {
 public:
  static constexpr ChainActivity running() noexcept { return ChainActivity(true, BackendPauseReason::Minimized); }
  static constexpr ChainActivity paused(BackendPauseReason reason) noexcept { return ChainActivity(false, reason); }

  constexpr bool is_running() const noexcept { return running_; }
  constexpr bool is_paused() const noexcept { return !running_; }
  // Meaningful only while paused.
  constexpr BackendPauseReason reason() const noexcept { return reason_; }

  friend constexpr bool operator==(ChainActivity a, ChainActivity b) noexcept {
    return a.running_ == b.running_ && (a.running_ || a.reason_ == b.reason_);
  }
  // "Running" or {"Paused":"NotVisible"}.
  std::string to_json() const;

 private:
  constexpr ChainActivity(bool running, BackendPauseReason reason) noexcept : running_(running), reason_(reason) {}
  bool running_;
  BackendPauseReason reason_;
};
std::ostream& operator<<(std::ostream& out, ChainActivity activity);

// Why a chain ended. Capture and encoder failures carry the backend's text.
struct FailureReason {
  enum class Kind : std::uint8_t {
    WindowGone,
    CaptureFailed,
    EncoderFailed,
    ObserverLost,
    AdoptionMismatch,
    AutomaticDisplayRemoved,
  };
  Kind kind = Kind::CaptureFailed;
  std::string text;

  static FailureReason of(Kind kind, std::string text = {}) { return {kind, std::move(text)}; }
  friend bool operator==(const FailureReason&, const FailureReason&) = default;
};
std::string_view name_of(FailureReason::Kind kind) noexcept;
std::ostream& operator<<(std::ostream& out, const FailureReason& reason);

enum class EvidenceDemand : std::uint8_t { Stale, Internal, ProjectionOnly, Consequence };
std::string_view name_of(EvidenceDemand demand) noexcept;

struct EgressLaneEndReason {
  enum class Kind : std::uint8_t { SourceClosed, TransportFailed, Aborted };
  Kind kind = Kind::SourceClosed;
  std::string text;
  friend bool operator==(const EgressLaneEndReason&, const EgressLaneEndReason&) = default;
};
std::string_view name_of(EgressLaneEndReason::Kind kind) noexcept;
std::ostream& operator<<(std::ostream& out, const EgressLaneEndReason& reason);

enum class RetargetDisposition : std::uint8_t { RefusedNoMove, AcceptedMayHaveMoved };
std::string_view name_of(RetargetDisposition disposition) noexcept;

}  // namespace values
}  // namespace tavric_host_control::model::stream
