#include "host/policy/recovery_publication/ledger_receipt.h"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "host/media/native_source_work/refusal.h"
#include "host/policy/recovery_publication/owner.h"

namespace tavric_host::recovery_publication {

namespace {

using LedgerBranch = native_source_work::NativeOutputRefusalBranch;
using Kind = NativeOutputRefusalBranch::Kind;

Kind kind_of(LedgerBranch b) {
  switch (b) {
    case LedgerBranch::MissingFrame: return Kind::MissingFrame;
    case LedgerBranch::MissingPricing: return Kind::MissingPricing;
    case LedgerBranch::FeedbackRetired: return Kind::FeedbackRetired;
    case LedgerBranch::UnpriceablePayload: return Kind::UnpriceablePayload;
    case LedgerBranch::WorkClosed: return Kind::WorkClosed;
    case LedgerBranch::EmptyOutput: return Kind::EmptyOutput;
    case LedgerBranch::AccountingUnderflow: return Kind::AccountingUnderflow;
    case LedgerBranch::AccountingOverflow: return Kind::AccountingOverflow;
    case LedgerBranch::GrantExpired: return Kind::GrantExpired;
    case LedgerBranch::ScopeRetired: return Kind::ScopeRetired;
    case LedgerBranch::MissingAllocation: return Kind::MissingAllocation;
    case LedgerBranch::AllocationScopeMismatch: return Kind::AllocationScopeMismatch;
    case LedgerBranch::MissingService: return Kind::MissingService;
    case LedgerBranch::ZeroRate: return Kind::ZeroRate;
    case LedgerBranch::MaximumOverflow: return Kind::MaximumOverflow;
    case LedgerBranch::CommittedExceedsMaximum: return Kind::CommittedExceedsMaximum;
    case LedgerBranch::WorkExceedsMaximum: return Kind::WorkExceedsMaximum;
    case LedgerBranch::CommitRefused: return Kind::CommitRefused;
  }
  return Kind::MissingFrame;
}

}  // namespace

LedgerReceipt::LedgerReceipt(NativeReceipt receipt, std::optional<NativeOutputIdentity> output)
    : receipt_(std::move(receipt)), output_(output) {
  // The record every clone shares lives as long as this link holds one, so
  // its address names the receipt for as long as anyone can compare it.
  identity_ = receipt_.with(
      [](NativeReceiptState& s) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&s)); });
}

bool LedgerReceipt::owner_live() const { return receipt_.owner().has_value(); }

std::optional<native_source_work::ReceiptState> LedgerReceipt::snapshot() const {
  const NativeReceiptState s = receipt_.snapshot();
  native_source_work::ReceiptState out;
  out.serial = s.serial;
  out.source = s.source;
  out.claim_deadline = s.claim_deadline;
  out.retired = s.output == NativeOutput::Retired;
  out.accepted_figures[0] = s.accepted_us;
  out.accepted_figures[1] = s.claim_deadline_us;
  return out;
}

std::array<std::uint64_t, 3> LedgerReceipt::identity_figures() const {
  const NativeReceiptState s = receipt_.snapshot();
  return {s.serial, s.source, s.accepted_us};
}

void LedgerReceipt::bind_timeline(std::optional<std::uint64_t> allocator) const {
  if (allocator && *allocator != 0) receipt_.bind_timeline(*allocator);
}

void LedgerReceipt::output_refused(const native_source_work::NativeOutputRefusal& refusal,
                                   const native_source_work::NativeReceipt& expected) const {
  std::optional<std::pair<NativeReceipt, NativeOutputIdentity>> from;
  if (const auto* link = dynamic_cast<const LedgerReceipt*>(expected.get()); link != nullptr && link->output_) {
    from.emplace(link->receipt_, *link->output_);
  }
  receipt_.output_refused(refusal_record(refusal), from);
}

native_source_work::NativeReceipt ledger_link(const NativeReceipt& receipt,
                                              std::optional<NativeOutputIdentity> output) {
  if (!receipt.valid()) return nullptr;
  return std::make_shared<const LedgerReceipt>(receipt, output);
}

NativeOutputRefusal refusal_record(const native_source_work::NativeOutputRefusal& r) {
  NativeOutputRefusal out;
  out.at = r.at;
  out.branch.kind = kind_of(r.branch);
  if (r.branch == LedgerBranch::CommittedExceedsMaximum) out.branch.maximum = r.maximum.value_or(0);
  out.payload_bytes = r.payload_bytes;
  if (r.packetization) {
    out.packetization = fmt::format("Packetization {{ max_packet_bytes: {}, codec_kind: {} }}",
                                    r.packetization->max_packet_bytes, r.packetization->codec_kind);
  }
  out.packetized_ip_bound = r.packetized_ip_bound;
  out.actual_ip_cost = r.actual_ip_cost;
  out.reserved_bytes = r.reserved_bytes.value_or(0);
  out.work_bytes = r.work_bytes;
  out.proposed_work_bytes = r.proposed_work_bytes;
  out.maximum = r.maximum;
  out.committed_bytes_at_observation = r.committed_bytes_at_observation;
  out.original_maximum = r.original_maximum;
  out.original_rate_bps = r.original_rate_bps;
  out.send_until = r.send_until;
  out.original_allocator = r.original_allocator;
  out.current_allocator = r.current_allocator;
  out.current_video_ip_bps = r.current_video_ip_bps;
  out.service_at = r.service_at;
  out.service_encoder_bps = r.service_encoder_bps;
  out.service_pacer_bps = r.service_pacer_bps;
  return out;
}

}  // namespace tavric_host::recovery_publication
