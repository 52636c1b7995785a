// What the release owner needs of one native session's shared state beyond
// the transmit statistics themselves: the padding slot its templates come
// from, the RTX sequence counter every padding packet of the session takes
// a number from, the start-up probe latch and the padding-rate channel. The
// native root makes one per session beside the transmit statistics and
// hands it down; the release owner, its padding provider and the probe
// owner hold it weakly, so a session that ends retires them.
//
//   auto stats = std::make_shared<SessionStatistics>(tx, slot);
//   std::uint16_t seq = stats->rtx_sequence().next();   // first: pid * 40,503 + 1 (mod 2^16)
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "host/platform/native_padding_policy/slot.h"
#include "host/policy/adaptive/native_tx.h"
#include "platform/runtime/watch.h"

namespace tavric_host::native_googcc_release {

// The session's RTX counter as the padding path draws from it: seeded by its
// first user from the process id, so two processes sharing an RTX SSRC
// space are unlikely to start together. With the session's statistics it
// is their counter, shared with the pump's repairs; without, one of its own.
class RtxSequence {
 public:
  explicit RtxSequence(std::uint32_t process_id, std::shared_ptr<native_rtp_feedback::RtxCounter> counter = nullptr)
      : process_id_(process_id),
        counter_(counter ? std::move(counter) : std::make_shared<native_rtp_feedback::RtxCounter>()) {}
  // The next sequence number, wrapping after 65,535.
  std::uint16_t next();

 private:
  std::uint32_t process_id_;
  std::shared_ptr<native_rtp_feedback::RtxCounter> counter_;
};

// The counts the start-up probe latch's log line reports.
struct LatchCounts {
  std::uint64_t keys_delivered = 0;
  std::uint64_t pumps = 0;
};

class SessionStatistics {
 public:
  // Without a process id, this process's.
  SessionStatistics(std::shared_ptr<adaptive::NativeTxStats> tx,
                    std::shared_ptr<native_padding_policy::Slot> padding_slot);
  SessionStatistics(std::shared_ptr<adaptive::NativeTxStats> tx,
                    std::shared_ptr<native_padding_policy::Slot> padding_slot, std::uint32_t process_id);
  SessionStatistics(const SessionStatistics&) = delete;
  SessionStatistics& operator=(const SessionStatistics&) = delete;

  const std::shared_ptr<adaptive::NativeTxStats>& tx() const noexcept { return tx_; }
  native_padding_policy::Slot& padding_slot() const noexcept { return *padding_slot_; }
  RtxSequence& rtx_sequence() noexcept { return rtx_sequence_; }

  // The start-up probe latch; setting it again changes nothing.
  void settle_startup_latch() noexcept { startup_latch_.store(true, std::memory_order_seq_cst); }
  bool startup_latch_settled() const noexcept { return startup_latch_.load(std::memory_order_seq_cst); }
  // Where the latch line's counts come from (the pumps' owner sets it); zeros without one.
  void set_latch_counts(std::function<LatchCounts()> counts);
  LatchCounts latch_counts() const;

  // The pacer's padding rate (bits/s); a subscription sees later changes only.
  platform::runtime::watch::Receiver<std::uint32_t> subscribe_padding_rate() const { return padding_rate_.subscribe(); }
  void publish_padding_rate(std::uint32_t bps) { padding_rate_.send_replace(bps); }

 private:
  std::shared_ptr<adaptive::NativeTxStats> tx_;
  std::shared_ptr<native_padding_policy::Slot> padding_slot_;
  RtxSequence rtx_sequence_;
  std::atomic<bool> startup_latch_{false};
  mutable std::mutex mutex_;
  std::function<LatchCounts()> latch_counts_;
  platform::runtime::watch::Sender<std::uint32_t> padding_rate_;
};

}  // namespace tavric_host::native_googcc_release
