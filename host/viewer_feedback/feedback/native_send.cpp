#include "host/viewer_feedback/feedback/native_send.h"

#include <utility>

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

}  // namespace tavric_host::feedback
