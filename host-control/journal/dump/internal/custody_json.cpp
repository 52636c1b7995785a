// The dump's JSON form: sessions, streams, effects in custody, mailboxes, owed and held terminals.
#include "host-control/journal/dump/internal/json_sections.h"

#include <array>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace tavric_host_control::journal::dump::internal {

namespace {

void dump_claim(Writer& out, const std::optional<ClaimProjection>& claim) {
  dump_maybe(out, claim, [&out](const ClaimProjection& c) {
    out.begin_object();
    out.key("episode").value(c.episode);
    out.key("cancelled").boolean(c.cancelled);
    out.key("committing").boolean(c.committing);
    out.end_object();
  });
}

}  // namespace

void dump_session(Writer& out, const SessionProjection& s) {
  static constexpr std::array<std::string_view, 3> kSessionPhases = {"Activating", "Live", "Terminating"};
  out.begin_object();
  out.key("session").value(s.session);
  out.key("effective_max_streams").number(s.effective_max_streams);
  out.key("phase").string(dump_name(s.phase, kSessionPhases));
  out.key("visible").boolean(s.visible);
  out.key("pending_subscription");
  dump_maybe(out, s.pending_subscription, [&out](const PendingSubscriptionProjection& p) {
    out.begin_object();
    out.key("generation").value(p.generation);
    out.key("deadline").value(p.deadline);
    out.key("outcome").value(p.outcome);
    out.end_object();
  });
  out.key("in_flight_reconcile").value(s.in_flight_reconcile);
  out.key("dirty_delivery").boolean(s.dirty_delivery);
  out.key("ingress_fence");
  dump_maybe(out, s.ingress_fence, [&out](IngressFenceTag tag) { out.string(dump_name(tag, kFenceTags)); });
  out.end_object();
}

void dump_stream(Writer& out, const StreamProjection& s) {
  out.begin_object();
  out.key("sid").value(s.sid);
  out.key("generation").value(s.generation);
  out.key("owner").value(s.owner);
  out.key("phase").string(s.phase);
  out.key("source");
  write_json(out, s.source);
  out.key("operation").value(s.operation);
  out.end_object();
}

void dump_effect(Writer& out, const EffectCustody& e, const Measured& age) {
  static constexpr std::array<std::string_view, 4> kCommits = {"Closed", "Pending", "Stale", "Accepted"};
  out.begin_array().begin_object();
  out.key("input_recovery_commit");
  dump_maybe(out, e.input_recovery_commit,
             [&out](InputRecoveryCommitSummary commit) { out.string(dump_name(commit, kCommits)); });
  out.key("effect").value(e.effect);
  out.key("kind").string(e.kind);
  out.key("dispatch");
  write_json(out, e.dispatch);
  out.key("binding");
  dump_failure_binding(out, e.binding);
  out.key("state").string(e.state);
  out.key("slot");
  dump_maybe(out, e.slot, [&out](model::resources::EffectClass effect_class) {
    out.string(effect_class == model::resources::EffectClass::Optional ? "optional" : "lifecycle");
  });
  out.key("result_ready").boolean(e.result_ready);
  out.key("ready");
  dump_ready(out, e.ready);
  out.key("worker_ready");
  dump_ready(out, e.worker_ready);
  out.key("custody_started_at").value(e.custody_started_at);
  out.end_object();
  write_json(out, age);
  out.end_array();
}

void dump_mailbox(Writer& out, const MailboxProjection& m) {
  out.begin_object();
  out.key("source").value(m.source);
  out.key("binding");
  dump_maybe(out, m.binding, [&out](const auto& b) { dump_binding(out, b, BindingForm::Mailbox); });
  out.key("bound");
  dump_maybe(out, m.bound, [&out](const notification::ChainBinding& b) {
    out.begin_array().value(b.sid).value(b.generation).value(b.lease).end_array();
  });
  out.key("last_sequence").value(m.last_sequence);
  out.key("armed");
  dump_maybe(out, m.armed, [&out](const ArmedEpisode& a) {
    out.begin_object();
    out.key("episode").value(a.episode);
    out.key("qualify");
    switch (a.qualify) {
      case ArmedEpisode::Qualify::Keyframe:
        out.begin_object()
            .key("Keyframe")
            .begin_object()
            .key("provenance")
            .value(a.provenance)
            .end_object()
            .end_object();
        break;
      case ArmedEpisode::Qualify::Producing: out.string("Producing"); break;
      case ArmedEpisode::Qualify::PrimaryRegistration: out.string("PrimaryRegistration"); break;
    }
    out.end_object();
  });
  out.key("closed").boolean(m.closed);
  out.key("terminated").boolean(m.terminated);
  out.key("terminal_present").boolean(m.terminal_present);
  out.key("activity_present").boolean(m.activity_present);
  out.key("readiness_present").boolean(m.readiness_present);
  out.key("readiness_claim");
  dump_claim(out, m.readiness_claim);
  out.key("terminal_claim");
  dump_claim(out, m.terminal_claim);
  out.key("observer_loss_owed").boolean(m.observer_loss_owed);
  out.end_object();
}

void dump_owed(Writer& out, const std::vector<OwedTerminal>& owed) {
  static constexpr std::array<std::string_view, 4> kOwed = {"SessionTaskExited", "NotificationSourceLost",
                                                            "EgressObserverLost", "TransportObserverLost"};
  dump_list(out, owed, [&out](const OwedTerminal& o) {
    out.begin_object();
    out.key("source").value(o.source);
    out.key("binding");
    dump_maybe(out, o.binding, [&out](const auto& b) { dump_binding(out, b, BindingForm::Mailbox); });
    out.key("event");
    if (o.event == OwedTerminal::Kind::Other) {
      out.begin_object().key("Other").string(o.other).end_object();
    } else {
      out.string(dump_name(o.event, kOwed));
    }
    out.end_object();
  });
}

void dump_held(Writer& out, const HeldTerminalCause& h) {
  out.begin_object();
  out.key("session").value(h.session);
  out.key("cause");
  if (const auto* revoked = std::get_if<AuthorizationRevoked>(&h.cause)) {
    out.begin_object().key("AuthorizationRevoked").begin_object();
    out.key("incarnation").value(revoked->incarnation);
    out.key("expected_revision").value(revoked->expected_revision);
    out.key("next_revision").value(revoked->next_revision);
    out.key("reason").raw(model::session::to_json(revoked->reason));
    out.end_object().end_object();
  } else {
    out.begin_object().key("Ended").raw(std::get<model::session::SessionEndCause>(h.cause).to_json()).end_object();
  }
  out.end_object();
}

}  // namespace tavric_host_control::journal::dump::internal
