#include "host/lanes/lane_pump/native_pump/ledger_view.h"

namespace tavric_host::lane_pump::native_pump {
namespace {

namespace np = native_presentation;

np::Anchor anchor_of(const native_present::IdleAnchor& a) {
  return {.src_gen = a.src_gen, .position = a.ordinal, .frame = a.fid};
}

native_present::IdleAnchor idle_of(const np::Anchor& a) {
  return {.src_gen = a.src_gen, .fid = a.frame, .ordinal = a.position};
}

np::LossAnchor::Kind kind_of(native_present::LossAnchor::Kind k) {
  using K = native_present::LossAnchor::Kind;
  switch (k) {
    case K::Completed: return np::LossAnchor::Kind::Completed;
    case K::Presented: return np::LossAnchor::Kind::Presented;
    case K::Unmapped: return np::LossAnchor::Kind::Unmapped;
    case K::Unavailable: return np::LossAnchor::Kind::Unavailable;
  }
  return np::LossAnchor::Kind::Unavailable;
}

}  // namespace

bool LedgerView::available() const { return ledger_ && ledger_->available(); }

std::optional<np::Anchor> LedgerView::recovery_anchor(std::uint64_t src_gen, std::uint32_t fid) const {
  if (!ledger_) return std::nullopt;
  const auto a = ledger_->recovery_anchor(src_gen, fid);
  if (!a) return std::nullopt;
  return anchor_of(*a);
}

bool LedgerView::recovery_presented(const np::Anchor& anchor, np::Instant now) const {
  return ledger_ && ledger_->recovery_presented(idle_of(anchor), now);
}

np::LossAnchor LedgerView::loss_anchor(std::uint32_t rtp_ts, np::Instant now) const {
  if (!ledger_) return {};
  const auto loss = ledger_->loss_anchor(rtp_ts, now);
  np::LossAnchor out{.kind = kind_of(loss.kind)};
  if (out.kind == np::LossAnchor::Kind::Completed) out.anchor = anchor_of(loss.anchor);
  return out;
}

bool LedgerView::presented_exact(std::uint64_t src_gen, std::uint32_t fid) const {
  return ledger_ && ledger_->presented_exact(src_gen, fid);
}

std::optional<std::pair<std::uint64_t, std::uint32_t>> LedgerView::covered_original() const {
  if (!ledger_) return std::nullopt;
  return ledger_->covered_original();
}

}  // namespace tavric_host::lane_pump::native_pump
