// The dump's JSON form: notification bindings and backend events.
#include "host-control/journal/dump/internal/json_sections.h"

#include <cstdint>
#include <type_traits>
#include <variant>

namespace tavric_host_control::journal::dump::internal {

void dump_binding(Writer& out, const notification::NotificationBinding& binding, BindingForm form) {
  std::visit(
      [&out, form](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, notification::ChainBinding>) {
          out.begin_variant("Chain").begin_object();
          out.key("sid").id(b.sid);
          out.key("generation").id(b.generation);
          out.key("lease").id(b.lease);
        } else if constexpr (std::is_same_v<B, notification::TransportBinding>) {
          out.begin_variant("Transport").begin_object();
          out.key("session").id(b.session);
        } else if constexpr (std::is_same_v<B, notification::EgressLaneBinding>) {
          out.begin_variant("EgressLane").begin_object();
          out.key("session").id(b.session);
          out.key("sid").id(b.sid);
          if (form != BindingForm::Source) {
            out.key("generation").id(b.generation);
            out.key(form == BindingForm::Mailbox ? "epoch" : "lane_epoch").id(b.lane_epoch);
          }
        } else {
          out.begin_variant("SessionTask").begin_object();
          out.key("session").id(b.session);
          if (form != BindingForm::Source) out.key("task").id(b.task);
        }
        out.end_object().end_object();
      },
      binding);
}

void dump_event(Writer& out, const notification::BackendNotification& event) {
  namespace n = notification;
  std::visit(
      [&out](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, n::ChainPauseStateChanged>) {
          out.begin_variant("ChainPauseStateChanged").begin_object();
          out.key("activity").raw(e.activity.to_json());
          out.end_object().end_object();
        } else if constexpr (std::is_same_v<E, n::ChainKeyframeObserved>) {
          out.begin_variant("ChainKeyframeObserved").begin_object();
          out.key("provenance").id(e.provenance);
          out.end_object().end_object();
        } else if constexpr (std::is_same_v<E, n::ChainPausedProducing>) {
          out.begin_variant("ChainPausedProducing").begin_object();
          out.key("secure_epoch").id(e.secure_epoch);
          out.end_object().end_object();
        } else if constexpr (std::is_same_v<E, n::PrimarySourceRegistered>) {
          out.begin_variant("PrimarySourceRegistered").begin_object();
          out.key("actual");
          write_json(out, e.actual);
          out.end_object().end_object();
        } else if constexpr (std::is_same_v<E, n::ChainTerminated>) {
          using K = model::stream::FailureReason::Kind;
          const auto kind = e.reason.kind == K::AutomaticDisplayRemoved ? K::CaptureFailed : e.reason.kind;
          out.begin_variant("ChainTerminated").begin_object();
          out.key("kind").string(model::stream::name_of(kind));
          out.end_object().end_object();
        } else if constexpr (std::is_same_v<E, n::EgressLaneTerminated>) {
          out.begin_variant("EgressLaneTerminated").begin_object();
          out.key("kind").string(model::stream::name_of(e.reason.kind));
          out.end_object().end_object();
        } else {
          out.string(n::kind_name(n::BackendNotification{e}));
        }
      },
      event);
}

}  // namespace tavric_host_control::journal::dump::internal
