// The native send path's statistics as the session's hub hands them on:
// the session's own and the support session's, each bound once and held
// weakly. Each hub owns one; its lock is only ever held alone.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

namespace tavric_host::adaptive {
class NativeTxStats;
}  // namespace tavric_host::adaptive

namespace tavric_host::feedback {

class NativeSendCells {
 public:
  // Set once; false when already set.
  bool bind_native_tx(std::weak_ptr<adaptive::NativeTxStats> stats);
  std::shared_ptr<adaptive::NativeTxStats> native_tx() const;
  bool attach_support_native_tx(std::weak_ptr<adaptive::NativeTxStats> stats);
  std::shared_ptr<adaptive::NativeTxStats> support_native_tx() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::weak_ptr<adaptive::NativeTxStats>> native_tx_;
  std::optional<std::weak_ptr<adaptive::NativeTxStats>> support_native_tx_;
};

}  // namespace tavric_host::feedback
