// Reducer arms: which domain reducer handles an accepted item and with what
// arm-level data, as decided by classification.
#pragma once
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host-control/effect/effect.h"
#include "host-control/ids/ids.h"
#include "host-control/outcome/outcome.h"
#include "host-control/values/model/session/session.h"
#include "host-control/values/model/stream/types.h"

namespace tavric_host_control::actor {

enum class ArmKind : std::uint8_t {
  PrimaryCapture,
  PrimaryMaintenance,
  PrimaryBootstrapStarted,
  PrimaryBootstrapFailed,
  PrimarySourceRegistered,
  CatalogReady,
  WorkspaceSecondaryStart,
  StreamRetarget,
  StreamStopped,
  StreamConfirmDeadline,
  StreamChain,
  DeliveryReconcile,
  DeliverySubDeadline,
  DeliveryLaneTerminal,
  DeliverySubscribe,
  DeliveryFocus,
  HostPolicyStop,
  HostPolicySecure,
  HostPolicySecureEpisode,
  HostPolicyInputFact,
  HostPolicyInputRecovered,
  HostPolicyShutdown,
  HostPolicyStopDeadline,
  ControlVisibility,
  ControlStreamVisibility,
  ControlClaim,
  ControlCaps,
  ControlTransferTimeout,
  WorkspaceList,
  WorkspaceAdd,
  WorkspaceSwap,
  WorkspaceRemove,
  WorkspaceRemoveDeadline,
  PrimarySelect,
  AdmissionAdmit,
  AdmissionDefective,
  AdmissionGrantApplied,
  LifecycleStaleAuthorization,
  LifecycleTerminalize,
  LifecycleRootJoined,
  LifecycleStaleRootExit,
  LifecycleRevocationApplied,
  LifecycleNeutralized,
  Failure,
  SecureEpochReceipt,
  Bookkeeping,
};
inline constexpr std::size_t kArmCount = 46;
std::string_view name_of(ArmKind kind) noexcept;
std::ostream& operator<<(std::ostream& out, ArmKind kind);

// The workspace reducer's verdict on a catalog snapshot, decided before the
// commit so that its slots can be counted.
struct CatalogReadyArm {
  enum class Verdict : std::uint8_t {
    Stale,      // `kind` names what did not pair
    Malformed,  // `kind` names what did not match
    Publish,
    RefuseAck,      // `reason`, `holder`
    RefuseReceipt,  // `refusal`
    QueueSwap,
    QueueSelection,
    ReplaceDetached,
    PrimaryNoop,
    StartAdd,
    DispatchRetarget,
  };
  Verdict verdict = Verdict::Stale;
  std::string_view kind;  // always a static text
  std::optional<outcome::WireReason> reason;
  std::optional<ids::StreamId> holder;
  std::optional<outcome::Refusal> refusal;
  bool current_source = false;  // the requested source is the one the row already has
  friend bool operator==(const CatalogReadyArm&, const CatalogReadyArm&) = default;
};

namespace arm_data {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
struct Owned {  // StreamConfirmDeadline
  bool owned = false;
  friend bool operator==(const Owned&, const Owned&) = default;
};
struct Demand {  // StreamChain
  model::stream::EvidenceDemand demand = model::stream::EvidenceDemand::Stale;
  friend bool operator==(const Demand&, const Demand&) = default;
};
struct LaneDemand {  // DeliveryLaneTerminal
  std::optional<model::stream::EvidenceDemand> demand;
  friend bool operator==(const LaneDemand&, const LaneDemand&) = default;
};
struct Activating {  // ControlTransferTimeout, Failure
  std::optional<ids::SessionId> activating;
  friend bool operator==(const Activating&, const Activating&) = default;
};
struct Terminalize {
  ids::SessionId session;
  model::session::SessionEndCause cause = model::session::SessionEndCause::transport_ended();
  bool root_originated = false;
  friend bool operator==(const Terminalize&, const Terminalize&) = default;
};
struct RootJoined {
  ids::SessionId session;
  ids::SessionTaskLease task;
  friend bool operator==(const RootJoined&, const RootJoined&) = default;
};
struct StaleRootExit {
  ids::SessionId session;
  friend bool operator==(const StaleRootExit&, const StaleRootExit&) = default;
};
struct Current {  // SecureEpochReceipt
  bool current = false;
  friend bool operator==(const Current&, const Current&) = default;
};
struct Reason {  // Bookkeeping; always a static text
  std::string_view reason;
  friend bool operator==(const Reason&, const Reason&) = default;
};
}  // namespace arm_data

using ArmData = std::variant<arm_data::None, CatalogReadyArm, arm_data::Owned, arm_data::Demand, arm_data::LaneDemand,
                             arm_data::Activating, arm_data::Terminalize, arm_data::RootJoined, arm_data::StaleRootExit,
                             arm_data::Current, arm_data::Reason>;

struct Arm {
  ArmKind kind = ArmKind::Bookkeeping;
  ArmData data;

  static Arm of(ArmKind kind, ArmData data = arm_data::None{}) { return {kind, data}; }
  static Arm bookkeeping(std::string_view reason) { return {ArmKind::Bookkeeping, arm_data::Reason{reason}}; }
  friend bool operator==(const Arm&, const Arm&) = default;
};

// Which session fence the item is bound to.
namespace fence {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
struct Pending {  // the session is being admitted
  ids::SessionId session;
  friend bool operator==(const Pending&, const Pending&) = default;
};
struct Open {  // the session must still be live and its ingress fence open
  ids::SessionId session;
  friend bool operator==(const Open&, const Open&) = default;
};
}  // namespace fence
using FenceRequirement = std::variant<fence::None, fence::Pending, fence::Open>;

using EgressGrowth = std::vector<std::pair<ids::SessionId, ids::StreamId>>;

// What a domain prepare step decides: the arm, the lanes it may open, the slots.
struct Prepared {
  Arm arm;
  EgressGrowth egress_growth;
  effect::EffectSlotRequest slots;
  friend bool operator==(const Prepared&, const Prepared&) = default;
};

struct ClassifiedTransition {
  FenceRequirement fence;
  EgressGrowth egress_growth;
  Arm arm;
  effect::EffectSlotRequest slots;
  friend bool operator==(const ClassifiedTransition&, const ClassifiedTransition&) = default;
};

}  // namespace tavric_host_control::actor
