// The shared state of one viewer session's native RTP video path: the send
// book with its repair credit, the session's target bit rate, the source work
// of the native path, and the one native codec policy the session is bound to.
// Shared by the native pump, the pacer and send path, the congestion
// controller and (weakly) the session feedback hub.
//
// The codec policy comes from the native policy book and the rates a chain may
// use from its ladder; both reach here through small interfaces their owners
// hand to the session's stats when they make them.
//
//   auto stats = std::make_shared<NativeTxStats>(book, rates);
//   if (auto flag = stats->reserve_codec(codec, other); !flag) log(flag.error());
//   stats->set_target_bps(googcc_target);       // also re-funds the repair credit
//   auto bps = effective_target_bps(0, rates.get());
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/media/native_source_work/work.h"
#include "host/policy/native_rtp_feedback/delivery_window.h"
#include "host/policy/native_rtp_feedback/rtx_tap.h"
#include "host/policy/native_rtp_feedback/send_book.h"
#include "platform/runtime/notify.h"

namespace tavric_host::native_googcc_coordinator {
class HandleInner;
}  // namespace tavric_host::native_googcc_coordinator
namespace tavric_host::native_googcc_root {
class Activation;
}  // namespace tavric_host::native_googcc_root

namespace tavric_host::adaptive {

inline constexpr std::uint32_t kMinNativeTargetBps = 400'000;
inline constexpr std::uint32_t kDefaultNativeStartBps = 2'000'000;

// A codec policy bound to a session by a reservation.
class BoundPolicy {
 public:
  virtual ~BoundPolicy() = default;
  virtual bool protection_enabled() const = 0;
  // The policy's protection allocation in bps, none without one.
  virtual std::optional<std::uint32_t> allocation_bps() const = 0;
  // The reservation byte the policy records.
  virtual std::uint8_t reservation_flag() const = 0;
  // Asks the primary chain to republish its native targets after the
  // session's target moved (the policy's rate follows the target cell).
  virtual void refresh_targets() const {}
};

// The session cells a reservation hands to the policy.
struct ReservationCells {
  std::shared_ptr<std::atomic<std::uint32_t>> target_bps;
  std::shared_ptr<native_rtp_feedback::SendBookShared> send_book;
  std::shared_ptr<std::atomic<bool>> shared_flag;
  // The share of the non-protection rate given to source payload, ppm.
  std::shared_ptr<std::atomic<std::uint32_t>> payload_share_ppm;
};

using PolicyResult = std::expected<std::shared_ptr<BoundPolicy>, std::string>;

// The native policy book (the congestion-control root owns it).
class NativePolicyBook {
 public:
  virtual ~NativePolicyBook() = default;
  virtual PolicyResult reserve_av1(const ReservationCells& cells) = 0;
  virtual PolicyResult reserve(std::uint8_t codec, std::uint8_t other, const ReservationCells& cells) = 0;
};

// What the chains' ladders and the live native policies publish.
class NativeRateInputs {
 public:
  virtual ~NativeRateInputs() = default;
  // The start rate of a native session.
  virtual std::uint32_t start_bps() = 0;
  // The smallest start-up rate among live native policies; none when no
  // native policy is live.
  virtual std::optional<std::uint32_t> primary_native_start_bps() = 0;
  // The native ceiling the primary chain's ladder published, if any.
  virtual std::optional<std::uint32_t> native_primary_ceiling_bps() = 0;
  // The bit rate of the chain's current ladder targets, none without targets.
  virtual std::optional<std::uint32_t> ladder_target_bps(std::uint32_t sid) = 0;
  // Asks the primary chain to republish its native targets.
  virtual void refresh_primary_native_targets() = 0;
};

class NativeTxStats {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Without a book every reservation fails; without rate inputs the start
  // rate is `start_bps` (the native start rate the caller read, 2,000,000
  // unless given) and nothing is refreshed.
  explicit NativeTxStats(std::shared_ptr<NativePolicyBook> book = nullptr,
                         std::shared_ptr<NativeRateInputs> rates = nullptr,
                         std::uint32_t start_bps = kDefaultNativeStartBps);
  NativeTxStats(const NativeTxStats&) = delete;
  NativeTxStats& operator=(const NativeTxStats&) = delete;

  // Binds the session to an AV1 policy; "native codec already reserved" when
  // a policy is bound already (the new one is released at once).
  std::expected<void, std::string> reserve_av1();
  // The same for `codec`; answers the policy's reservation byte.
  std::expected<std::uint8_t, std::string> reserve_codec(std::uint8_t codec, std::uint8_t other);

