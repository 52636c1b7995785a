// The dump document's JSON form, member by member in the document's order;
// each section's form is in internal/.
#include <cstdint>
#include <string>
#include <utility>

#include "host-control/journal/dump/dump.h"
#include "host-control/journal/dump/internal/json_sections.h"
#include "host-control/journal/dump/internal/json_support.h"

namespace tavric_host_control::journal::dump {

std::string to_json(const DumpDocument& d) {
  using namespace internal;  // the section writers
  Writer out;
  const auto& s = d.sections;
  out.begin_object();
  out.key("as_of").begin_object();
  out.key("sequence");
  dump_maybe(out, d.as_of.sequence, [&out](std::uint64_t sequence) { out.number(sequence); });
  out.key("observed");
  if (d.as_of.observed) {
    out.begin_object().key("At").value(*d.as_of.observed).end_object();
  } else {
    out.string("ClockPoisoned");
  }
  out.end_object();
  out.key("model").string(kCaptureModel);
  out.key("journal_range");
  dump_maybe(out, d.journal_range,
             [&out](const auto& range) { out.begin_array().number(range.first).number(range.second).end_array(); });
  out.key("journal_dropped").number(d.journal_dropped);
  out.key("journal_out_of_order").number(d.journal_out_of_order);
  out.key("journal_capacity").number(d.journal_capacity);
  out.key("transitions");
  dump_list(out, d.transitions, [&out](const DecisionRecord& record) { write_json(out, record); });
  out.key("halt");
  dump_maybe(out, s.halt, [&out](const HaltSummary& halt) { dump_halt(out, halt); });
  out.key("servicing_capacity");
  dump_maybe(out, s.servicing_capacity, [&out](const auto& servicing) { dump_servicing(out, servicing); });
  out.key("activations");
  dump_list(out, s.activations, [&out](const auto& activation) { dump_activation(out, activation); });
  out.key("releasing");
  dump_maybe(out, s.releasing, [&out](const auto& releasing) { dump_releasing(out, releasing); });
  out.key("unexpected");
  dump_maybe(out, s.unexpected, [&out](const auto& unexpected) { dump_unexpected(out, unexpected); });
  out.key("violations");
  dump_list(out, s.violations, [&out](const RecordedViolation& v) { write_json(out, v); });
  out.key("counts");
  write_json(out, s.counts);
  out.key("sessions");
  dump_list(out, s.sessions, [&out](const auto& session) { dump_session(out, session); });
  out.key("streams");
  dump_list(out, s.streams, [&out](const auto& stream) { dump_stream(out, stream); });
  out.key("effects");
  dump_list(out, d.effects, [&out](const auto& effect) { dump_effect(out, effect.first, effect.second); });
  out.key("sources");
  dump_list(out, s.sources, [&out](const SourceCustody& c) {
    out.begin_object();
    out.key("source").value(c.source);
    out.key("binding");
    dump_binding(out, c.binding, BindingForm::Source);
    out.end_object();
  });
  out.key("mailboxes");
  dump_list(out, s.mailboxes, [&out](const auto& mailbox) { dump_mailbox(out, mailbox); });
  out.key("owed_terminals").begin_object();
  out.key("owed");
  dump_owed(out, s.owed_terminals.owed);
  out.key("transferred_at_halt");
  dump_owed(out, s.owed_terminals.transferred_at_halt);
  out.end_object();
  out.key("refused_trusted");
  dump_list(out, s.refused_trusted, [&out](const RefusedTrustedCustody& r) {
    out.begin_object();
    out.key("command").string(r.command);
    out.key("outcome");
    dump_target(out, r.outcome);
    out.key("cause").string(r.cause == PreAcceptRefusal::GatesClosed ? "GatesClosed" : "LocalPolicyQueueFull");
    out.end_object();
  });
  out.key("held_terminal_causes");
  dump_list(out, s.held_terminal_causes, [&out](const auto& held) { dump_held(out, held); });
  out.key("trusted_ingress_defects");
  dump_list(out, s.trusted_ingress_defects, [&out](const TrustedIngressDefect& t) {
    out.begin_object();
    out.key("session").value(t.session);
    out.key("command").string(t.command);
    out.key("outcome");
    dump_target(out, t.outcome);
    out.end_object();
  });
  out.key("result_cells").begin_object();
  out.key("parked");
  dump_list(out, s.result_cells.parked, [&out](const CompletionSummary& c) { write_json(out, c); });
  out.key("expected");
  dump_list(out, s.result_cells.expected, [&out](ids::ReadinessEpisodeId episode) { out.value(episode); });
  out.end_object();
  out.key("staged").begin_object();
  out.key("suppressed").boolean(s.staged.suppressed);
  out.key("effects");
  dump_list(out, s.staged.effects, [&out](const EffectSummary& e) { write_json(out, e); });
  out.end_object();
  out.key("chains");
  dump_list(out, s.chains, [&out](const ChainCustody& c) {
    out.begin_object();
    out.key("lease").value(c.lease);
    out.key("source").value(c.source);
    out.key("actor_finished").boolean(c.actor_finished);
    out.key("worker_joined").boolean(c.worker_joined);
    out.key("worker_ready");
    dump_ready(out, c.worker_ready);
    out.end_object();
  });
  out.key("reservations");
  dump_reservations(out, s.reservations);
  out.key("deadlines");
  dump_list(out, s.deadlines, [&out](const auto& deadline) { dump_deadline(out, deadline); });
  out.key("fences");
  dump_fences(out, s.fences);
  out.key("targets");
  dump_targets(out, s.targets);
  out.key("lanes");
  dump_lanes(out, s.lanes);
  out.key("deferred");
  dump_deferred(out, s.deferred);
  out.key("blockers");
  dump_list(out, s.blockers, [&out](const auto& blocker) { dump_blocker(out, blocker); });
  out.end_object();
  return std::move(out).take();
}

}  // namespace tavric_host_control::journal::dump
