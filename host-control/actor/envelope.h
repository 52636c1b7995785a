// The owned ingress item that one turn carries through the pipeline.
#pragma once

#include <optional>
#include <variant>

#include "host-control/command/command.h"
#include "host-control/effect/effect.h"
#include "host-control/notification/notification.h"

namespace tavric_host_control::actor {

struct LifecycleEnvelope {
  command::LifecycleCommand command;
  std::optional<command::CommandOutcomeTarget> outcome;
  friend bool operator==(const LifecycleEnvelope&, const LifecycleEnvelope&) = default;
};

using Envelope = std::variant<command::SessionCommandEnvelope, LifecycleEnvelope, effect::Completion,
                              notification::BackendNotificationEnvelope>;

}  // namespace tavric_host_control::actor
