// Backend notifications: what the host engine's chains, egress lanes,
// transports and session tasks post to the actor through their mailboxes,
// and what each source is bound to.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "host-control/ids/ids.h"
#include "host-control/values/model/stream/types.h"

namespace tavric_host_control::notification {

struct ChainPauseStateChanged {
  model::stream::ChainActivity activity = model::stream::ChainActivity::running();
  friend bool operator==(const ChainPauseStateChanged&, const ChainPauseStateChanged&) = default;
};
struct ChainKeyframeObserved {
  ids::CaptureSourceGeneration provenance;
  friend bool operator==(const ChainKeyframeObserved&, const ChainKeyframeObserved&) = default;
};
struct ChainProducing {
  friend bool operator==(const ChainProducing&, const ChainProducing&) = default;
};
struct ChainPausedProducing {
  ids::SecureEpoch secure_epoch;
  friend bool operator==(const ChainPausedProducing&, const ChainPausedProducing&) = default;
};
// Posted by the primary chain once its capture source is known.
struct PrimarySourceRegistered {
  model::stream::SourceSel actual;
  std::string label;
  friend bool operator==(const PrimarySourceRegistered&, const PrimarySourceRegistered&) = default;
};
struct ChainTerminated {
  model::stream::FailureReason reason;
  friend bool operator==(const ChainTerminated&, const ChainTerminated&) = default;
};
struct EgressLaneTerminated {
  model::stream::EgressLaneEndReason reason;
  friend bool operator==(const EgressLaneTerminated&, const EgressLaneTerminated&) = default;
};
struct TransportEnded {
  friend bool operator==(const TransportEnded&, const TransportEnded&) = default;
};
// Made by the runtime for a session-task source.
struct SessionTaskExited {
  friend bool operator==(const SessionTaskExited&, const SessionTaskExited&) = default;
};
// Made by the runtime when a source closes without a terminal event.
struct NotificationSourceLost {
  friend bool operator==(const NotificationSourceLost&, const NotificationSourceLost&) = default;
};
struct EgressObserverLost {
  friend bool operator==(const EgressObserverLost&, const EgressObserverLost&) = default;
};
struct TransportObserverLost {
  friend bool operator==(const TransportObserverLost&, const TransportObserverLost&) = default;
};

using BackendNotification =
    std::variant<ChainPauseStateChanged, ChainKeyframeObserved, ChainProducing, ChainPausedProducing,
                 PrimarySourceRegistered, ChainTerminated, EgressLaneTerminated, TransportEnded, SessionTaskExited,
                 NotificationSourceLost, EgressObserverLost, TransportObserverLost>;

std::string_view kind_name(const BackendNotification& event) noexcept;

struct ChainBinding {
  ids::StreamId sid;
  ids::Generation generation;
  ids::ChainLease lease;
  friend bool operator==(const ChainBinding&, const ChainBinding&) = default;
};
struct TransportBinding {
  ids::SessionId session;
  friend bool operator==(const TransportBinding&, const TransportBinding&) = default;
};
struct EgressLaneBinding {
  ids::SessionId session;
  ids::StreamId sid;
  ids::Generation generation;
  ids::EgressLaneEpoch lane_epoch;
  friend bool operator==(const EgressLaneBinding&, const EgressLaneBinding&) = default;
};
struct SessionTaskBinding {
  ids::SessionId session;
  ids::SessionTaskLease task;
  friend bool operator==(const SessionTaskBinding&, const SessionTaskBinding&) = default;
};

using NotificationBinding = std::variant<ChainBinding, TransportBinding, EgressLaneBinding, SessionTaskBinding>;

struct BackendNotificationEnvelope {
  ids::NotificationSourceId source;
  ids::NotificationSequence sequence;
  NotificationBinding binding;
  std::optional<ids::ReadinessEpisodeId> episode;
  BackendNotification event;
  friend bool operator==(const BackendNotificationEnvelope&, const BackendNotificationEnvelope&) = default;
};

// Debug forms: the record name and its fields in braces.
std::ostream& operator<<(std::ostream& out, const ChainPauseStateChanged& v);
std::ostream& operator<<(std::ostream& out, const ChainKeyframeObserved& v);
std::ostream& operator<<(std::ostream& out, const ChainProducing& v);
std::ostream& operator<<(std::ostream& out, const ChainPausedProducing& v);
std::ostream& operator<<(std::ostream& out, const PrimarySourceRegistered& v);
std::ostream& operator<<(std::ostream& out, const ChainTerminated& v);
std::ostream& operator<<(std::ostream& out, const EgressLaneTerminated& v);
std::ostream& operator<<(std::ostream& out, const TransportEnded& v);
std::ostream& operator<<(std::ostream& out, const SessionTaskExited& v);
std::ostream& operator<<(std::ostream& out, const NotificationSourceLost& v);
std::ostream& operator<<(std::ostream& out, const EgressObserverLost& v);
std::ostream& operator<<(std::ostream& out, const TransportObserverLost& v);
std::ostream& operator<<(std::ostream& out, const ChainBinding& v);
std::ostream& operator<<(std::ostream& out, const TransportBinding& v);
std::ostream& operator<<(std::ostream& out, const EgressLaneBinding& v);
std::ostream& operator<<(std::ostream& out, const SessionTaskBinding& v);
std::ostream& operator<<(std::ostream& out, const BackendNotificationEnvelope& v);

}  // namespace tavric_host_control::notification
