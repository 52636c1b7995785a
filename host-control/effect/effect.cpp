#include "host-control/effect/effect.h"

#include <array>

namespace tavric_host_control::effect {

namespace {
std::string num(std::uint64_t v) { return std::to_string(v); }
}  // namespace

std::string to_json(const DeadlineOwner& owner) {
  return std::visit(
      [](const auto& o) -> std::string {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, owner::RemoveBound>) {
          return "{\"RemoveBound\":{\"sid\":" + num(o.sid.value()) + ",\"generation\":" + num(o.generation.value()) +
                 ",\"effect\":" + num(o.effect.value()) + "}}";
        } else if constexpr (std::is_same_v<O, owner::HostStop>) {
          return "{\"HostStop\":{\"operation\":" + num(o.operation.value()) +
                 ",\"stop_epoch\":" + num(o.stop_epoch.value()) + "}}";
        } else if constexpr (std::is_same_v<O, owner::ControlTransfer>) {
          return "{\"ControlTransfer\":{\"operation\":" + num(o.operation.value()) +
                 ",\"authority_epoch\":" + num(o.authority_epoch.value()) + "}}";
        } else if constexpr (std::is_same_v<O, owner::Subscription>) {
          return "{\"Subscription\":{\"session\":" + num(o.session.value()) +
                 ",\"generation\":" + num(o.generation.value()) + "}}";
        } else {
          return "{\"RetargetConfirm\":{\"sid\":" + num(o.sid.value()) +
                 ",\"generation\":" + num(o.generation.value()) + "}}";
        }
      },
      owner);
}

std::string_view name_of(RetirementDisposition disposition) noexcept {
  return disposition == RetirementDisposition::Released ? "Released" : "AuthorityQuarantined";
}

std::string_view name_of(InputNeutralizationDisposition disposition) noexcept {
  return disposition == InputNeutralizationDisposition::Neutralized ? "Neutralized" : "AuthorityQuarantined";
}

std::string_view name_of(EffectFailureReason reason) noexcept {
  static constexpr std::array<std::string_view, 8> kNames = {
      "TaskPanicked",        "InputAuthoritySuperseded", "SessionAuthorityRevoked",    "DispatchAuthorityStale",
      "DeadlineUnavailable", "PortContractViolation",    "DispatchPreparationInvalid", "RuntimeIdentityExhausted",
  };
  return kNames[static_cast<std::size_t>(reason)];
}

ids::EffectId effect_of(const Completion& completion) noexcept {
  return std::visit([](const auto& c) { return c.effect; }, completion);
}

std::optional<ids::ReadinessEpisodeId> episode_of(const Completion& completion) noexcept {
  if (auto* c = std::get_if<completion::ChainStarted>(&completion)) return c->episode;
  if (auto* c = std::get_if<completion::RetargetFinished>(&completion)) return c->episode;
  if (auto* c = std::get_if<completion::KeyframeRequestApplied>(&completion)) return c->episode;
  if (auto* c = std::get_if<completion::EffectFailed>(&completion)) {
    if (auto* k = std::get_if<binding::Keyframe>(&c->binding)) return k->episode;
  }
  return std::nullopt;
}

}  // namespace tavric_host_control::effect
