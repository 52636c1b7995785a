// The outcome each port operation answers with, and the key-frame request.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host-control/effect/effect.h"
#include "host-control/ids/ids.h"
#include "host-control/values/model/stream/types.h"

namespace tavric_host_control::ports::dispatch {

using model::stream::ChainActivity;
using model::stream::FailureReason;
using model::stream::SourceSel;

struct CatalogOutcome {
  effect::CatalogSnapshot catalog;
};

struct ChainStarted {
  ids::ChainLease lease;
  SourceSel actual;
  ChainActivity initial_activity = ChainActivity::running();
  ids::ReadinessEpisodeId episode;
};
struct ChainStartFailed {
  FailureReason reason;
};
using ChainStartOutcome = std::variant<ChainStarted, ChainStartFailed>;

struct RetargetOutcome {
  model::stream::RetargetDisposition disposition = model::stream::RetargetDisposition::RefusedNoMove;
  ids::ChainLease rebound_lease;
  SourceSel rebound_source;
  ids::CaptureSourceGeneration provenance;
  ids::Generation to_generation;
  ids::ReadinessEpisodeId episode;
  ChainActivity initial_activity = ChainActivity::running();
};

struct ChainStopOutcome {
  ids::ChainLease lease;
};

struct SecureEpochOutcome {
  ids::StreamId sid;
  ids::Generation generation;
  ids::ChainLease lease;
  ids::SecureEpoch secure_epoch;
};

struct KeyframeOutcome {
  ids::StreamId sid;
  ids::Generation generation;
  ids::ChainLease lease;
  ids::SecureEpoch secure_epoch;
  std::optional<ids::ReadinessEpisodeId> episode;
};

struct EgressApplied {
  std::vector<effect::AppliedLane> lanes;
};
struct EgressFailed {
  std::string reason;
};
using EgressReconcileOutcome = std::variant<EgressApplied, EgressFailed>;

struct InputRoutesOutcome {
  ids::InputRouteRevision revision;
  ids::AuthorityEpoch authority_epoch;
};

struct InputRouteRetirementOutcome {
  ids::StreamId sid;
  ids::Generation generation;
  effect::RetirementDisposition disposition = effect::RetirementDisposition::Released;
};

struct InputNeutralizationOutcome {
  ids::SessionId session;
  ids::OperationToken transfer;
  ids::AuthorityEpoch authority_epoch;
  effect::InputNeutralizationDisposition disposition = effect::InputNeutralizationDisposition::Neutralized;
};

// Restored under its epoch, or superseded by a newer one.
struct InputRecoveryOutcome {
  ids::AuthorityEpoch authority_epoch;
  bool superseded = false;
};

struct QualityReconcileOutcome {
  ids::QualityRevision revision;
  ids::AuthorityEpoch authority_epoch;
};

enum class DeadlineOutcome : std::uint8_t { Elapsed, Cancelled };
std::string_view name_of(DeadlineOutcome outcome) noexcept;

enum class KeyframeReason : std::uint8_t {
  SecureExit,
  VisibilityResume,
  PrimaryStartup,
  SubscriberJoin,
  ClientRequest,
  CarrierOutage,
  BaseLag,
  FullKeyDecodeFailed,
  HostLaneDamage,
  ChromaLag,
  NativeStartup,
  NativeClientRequest,
  NativeLag,
  NativeCadence,
  StaleNack,
  RtcpPli,
};
std::string_view name_of(KeyframeReason reason) noexcept;

struct KeyframeRequest {
  KeyframeReason reason = KeyframeReason::ClientRequest;
  ids::StreamId sid;
  ids::Generation generation;
  ids::ChainLease lease;
  ids::SecureEpoch secure_epoch;
  friend bool operator==(const KeyframeRequest&, const KeyframeRequest&) = default;
};
std::ostream& operator<<(std::ostream& out, const KeyframeRequest& request);

}  // namespace tavric_host_control::ports::dispatch
