// The dump's JSON form: armed episodes, owed terminals, held terminal
// causes and an effect's slot; sessions, streams, effects in custody and
// mailboxes are written from their tables.
#include "host-control/journal/dump/internal/dump_fields.h"

#include <array>
#include <optional>
#include <string_view>
#include <tuple>
#include <variant>

namespace tavric_host_control::journal::dump {

namespace {

// The qualification carries the provenance of a keyframe.
namespace armed_arm {
using A = ArmedEpisode;
constexpr auto kKeyframe = debug::table("Keyframe", debug::member("provenance", &A::provenance));
constexpr auto kProducing = debug::table("Producing");
constexpr auto kPrimaryRegistration = debug::table("PrimaryRegistration");

void write_qualify(internal::Writer& out, const A& a) {
  switch (a.qualify) {
    case A::Qualify::Keyframe: jf::write_arm(out, kKeyframe, a); return;
    case A::Qualify::Producing: jf::write_arm(out, kProducing, a); return;
    case A::Qualify::PrimaryRegistration: jf::write_arm(out, kPrimaryRegistration, a); return;
  }
}

constexpr auto kForm =
    debug::table("ArmedEpisode", debug::member("episode", &A::episode), jf::whole("qualify", &write_qualify));
}  // namespace armed_arm

// An event of another kind is written by its name, {"Other":"..."}.
namespace owed_arm {
using O = OwedTerminal;
constexpr std::array<std::string_view, 4> kOwed = {"SessionTaskExited", "NotificationSourceLost", "EgressObserverLost",
                                                   "TransportObserverLost"};
constexpr auto kOther = debug::table("Other", jf::unwrapped("other", &O::other));

void write_event(internal::Writer& out, const O& o) {
  if (o.event == O::Kind::Other) {
    jf::write_arm(out, kOther, o);
  } else {
    jf::write_arm(out, debug::table(internal::dump_name(o.event, kOwed)), o);
  }
}

constexpr auto kForm = debug::table("OwedTerminal", debug::member("source", &O::source),
                                    jf::written("binding", &O::binding, &internal::dump_mailbox_binding),
                                    jf::whole("event", &write_event));
}  // namespace owed_arm

void write_session_end(internal::Writer& out, const model::session::SessionEndCause& cause) {
  out.raw(cause.to_json());
}

// A session's own end shows as {"Ended":...}.
constexpr auto kHeldCauses =
    std::tuple(debug::table("AuthorizationRevoked", jf::itself<AuthorizationRevoked>("revoked")),
               debug::table("Ended", jf::unwrapped("cause", &write_session_end)));

}  // namespace

void write_json(internal::Writer& out, const ArmedEpisode& a) { jf::write_form(out, armed_arm::kForm, a); }

void write_json(internal::Writer& out, const OwedTerminal& o) { jf::write_form(out, owed_arm::kForm, o); }

namespace internal {

void dump_custody_slot(Writer& out, const std::optional<model::resources::EffectClass>& slot) {
  dump_maybe(out, slot, [&out](model::resources::EffectClass effect_class) {
    out.string(effect_class == model::resources::EffectClass::Optional ? "optional" : "lifecycle");
  });
}

void dump_end_reason(Writer& out, const model::session::AuthorizationEndReason& reason) {
  out.raw(model::session::to_json(reason));
}

void dump_held_cause(Writer& out, const std::variant<AuthorizationRevoked, model::session::SessionEndCause>& cause) {
  jf::write_alternatives(out, cause, kHeldCauses);
}

}  // namespace internal

}  // namespace tavric_host_control::journal::dump
