// The dump's JSON form: notification bindings and backend events.
#include "host-control/journal/dump/internal/dump_fields.h"

#include <cstdint>
#include <optional>
#include <type_traits>
#include <variant>

namespace tavric_host_control::journal::dump::internal {

void dump_binding(Writer& out, const notification::NotificationBinding& binding, BindingForm form) {
  std::visit(
      [&out, form](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        constexpr auto kAll = debug::field_count<B>();
        out.begin_object().key(debug::record_name<B>()).begin_object();
        if constexpr (std::is_same_v<B, notification::EgressLaneBinding>) {
          // A source names the lane by session and stream; a mailbox calls its epoch "epoch".
          constexpr auto kGeneration = jf::field_index<B>("generation");
          constexpr auto kEpoch = jf::field_index<B>("lane_epoch");
          if (form == BindingForm::Source) {
            jf::write_members<0, kGeneration>(out, b);
          } else if (form == BindingForm::Mailbox) {
            jf::write_members<0, kEpoch>(out, b);
            out.key("epoch").value(b.lane_epoch);
          } else {
            jf::write_members<0, kAll>(out, b);
          }
        } else if constexpr (std::is_same_v<B, notification::SessionTaskBinding>) {
          // A source names the task's session only.
          if (form == BindingForm::Source) {
            jf::write_members<0, jf::field_index<B>("task")>(out, b);
          } else {
            jf::write_members<0, kAll>(out, b);
          }
        } else {
          jf::write_members<0, kAll>(out, b);
        }
        out.end_object().end_object();
      },
      binding);
}

void dump_source_binding(Writer& out, const notification::NotificationBinding& binding) {
  dump_binding(out, binding, BindingForm::Source);
}

void dump_mailbox_binding(Writer& out, const std::optional<notification::NotificationBinding>& binding) {
  dump_maybe(out, binding, [&out](const auto& b) { dump_binding(out, b, BindingForm::Mailbox); });
}

void dump_bound(Writer& out, const std::optional<notification::ChainBinding>& bound) {
  dump_maybe(out, bound, [&out](const notification::ChainBinding& b) {
    out.begin_array().value(b.sid).value(b.generation).value(b.lease).end_array();
  });
}

void dump_event(Writer& out, const notification::BackendNotification& event) {
  namespace n = notification;
  std::visit(
      [&out](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, n::ChainPauseStateChanged>) {
          out.begin_object().key("ChainPauseStateChanged").begin_object();
          out.key("activity").raw(e.activity.to_json());
          out.end_object().end_object();
        } else if constexpr (std::is_same_v<E, n::ChainKeyframeObserved>) {
          out.begin_object().key("ChainKeyframeObserved").begin_object();
          out.key("provenance").value(e.provenance);
          out.end_object().end_object();
        } else if constexpr (std::is_same_v<E, n::ChainPausedProducing>) {
          out.begin_object().key("ChainPausedProducing").begin_object();
          out.key("secure_epoch").value(e.secure_epoch);
          out.end_object().end_object();
        } else if constexpr (std::is_same_v<E, n::PrimarySourceRegistered>) {
          out.begin_object().key("PrimarySourceRegistered").begin_object();
          out.key("actual");
          journal::internal::write_value(out, e.actual);
          out.end_object().end_object();
        } else if constexpr (std::is_same_v<E, n::ChainTerminated>) {
          using K = model::stream::FailureReason::Kind;
          const auto kind = e.reason.kind == K::AutomaticDisplayRemoved ? K::CaptureFailed : e.reason.kind;
          out.begin_object().key("ChainTerminated").begin_object();
          out.key("kind").string(model::stream::name_of(kind));
          out.end_object().end_object();
        } else if constexpr (std::is_same_v<E, n::EgressLaneTerminated>) {
          out.begin_object().key("EgressLaneTerminated").begin_object();
          out.key("kind").string(model::stream::name_of(e.reason.kind));
          out.end_object().end_object();
        } else {
          out.string(n::kind_name(n::BackendNotification{e}));
        }
      },
      event);
}

}  // namespace tavric_host_control::journal::dump::internal
