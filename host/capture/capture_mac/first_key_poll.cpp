/*
 * Runs a delayed check on the sink's queue that repeats while the lease in use has both its active
 * and key_owed flags set. Each queued task holds the sink weakly and the lease strongly. The
 * lease's poll_pending flag links scheduling to running: the scheduler sets it and the task clears
 * it.
 */
#include "host/capture/capture_mac/first_key_poll.h"

#include <cstdint>

#include "host/capture/capture_mac/chain.h"
#include "host/capture/capture_mac/encoder_lifecycle.h"
#include "host/capture/capture_mac/install.h"
#include "host/capture/capture_mac/zero_copy_sink.h"
#include "host/encode/encode_vt_mac/loss_book.h"

namespace tavric_host::capture_mac::zc_sink {
namespace {

using encoder_lifecycle::EncoderOutputLease;

bool owes_key(const EncoderOutputLease& lease) {
  return lease.active.load(std::memory_order_acquire) && lease.key_owed.load(std::memory_order_acquire);
}

void first_key_poll(const std::weak_ptr<ZcSink>& weak, const std::shared_ptr<EncoderOutputLease>& lease) {
  // Cleared ahead of the early return: a flag left set would make later scheduling calls for this
  // lease return without queuing anything.
  lease->poll_pending.store(false, std::memory_order_release);
  const auto sink = weak.lock();
  if (!sink || !sink->is_active_source() || !owes_key(*lease)) return;  // polling stops until the next submission
  std::uint64_t marker = lease->forced_plus_one.load(std::memory_order_acquire);
  // The marker holds fid + 1, so 13 asks the loss book about fid 12. The exchange below does
  // nothing if the marker has changed since this load.
  if (marker != 0 && marker != EncoderOutputLease::FORCE_NEXT && lease->losses &&
      lease->losses->lost(lease->session.load(std::memory_order_acquire), static_cast<std::uint32_t>(marker - 1))) {
    // The forced key never came out: the next submission may force again.
    lease->forced_plus_one.compare_exchange_strong(marker, EncoderOutputLease::FORCE_NEXT, std::memory_order_acq_rel);
  }
  auto guard = sink->capture_submit_guard();
  sink->retry_held_frame();
  sink->flush_decim_stash();
  // Looks the lease up again, so polling follows the sink when it changes between the scaled and
  // full-resolution paths.
  schedule_first_key_poll(*sink);
}

}  // namespace

std::shared_ptr<EncoderOutputLease> lease_in_use(ZcSink& sink) {
  const auto [w, h] = sink.cap_dims;
  // A zero capture dimension skips the scaling test and selects the full-resolution lease.
  if (w != 0 && h != 0 && sink.chain->h264_target_dims(w, h, sink.built_gen) != sink.cap_dims) {
    const auto scaled = sink.base_encoder.scaled_base.lock_or_panic("scaled_base");
    return *scaled ? (*scaled)->output : nullptr;
  }
  return *sink.base_encoder.fullres_output.lock_or_panic("fullres_output");
}

void schedule_first_key_poll(ZcSink& sink) {
  auto lease = lease_in_use(sink);
  if (!lease || !owes_key(*lease)) return;
  if (lease->poll_pending.exchange(true, std::memory_order_acq_rel)) return;  // one pending poll per lease
  sink.queue->after(FIRST_KEY_POLL_PERIOD, [weak = sink.me, lease = std::move(lease)] { first_key_poll(weak, lease); });
}

}  // namespace tavric_host::capture_mac::zc_sink
