// The dump's JSON form: delivery phases, receipt releases and unclaimed
// outcomes, each arm from a form naming the members it carries; the reply
// and receipt targets are written from their tables.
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
constexpr auto kReleased = debug::table("ReleasedAwaitingRetirement", debug::member("summary", &Phase::summary),
                                        debug::member("receiver_accepted", &Phase::receiver_accepted));

template <typename Phase>
void write_phase(strict_json::write::Writer& out, const Phase& p) {
  if (p.phase == DeliveryPhase::ReleasedAwaitingRetirement) {
    journal::internal::write_arm(out, kReleased<Phase>, p);
  } else {
    journal::internal::write_arm(out, debug::table(dump::internal::dump_name(p.phase, kDeliveryPhases)), p);
  }
}

constexpr std::array<std::string_view, 5> kReleases = {"IntentCommitted", "IntentCompleted", "IntentRefused",
                                                       "CatalogDelivered", "Uncommitted"};
constexpr auto kIntentRefused =
    debug::table("IntentRefused", journal::internal::unwrapped("refusal", &ReceiptReleaseSummary::refusal));

}  // namespace

void write_json(strict_json::write::Writer& out, const ReceiptReleaseSummary& s) {
  if (s.kind == ReceiptReleaseSummary::Kind::IntentRefused) {
    journal::internal::write_arm(out, kIntentRefused, s);
  } else {
    journal::internal::write_arm(out, debug::table(dump::internal::dump_name(s.kind, kReleases)), s);
  }
}

void write_json(strict_json::write::Writer& out, const WireDeliveryPhase& p) { write_phase(out, p); }

void write_json(strict_json::write::Writer& out, const ReceiptDeliveryPhase& p) { write_phase(out, p); }

}  // namespace tavric_host_control::journal::delivery

namespace tavric_host_control::journal::dump {

namespace {

void write_normal_release(internal::Writer& out, const UnclaimedEntry& /*entry*/) { out.string("NormalRelease"); }
void write_receipt_release(internal::Writer& out, const bool& decided_drain) {
  out.string(decided_drain ? "DecidedDrain" : "NormalRelease");
}

// A wire reply is always a normal release; a receipt may be a decided drain's.
namespace unclaimed_arm {
using E = UnclaimedEntry;
constexpr auto kWire =
    debug::table("Wire", debug::member("target", &E::target), debug::member("pairing", &E::pairing),
                 debug::member("summary", &E::summary), jf::whole("position", &write_normal_release));
constexpr auto kReceipt =
    debug::table("Receipt", debug::member("target", &E::target), debug::member("catalog", &E::catalog),
                 debug::member("session", &E::session), debug::member("summary", &E::receipt_summary),
                 jf::written("position", &E::decided_drain, &write_receipt_release));
}  // namespace unclaimed_arm

}  // namespace

void write_json(internal::Writer& out, const UnclaimedEntry& e) {
  if (e.wire) {
    jf::write_arm(out, unclaimed_arm::kWire, e);
  } else {
    jf::write_arm(out, unclaimed_arm::kReceipt, e);
  }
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