  // Raises `bps` to 400,000, sets the repair credit's reservation (4/19 of
  // the rate with a bound, protected, allocated policy, else 0), stores the
  // rate and asks the primary chain to republish its native targets (through
  // the rate inputs, or without them through the bound policy's book).
  void set_target_bps(std::uint32_t bps) { set_target_bps_at(bps, std::chrono::steady_clock::now()); }
  void set_target_bps_at(std::uint32_t bps, Instant now);
  std::uint32_t target_bps() const noexcept { return target_bps_->load(std::memory_order_acquire); }
  // Set once the congestion controller lowered its target after feedback.
  void note_rate_decrease() noexcept { rate_decrease_.store(true, std::memory_order_release); }
  bool rate_decreased() const noexcept { return rate_decrease_.load(std::memory_order_acquire); }
  // Video units the native path sent, as support reports show them.
  void note_native_video_unit() noexcept { native_video_units_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t native_video_units() const noexcept { return native_video_units_.load(std::memory_order_relaxed); }

  const std::shared_ptr<native_rtp_feedback::SendBookCell>& send_book() const noexcept { return send_book_; }
  // The session's one RTX sequence counter (repairs, copies, padding).
  const std::shared_ptr<native_rtp_feedback::RtxCounter>& rtx_counter() const noexcept { return rtx_counter_; }
  const std::shared_ptr<std::atomic<std::uint32_t>>& target_cell() const noexcept { return target_bps_; }
  const std::shared_ptr<std::atomic<bool>>& shared_flag() const noexcept { return shared_flag_; }
  const std::shared_ptr<std::atomic<std::uint32_t>>& payload_share_cell() const noexcept { return payload_share_ppm_; }
  std::shared_ptr<BoundPolicy> policy() const;

  // Set once; false when already set.
  bool set_source_work(native_source_work::Work work);
  std::optional<native_source_work::Work> source_work() const;

  // The session's native activation, set once by the negotiation that
  // selected the native path; false when already set.
  bool set_activation(std::shared_ptr<native_googcc_root::Activation> activation);
  std::shared_ptr<native_googcc_root::Activation> activation() const;
  // The coordinator's shared state, set once by the native root: the
  // transport writer and the RTCP observer route through it once installed.
  bool install_coordinator(std::shared_ptr<native_googcc_coordinator::HandleInner> handle);
  std::shared_ptr<native_googcc_coordinator::HandleInner> coordinator() const;
  // The send statistics' wake-up: rung when what the session's pump
  // reads between units moved (a probe window was published or withdrawn).
  // One pump a session waits on it; a ring while it is busy is kept for
  // its next wait.
  const std::shared_ptr<platform::runtime::Notify>& send_stats_changed() const noexcept { return stats_changed_; }
  void notify_send_stats() { stats_changed_->notify_one(); }
  // When RTCP was last heard on the session's peer connection.
  const std::shared_ptr<native_rtp_feedback::RtcpHeard>& rtcp_heard() const noexcept { return rtcp_heard_; }

 private:
  std::expected<std::shared_ptr<BoundPolicy>, std::string> bind(PolicyResult reserved);

  const std::shared_ptr<NativePolicyBook> book_;
  const std::shared_ptr<NativeRateInputs> rates_;

  std::shared_ptr<native_rtp_feedback::SendBookCell> send_book_ = std::make_shared<native_rtp_feedback::SendBookCell>();
  std::shared_ptr<native_rtp_feedback::RtxCounter> rtx_counter_ = std::make_shared<native_rtp_feedback::RtxCounter>();
  std::shared_ptr<std::atomic<std::uint32_t>> target_bps_;
  std::shared_ptr<std::atomic<bool>> shared_flag_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint32_t>> payload_share_ppm_ =
      std::make_shared<std::atomic<std::uint32_t>>(1'000'000);
  std::atomic<bool> rate_decrease_{false};
  std::atomic<std::uint64_t> native_video_units_{0};
  mutable std::mutex slots_mutex_;
  std::shared_ptr<BoundPolicy> policy_;
  std::optional<native_source_work::Work> source_work_;
  std::shared_ptr<native_googcc_root::Activation> activation_;
  std::shared_ptr<native_googcc_coordinator::HandleInner> coordinator_;
  std::shared_ptr<native_rtp_feedback::RtcpHeard> rtcp_heard_ = std::make_shared<native_rtp_feedback::RtcpHeard>();
  std::shared_ptr<platform::runtime::Notify> stats_changed_ = std::make_shared<platform::runtime::Notify>();
};

// The rate chain `sid` may use: for the primary stream while a native policy
// is live, the smallest start-up rate, capped by the primary ceiling when one
// is published; otherwise the chain's ladder target, 0 without one (or
// without inputs).
std::uint32_t effective_target_bps(std::uint32_t sid, NativeRateInputs* rates = nullptr);

}  // namespace tavric_host::adaptive
