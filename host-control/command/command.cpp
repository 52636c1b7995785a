/*
 * Classifies viewer commands for whoever must answer them: position in the variant decides intent
 * or request, and the concrete type decides the reply's shape, so both must change together when a
 * command is added.
 */
#include "host-control/command/command.h"

namespace tavric_host_control::command {

// SetPrimarySource at index 5 is the last intent, AddStream at index 6 the first request.
CommandClass class_of(const SessionCommand& command) noexcept {
  // The class follows the variant alone: the first six are intents.
  return command.index() < 6 ? CommandClass::Intent : CommandClass::Request;
}

std::optional<ReplyIdentity> reply_identity(const SessionCommand& command) {
  return std::visit(
      [](const auto& c) -> std::optional<ReplyIdentity> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, AddStream> || std::is_same_v<C, RemoveStream>) {
          return ReplyIdentity{c.op, ReplyClass::AddOrRemove};
        } else if constexpr (std::is_same_v<C, SwapStream> || std::is_same_v<C, SetFocus>) {
          return ReplyIdentity{c.op, ReplyClass::SwapOrFocus};
        } else if constexpr (std::is_same_v<C, SetSubscription> || std::is_same_v<C, SetPrimaryCapture>) {
          return ReplyIdentity{c.op, ReplyClass::SubscriptionOrCapture};
        } else {
          // Intents carry no op to copy. A new request type also lands here until it is added to a
          // branch above.
          return std::nullopt;
        }
      },
      command);
}

std::string_view name_of(InputQuarantineCause cause) noexcept {
  switch (cause) {
    case InputQuarantineCause::PhysicalResultUnknown: return "PhysicalResultUnknown";
    case InputQuarantineCause::NeutralizationFailed: return "NeutralizationFailed";
    case InputQuarantineCause::RetirementFailed: return "RetirementFailed";
    case InputQuarantineCause::WorkerFailed: return "WorkerFailed";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "?";
}

}  // namespace tavric_host_control::command
