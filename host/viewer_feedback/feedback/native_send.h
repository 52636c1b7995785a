// The native send path's statistics as the session's hub hands them on:
// the session's own and the support session's, each bound once and held
// weakly, and what support reports read of the primary video lane. Each hub
// owns one; its lock is only ever held alone, and the binding hook runs
// after it is released.
//
//   hub->native_send().set_native_binding_hook([] { /* the native path is live */ });
//   if (hub->native_send().bind_native_source_work(stats)) { ... }   // once, after the activation
//   SupportVideoCounters c = support_video_counters(*hub);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tavric_host::adaptive {
class NativeTxStats;
}  // namespace tavric_host::adaptive

namespace tavric_host::feedback {

class SessionFeedback;

class NativeSendCells {
 public:
  // Set once; false when already set.
  bool bind_native_tx(std::weak_ptr<adaptive::NativeTxStats> stats);
  std::shared_ptr<adaptive::NativeTxStats> native_tx() const;
  bool attach_support_native_tx(std::weak_ptr<adaptive::NativeTxStats> stats);
  std::shared_ptr<adaptive::NativeTxStats> support_native_tx() const;

  // Called once, when the session's native statistics are first bound; the
  // first hook installed stays.
  bool set_native_binding_hook(std::function<void()> hook);
  // False until the statistics carry a native activation; then gives them
  // their source-work cell (unless they have one), binds them and calls the
  // hook: true once, false for every later call.
  bool bind_native_source_work(const std::shared_ptr<adaptive::NativeTxStats>& stats);

 private:
  mutable std::mutex mutex_;
  std::optional<std::weak_ptr<adaptive::NativeTxStats>> native_tx_;
  std::optional<std::weak_ptr<adaptive::NativeTxStats>> support_native_tx_;
  std::shared_ptr<const std::function<void()>> binding_hook_;
};

// The primary video lane's progress as support reports show it: the native
// path's video counter while the support statistics live, otherwise stream
// 0's handed-unit counts at its current epoch; absent what neither has.
struct SupportVideoCounters {
  std::optional<std::uint64_t> unflagged_handed_units;
  std::optional<std::uint64_t> handed_units;
  std::optional<std::uint32_t> lane_epoch;
  std::optional<std::uint64_t> native_counter;
  bool operator==(const SupportVideoCounters&) const = default;
};
SupportVideoCounters support_video_counters(SessionFeedback& hub);

}  // namespace tavric_host::feedback
