// The watch over the one native key recovery in flight on a native RTP
// session. The pump runs inside `Watch::run`; the recovery attempt installs
// the recovery it follows as the watch's lease; the presentation side feeds
// the lease written key frames, the viewer's facts and presentation evidence.
// `reconcile` turns those into a verdict (Presented, Superseded, Retired,
// Expired) and marks the receipt presented when it is Presented. The watch
// also guards the pump: when the recovery's owner disappears, an attempt
// could not take the watch over, or an observation outlives the claim's
// deadline, `run` stops the pump and ends with an error.
//
//   Watch watch;
//   watch.install(receipt, authority);                  // by the attempt
//   auto result = co_await watch.run(pump_body());
//
// Lock order: the ledger, then the protocol, then the lease lock; the lease
// lock and the owner lock are never held together, and nothing calls the
// owner or the presentation protocol under the lease lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/policy/recovery_publication/native_receipt.h"
#include "host/policy/recovery_publication/owner.h"
#include "host/viewer_feedback/native_present/recovery_watch.h"
#include "platform/runtime/poison_mutex.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"

namespace tavric_host::native_recovery {

using native_present::IdleAnchor;
using native_present::Instant;
using native_present::RecoveryMapping;
using native_present::WatchOutcome;
using recovery_publication::NativeReceipt;
using Authority = std::shared_ptr<const std::function<bool()>>;
// The recovery being watched and its claim deadline.
using Current = std::optional<std::pair<std::uint64_t, Instant>>;
using PumpResult = std::expected<void, std::string>;

inline constexpr std::size_t kMaxMappings = 8;

struct Lease {
  std::optional<IdleAnchor> anchor;
  std::vector<RecoveryMapping> mappings;  // at most kMaxMappings
  Instant claim_deadline{};
  std::optional<Instant> evidence;
  std::optional<RecoveryMapping> fresh_progress;
  NativeReceipt receipt;
  Authority authority;
  std::uint64_t key = 0;
  std::weak_ptr<native_present::PresentationProtocol> presentation;
  WatchOutcome outcome = WatchOutcome::Open;
};

class WatchState final : public native_present::RecoveryWatch {
 public:
  WatchState();

  WatchOutcome reconcile(std::uint64_t key, Instant now, bool allow_expiry) override;
  std::optional<RecoveryMapping> mapping(std::uint64_t key) override;
  void finish(std::uint64_t key) override;
  void record_fact(std::uint64_t key, std::uint32_t rtp_ts, Instant at) override;
  bool record_evidence(std::uint64_t key, const IdleAnchor& anchor, Instant at) override;
  bool record_fresh_progress(std::uint64_t key, const RecoveryMapping& progress) override;
  bool contains_timestamp(std::uint64_t key, std::uint32_t rtp_ts) override;
  bool observe_write(std::uint64_t key, const RecoveryMapping& mapping,
                     std::weak_ptr<native_present::PresentationProtocol> presentation) override;
  std::optional<platform::runtime::watch::Receiver<recovery_publication::NativeOutput>> subscribe(
      std::uint64_t key) override;
  void tick(Instant now) override;
  std::optional<Instant> wake_at() override;

  WatchOutcome outcome(std::uint64_t key);
  bool owns(std::uint64_t key, const NativeReceipt& receipt);

 private:
  friend class Watch;
  using LeaseGuard = platform::runtime::PoisonMutex<std::optional<Lease>>::Guard;
  LeaseGuard lease();
  std::optional<recovery_publication::Owner> owner_now();
  void clear_current(std::uint64_t key);
  void touch_current();

  platform::runtime::watch::Sender<Current> current_;
  platform::runtime::PoisonMutex<std::optional<Lease>> lease_;
  platform::runtime::PoisonMutex<std::optional<recovery_publication::WeakOwner>> owner_;
  std::atomic<bool> replaced_{false};
};

// A shared handle; clones share one state.
class Watch {
 public:
  Watch();
  explicit Watch(std::shared_ptr<WatchState> state) : state_(std::move(state)) {}

  // Installs `receipt` as the lease (replacing the old one) after handing the
  // owner link over; false, with `replaced` set, when the receipt's owner is
  // gone or another owner with a pending deadline holds the watch.
  bool install(const NativeReceipt& receipt, Authority authority, Instant now);

  // Runs the pump under the watch: the pump's result when it ends, or the
  // watch's error after stopping (dropping) it. The pump runs inside the
  // returned task, so dropping that task drops the pump at once.
  platform::runtime::Task<PumpResult> run(platform::runtime::Task<PumpResult> pump);

  WatchState& operator*() const noexcept { return *state_; }
  WatchState* operator->() const noexcept { return state_.get(); }
  std::weak_ptr<WatchState> downgrade() const { return state_; }
  static std::optional<Watch> upgrade(const std::weak_ptr<WatchState>& weak);
  const std::shared_ptr<WatchState>& shared() const noexcept { return state_; }
  bool replaced() const noexcept { return state_->replaced_.load(std::memory_order_acquire); }
  platform::runtime::watch::Receiver<Current> subscribe_current() const { return state_->current_.subscribe(); }

 private:
  // The watch's turns beside the pump; ends with the error that stops it.
  static platform::runtime::Task<std::string> turns(std::shared_ptr<WatchState> state);
  // The error that ends the pump when the owner was replaced, or is gone
  // under a watched recovery; else `owner` is the live owner, if any.
  static std::optional<std::string> vouch(WatchState& w, const Current& v,
                                          std::optional<recovery_publication::Owner>& owner);

  std::shared_ptr<WatchState> state_;
};

}  // namespace tavric_host::native_recovery
