// The dump's JSON form: reply and receipt targets and their delivery phases.
#include "host-control/journal/dump/internal/json_sections.h"

#include <array>
#include <optional>
#include <string_view>

namespace tavric_host_control::journal::dump::internal {

namespace {

constexpr std::array<std::string_view, 4> kDeliveryPhases = {
    "Pending", "ReleasedAwaitingRetirement", "DecidedClosedAwaitingRetirement", "ClosedAwaitingRetirement"};

void dump_receipt_release(Writer& out, const delivery::ReceiptReleaseSummary& s) {
  using K = delivery::ReceiptReleaseSummary::Kind;
  static constexpr std::array<std::string_view, 5> kReleases = {"IntentCommitted", "IntentCompleted", "IntentRefused",
                                                                "CatalogDelivered", "Uncommitted"};
  if (s.kind == K::IntentRefused) {
    out.begin_object().key("IntentRefused").string(outcome::name_of(s.refusal)).end_object();
  } else {
    out.string(dump_name(s.kind, kReleases));
  }
}

void dump_wire_phase(Writer& out, const delivery::WireDeliveryPhase& p) {
  if (p.phase != delivery::DeliveryPhase::ReleasedAwaitingRetirement) {
    out.string(dump_name(p.phase, kDeliveryPhases));
    return;
  }
  out.begin_object().key("ReleasedAwaitingRetirement").begin_object();
  out.key("summary");
  write_json(out, p.summary);
  out.key("receiver_accepted").boolean(p.receiver_accepted);
  out.end_object().end_object();
}

void dump_receipt_phase(Writer& out, const delivery::ReceiptDeliveryPhase& p) {
  if (p.phase != delivery::DeliveryPhase::ReleasedAwaitingRetirement) {
    out.string(dump_name(p.phase, kDeliveryPhases));
    return;
  }
  out.begin_object().key("ReleasedAwaitingRetirement").begin_object();
  out.key("summary");
  dump_receipt_release(out, p.summary);
  out.key("receiver_accepted").boolean(p.receiver_accepted);
  out.end_object().end_object();
}

void dump_pairing_members(Writer& out, const ReplyPairingSummary& p) {
  out.key("op");
  dump_text(out, p.op);
  out.key("session").value(p.session);
  out.key("class").string(dump_name(p.reply_class, kReplyClasses));
}

void dump_optional_bool(Writer& out, const std::optional<bool>& value) {
  dump_maybe(out, value, [&out](bool v) { out.boolean(v); });
}

}  // namespace

void dump_targets(Writer& out, const TargetProjection& t) {
  out.begin_object();
  out.key("replies");
  dump_list(out, t.replies, [&out](const RegisteredReply& r) {
    out.begin_object();
    out.key("reply").value(r.reply);
    out.key("op");
    dump_text(out, r.op);
    out.key("session").value(r.session);
    out.key("class").string(dump_name(r.reply_class, kReplyClasses));
    out.key("origin").string(dump_name(r.origin, kOrigins));
    out.key("phase");
    dump_maybe(out, r.phase, [&out](const auto& p) { dump_wire_phase(out, p); });
    out.key("accepted");
    dump_optional_bool(out, r.accepted);
    out.end_object();
  });
  out.key("receipts");
  dump_list(out, t.receipts, [&out](const RegisteredReceipt& r) {
    out.begin_object();
    out.key("receipt").value(r.receipt);
    out.key("catalog").boolean(r.catalog);
    out.key("session").value(r.session);
    out.key("origin").string(dump_name(r.origin, kOrigins));
    out.key("phase");
    dump_maybe(out, r.phase, [&out](const auto& p) { dump_receipt_phase(out, p); });
    out.key("accepted");
    dump_optional_bool(out, r.accepted);
    out.end_object();
  });
  out.key("reply_pairings");
  dump_list(out, t.reply_pairings, [&out](const ReplyPairingProjection& p) {
    out.begin_object();
    out.key("reply").value(p.reply);
    dump_pairing_members(out, p.pairing);
    out.end_object();
  });
  const auto expectation = [&out](const ReceiptExpectationProjection& e) {
    out.key("receipt").value(e.receipt);
    out.key("catalog").boolean(e.catalog);
    out.key("session").value(e.session);
  };
  out.key("receipt_expectations");
  dump_list(out, t.receipt_expectations, [&out, &expectation](const ReceiptExpectationProjection& e) {
    out.begin_object();
    expectation(e);
    out.end_object();
  });
  out.key("transport_replies");
  dump_list(out, t.transport_replies, [&out](const TransportReply& r) {
    out.begin_object();
    out.key("reply").value(r.reply);
    dump_pairing_members(out, r.pairing);
    out.key("origin").string(dump_name(r.origin, kOrigins));
    out.key("accepted").boolean(r.accepted);
    out.key("phase");
    dump_wire_phase(out, r.phase);
    out.end_object();
  });
  out.key("transport_receipts");
  dump_list(out, t.transport_receipts, [&out, &expectation](const TransportReceipt& r) {
    out.begin_object();
    expectation(r.expectation);
    out.key("origin").string(dump_name(r.origin, kOrigins));
    out.key("accepted").boolean(r.accepted);
    out.key("phase");
    dump_receipt_phase(out, r.phase);
    out.end_object();
  });
  out.key("queued");
  dump_list(out, t.queued, [&out](const OutcomeTargetKind& target) { dump_target(out, target); });
  out.key("transferred_at_halt");
  dump_list(out, t.transferred_at_halt, [&out](const TransferredAtHalt& h) {
    out.begin_object();
    out.key("target");
    dump_target(out, h.target);
    out.key("position").string(h.position);
    out.key("op");
    dump_text(out, h.op);
    out.key("session").value(h.session);
    out.end_object();
  });
  out.key("fatal_turn");
  dump_list(out, t.fatal_turn, [&out](const FatalTurnTarget& f) {
    out.begin_object();
    out.key("target");
    dump_target(out, f.target);
    out.key("position").string(f.position);
    out.end_object();
  });
  out.key("unclaimed").begin_object();
  out.key("retained").number(t.unclaimed.retained);
  out.key("total").number(t.unclaimed.total);
  out.key("dropped").number(t.unclaimed.dropped);
  out.key("accounting_defect");
  if (t.unclaimed.total_exhausted) {
    out.string("TotalExhausted");
  } else {
    out.null();
  }
  out.key("entries");
  dump_list(out, t.unclaimed.entries, [&out](const UnclaimedEntry& e) {
    if (e.wire) {
      out.begin_object().key("Wire").begin_object();
      out.key("target").number(e.target);
      out.key("pairing");
      dump_maybe(out, e.pairing, [&out](const ReplyPairingSummary& p) {
        out.begin_object();
        dump_pairing_members(out, p);
        out.end_object();
      });
      out.key("summary");
      write_json(out, e.summary);
      out.key("position").string("NormalRelease");
    } else {
      out.begin_object().key("Receipt").begin_object();
      out.key("target").number(e.target);
      out.key("catalog").boolean(e.catalog);
      out.key("session").value(e.session);
      out.key("summary");
      dump_receipt_release(out, e.receipt_summary);
      out.key("position").string(e.decided_drain ? "DecidedDrain" : "NormalRelease");
    }
    out.end_object().end_object();
  });
  out.end_object();
  out.end_object();
}

}  // namespace tavric_host_control::journal::dump::internal
