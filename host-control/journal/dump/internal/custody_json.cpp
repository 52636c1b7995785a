// The dump's JSON form: armed episodes, owed terminals, held terminal
// causes and an effect's slot; sessions, streams, effects in custody and
// mailboxes are written from their tables.
#include "host-control/journal/dump/internal/dump_fields.h"

#include <array>
#include <optional>
#include <string_view>
#include <variant>

namespace tavric_host_control::journal::dump {

// The qualification carries the provenance of a keyframe.
void write_json(internal::Writer& out, const ArmedEpisode& a) {
  out.begin_object();
  out.key("episode").value(a.episode);
  out.key("qualify");
  switch (a.qualify) {
    case ArmedEpisode::Qualify::Keyframe:
      out.begin_object().key("Keyframe").begin_object().key("provenance").value(a.provenance).end_object().end_object();
      break;
    case ArmedEpisode::Qualify::Producing: out.string("Producing"); break;
    case ArmedEpisode::Qualify::PrimaryRegistration: out.string("PrimaryRegistration"); break;
  }
  out.end_object();
}

// An event of another kind is written by its name, {"Other":"..."}.
void write_json(internal::Writer& out, const OwedTerminal& o) {
  static constexpr std::array<std::string_view, 4> kOwed = {"SessionTaskExited", "NotificationSourceLost",
                                                            "EgressObserverLost", "TransportObserverLost"};
  out.begin_object();
  out.key("source").value(o.source);
  out.key("binding");
  internal::dump_mailbox_binding(out, o.binding);
  out.key("event");
  if (o.event == OwedTerminal::Kind::Other) {
    out.begin_object().key("Other").string(o.other).end_object();
  } else {
    out.string(internal::dump_name(o.event, kOwed));
  }
  out.end_object();
}

namespace internal {

void dump_custody_slot(Writer& out, const std::optional<model::resources::EffectClass>& slot) {
  dump_maybe(out, slot, [&out](model::resources::EffectClass effect_class) {
    out.string(effect_class == model::resources::EffectClass::Optional ? "optional" : "lifecycle");
  });
}

void dump_end_reason(Writer& out, const model::session::AuthorizationEndReason& reason) {
  out.raw(model::session::to_json(reason));
}

// A session's own end shows as {"Ended":...}.
void dump_held_cause(Writer& out, const std::variant<AuthorizationRevoked, model::session::SessionEndCause>& cause) {
  if (const auto* revoked = std::get_if<AuthorizationRevoked>(&cause)) {
    out.begin_object().key("AuthorizationRevoked");
    journal::internal::write_value(out, *revoked);
    out.end_object();
  } else {
    out.begin_object().key("Ended").raw(std::get<model::session::SessionEndCause>(cause).to_json()).end_object();
  }
}

}  // namespace internal

}  // namespace tavric_host_control::journal::dump
