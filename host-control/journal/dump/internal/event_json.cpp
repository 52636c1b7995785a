// The dump's JSON form: notification bindings and backend events, each from
// its table, or from a form of the dump's own where the dump keeps less of
// it than the debug form does.
#include "host-control/journal/dump/internal/dump_fields.h"

#include <optional>
#include <type_traits>
#include <variant>

#include "host-control/notification/event_fields.h"

namespace tavric_host_control::journal::dump::internal {

namespace {

namespace n = notification;

// A source names an egress lane by session and stream, and a session task
// by its session alone; a mailbox calls a lane's epoch "epoch".
using Lane = n::EgressLaneBinding;
using Task = n::SessionTaskBinding;
constexpr auto kSourceLane = jf::leading_then<Lane, jf::field_index<Lane>("generation")>();
constexpr auto kSourceTask = jf::leading_then<Task, jf::field_index<Task>("task")>();
constexpr auto kMailboxLane =
    jf::leading_then<Lane, jf::field_index<Lane>("lane_epoch")>(debug::member("epoch", &Lane::lane_epoch));

// An ended chain or lane shows the kind of its reason, without its text; a
// display the system removed shows as a capture failure.
void write_chain_end(Writer& out, const model::stream::FailureReason& reason) {
  using K = model::stream::FailureReason::Kind;
  out.string(model::stream::name_of(reason.kind == K::AutomaticDisplayRemoved ? K::CaptureFailed : reason.kind));
}
void write_lane_end(Writer& out, const model::stream::EgressLaneEndReason& reason) {
  out.string(model::stream::name_of(reason.kind));
}

// A registered source shows the source, without its label.
constexpr auto kPrimarySourceRegistered =
    debug::table("PrimarySourceRegistered", debug::member("actual", &n::PrimarySourceRegistered::actual));
constexpr auto kChainTerminated =
    debug::table("ChainTerminated", jf::written("kind", &n::ChainTerminated::reason, &write_chain_end));
constexpr auto kEgressLaneTerminated =
    debug::table("EgressLaneTerminated", jf::written("kind", &n::EgressLaneTerminated::reason, &write_lane_end));

template <typename E>
constexpr auto event_form() {
  if constexpr (std::is_same_v<E, n::PrimarySourceRegistered>) {
    return kPrimarySourceRegistered;
  } else if constexpr (std::is_same_v<E, n::ChainTerminated>) {
    return kChainTerminated;
  } else if constexpr (std::is_same_v<E, n::EgressLaneTerminated>) {
    return kEgressLaneTerminated;
  } else {
    jf::check_order<E>();
    return describe(debug::Of<E>{});
  }
}

}  // namespace

void dump_binding(Writer& out, const notification::NotificationBinding& binding, BindingForm form) {
  std::visit(
      [&out, form](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, Lane>) {
          if (form == BindingForm::Source) return jf::write_arm(out, kSourceLane, b);
          if (form == BindingForm::Mailbox) return jf::write_arm(out, kMailboxLane, b);
        } else if constexpr (std::is_same_v<B, Task>) {
          if (form == BindingForm::Source) return jf::write_arm(out, kSourceTask, b);
        }
        jf::check_order<B>();
        jf::write_arm(out, describe(debug::Of<B>{}), b);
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
    jf::check_order<notification::ChainBinding>();
    jf::write_row(out, describe(debug::Of<notification::ChainBinding>{}), b);
  });
}

void dump_event(Writer& out, const notification::BackendNotification& event) {
  std::visit(
      [&out](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        jf::write_arm(out, event_form<E>(), e);
      },
      event);
}

}  // namespace tavric_host_control::journal::dump::internal
