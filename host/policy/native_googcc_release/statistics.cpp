/*
 * Seeds the RTX sequence numbers from the process id and hands out the latch counts through a
 * replaceable callback guarded by a mutex.
 */
#include "host/policy/native_googcc_release/statistics.h"

#include <unistd.h>

namespace tavric_host::native_googcc_release {

std::uint16_t RtxSequence::next() {
  // The counter receives the seed on each call. Process id 2 gives 81,006 mod 65,536 = 15,470.
  return counter_->next(static_cast<std::uint16_t>((std::uint64_t{process_id_} * 0x9E37U) % 65'536U));
}

SessionStatistics::SessionStatistics(std::shared_ptr<adaptive::NativeTxStats> tx,
                                     std::shared_ptr<native_padding_policy::Slot> padding_slot)
    : SessionStatistics(std::move(tx), std::move(padding_slot), static_cast<std::uint32_t>(::getpid())) {}

// The sequence reads the member tx_, since the parameter has been moved from by then; this needs
// tx_ to stay declared before rtx_sequence_.
SessionStatistics::SessionStatistics(std::shared_ptr<adaptive::NativeTxStats> tx,
                                     std::shared_ptr<native_padding_policy::Slot> padding_slot,
                                     std::uint32_t process_id)
    : tx_(std::move(tx)),
      padding_slot_(std::move(padding_slot)),
      rtx_sequence_(process_id, tx_ ? tx_->rtx_counter() : nullptr),
      padding_rate_(platform::runtime::watch::channel<std::uint32_t>(0).first) {}

void SessionStatistics::set_latch_counts(std::function<LatchCounts()> counts) {
  std::lock_guard lock(mutex_);
  latch_counts_ = std::move(counts);
}

LatchCounts SessionStatistics::latch_counts() const {
  std::function<LatchCounts()> counts;
  {
    // Only the copy is made under the lock, so the callback may take locks of its own or replace
    // itself without deadlock.
    std::lock_guard lock(mutex_);
    counts = latch_counts_;
  }
  return counts ? counts() : LatchCounts{};
}

}  // namespace tavric_host::native_googcc_release
