#include "host/viewer_feedback/feedback/native_send.h"

#include <utility>

#include "host/media/native_source_work/ledger.h"
#include "host/policy/adaptive/native_tx.h"
#include "host/viewer_feedback/feedback/session_feedback.h"

namespace tavric_host::feedback {

bool NativeSendCells::bind_native_tx(std::weak_ptr<adaptive::NativeTxStats> stats) {
  std::lock_guard lock(mutex_);
  if (native_tx_) return false;
  native_tx_ = std::move(stats);
  return true;
}

std::shared_ptr<adaptive::NativeTxStats> NativeSendCells::native_tx() const {
  std::lock_guard lock(mutex_);
  return native_tx_ ? native_tx_->lock() : nullptr;
}

bool NativeSendCells::attach_support_native_tx(std::weak_ptr<adaptive::NativeTxStats> stats) {
  std::lock_guard lock(mutex_);
  if (support_native_tx_) return false;
  support_native_tx_ = std::move(stats);
  return true;
}

std::shared_ptr<adaptive::NativeTxStats> NativeSendCells::support_native_tx() const {
  std::lock_guard lock(mutex_);
  return support_native_tx_ ? support_native_tx_->lock() : nullptr;
}

bool NativeSendCells::set_native_binding_hook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  if (binding_hook_) return false;
  binding_hook_ = std::make_shared<const std::function<void()>>(std::move(hook));
  return true;
}

bool NativeSendCells::bind_native_source_work(const std::shared_ptr<adaptive::NativeTxStats>& stats) {
  if (!stats || !stats->activation()) return false;
  if (!stats->source_work()) stats->set_source_work(native_source_work::Work{});  // a racing filler wins
  if (!bind_native_tx(stats)) return false;
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard lock(mutex_);
    hook = binding_hook_;
  }
  // Outside the lock: the hook may read the cells back.
  if (hook && *hook) (*hook)();
  return true;
}

SupportVideoCounters support_video_counters(SessionFeedback& hub) {
  SupportVideoCounters out;
  if (const auto stats = hub.native_send().support_native_tx()) {
    out.native_counter = stats->native_video_units();
    return out;
  }
  const auto epochs = hub.epochs();
  const auto it = epochs.find(0);
  if (it == epochs.end()) return out;
  const SharedLedger ledger = hub.ledger_for(0, it->second);
  if (!ledger) return out;
  auto locked = ledger->lock();
  out.unflagged_handed_units = locked.ledger.handed_record_counts().unflagged;
  out.handed_units = locked.ledger.handed_units();
  out.lane_epoch = it->second;
  return out;
}

}  // namespace tavric_host::feedback
