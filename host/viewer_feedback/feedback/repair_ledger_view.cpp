/*
 * Adapts a weakly held ledger cell to the status interface that a repair handle reads. Each query
 * promotes the pointer, locks the cell, gathers a few values and runs the caller's callback before
 * the lock is released.
 */
#include "host/viewer_feedback/feedback/repair_ledger_view.h"

#include <utility>

namespace tavric_host::feedback {
namespace {

class WeakLedgerView final : public dc_repair::LedgerView {
 public:
  explicit WeakLedgerView(std::weak_ptr<LedgerCell> cell) : cell_(std::move(cell)) {}

  bool with_status(std::uint32_t fid, const std::function<void(const dc_repair::LedgerStatus&)>& under_lock) override {
    // The strong reference is declared before the lock, so it is destroyed after it and the cell
    // outlives its own lock.
    const SharedLedger cell = cell_.lock();
    if (!cell) return false;
    auto locked = cell->lock();
    const auto& feedback = locked.ledger.feedback();
    under_lock(dc_repair::LedgerStatus{.acked_fid = feedback.acked_fid,
                                       .acked_companion_fid = feedback.acked_companion_fid,
                                       .repair_revision = locked.ledger.repair_revision(),
                                       .handed = locked.ledger.repair_contains(fid)});
    return true;
  }

 private:
  std::weak_ptr<LedgerCell> cell_;
};

}  // namespace

std::shared_ptr<dc_repair::LedgerView> repair_ledger_view(const SharedLedger& ledger) {
  return std::make_shared<WeakLedgerView>(ledger);
}

}  // namespace tavric_host::feedback
