// The dump's JSON form: delivery phases, receipt releases and unclaimed
// outcomes; the reply and receipt targets are written from their tables.
#include "host-control/journal/dump/internal/dump_fields.h"

#include <array>
#include <string_view>
#include <vector>

namespace tavric_host_control::journal::delivery {

namespace {

constexpr std::array<std::string_view, 4> kDeliveryPhases = {
    "Pending", "ReleasedAwaitingRetirement", "DecidedClosedAwaitingRetirement", "ClosedAwaitingRetirement"};

// Only a released outcome carries its summary and whether the receiver accepted it.
template <typename Phase>
void write_phase(strict_json::write::Writer& out, const Phase& p) {
  if (p.phase != DeliveryPhase::ReleasedAwaitingRetirement) {
    out.string(dump::internal::dump_name(p.phase, kDeliveryPhases));
    return;
  }
  out.begin_object().key("ReleasedAwaitingRetirement").begin_object();
  out.key("summary");
  journal::internal::write_value(out, p.summary);
  out.key("receiver_accepted").boolean(p.receiver_accepted);
  out.end_object().end_object();
}

}  // namespace

void write_json(strict_json::write::Writer& out, const ReceiptReleaseSummary& s) {
  using K = ReceiptReleaseSummary::Kind;
  static constexpr std::array<std::string_view, 5> kReleases = {"IntentCommitted", "IntentCompleted", "IntentRefused",
                                                                "CatalogDelivered", "Uncommitted"};
  if (s.kind == K::IntentRefused) {
    out.begin_object().key("IntentRefused").string(outcome::name_of(s.refusal)).end_object();
  } else {
    out.string(dump::internal::dump_name(s.kind, kReleases));
  }
}

void write_json(strict_json::write::Writer& out, const WireDeliveryPhase& p) { write_phase(out, p); }

void write_json(strict_json::write::Writer& out, const ReceiptDeliveryPhase& p) { write_phase(out, p); }

}  // namespace tavric_host_control::journal::delivery

namespace tavric_host_control::journal::dump {

// A wire reply is always a normal release; a receipt may be a decided drain's.
void write_json(internal::Writer& out, const UnclaimedEntry& e) {
  if (e.wire) {
    out.begin_object().key("Wire").begin_object();
    out.key("target").number(e.target);
    out.key("pairing");
    jf::write_value(out, e.pairing);
    out.key("summary");
    jf::write_value(out, e.summary);
    out.key("position").string("NormalRelease");
  } else {
    out.begin_object().key("Receipt").begin_object();
    out.key("target").number(e.target);
    out.key("catalog").boolean(e.catalog);
    out.key("session").value(e.session);
    out.key("summary");
    jf::write_value(out, e.receipt_summary);
    out.key("position").string(e.decided_drain ? "DecidedDrain" : "NormalRelease");
  }
  out.end_object().end_object();
}

namespace internal {

void dump_targets_list(Writer& out, const std::vector<OutcomeTargetKind>& targets) {
  dump_list(out, targets, [&out](const OutcomeTargetKind& target) { dump_target(out, target); });
}

void dump_accounting_defect(Writer& out, const bool& total_exhausted) {
  if (total_exhausted) {
    out.string("TotalExhausted");
  } else {
    out.null();
  }
}

}  // namespace internal

}  // namespace tavric_host_control::journal::dump
