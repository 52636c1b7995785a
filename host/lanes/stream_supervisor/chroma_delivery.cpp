#include "host/lanes/stream_supervisor/chroma_delivery.h"

namespace tavric_host::stream_supervisor {

void BookNonbaseWrites::note_wt_nonbase_write(std::uint32_t sid, std::uint32_t epoch) {
  // Only the primary stream's current lane shares the capacity plan with chroma.
  if (sid != 0) return;
  const auto epochs = book_->epochs();
  const auto it = epochs.find(0);
  if (it == epochs.end() || it->second != epoch) return;
  writes_.fetch_add(1, std::memory_order_relaxed);
  book_->probe_topology().note_wt_nonbase_write(sid, epoch);
}

std::optional<MixedTracking> mixed_tracking_for(const std::shared_ptr<feedback::SessionFeedback>& capacity_feedback,
                                                const ChromaObservation& flags) {
  if (!capacity_feedback || !flags.observed()) return std::nullopt;
  // The single-stream switch is consulted only when the mixed chroma one is off.
  if (feedback::mixed_frame_tracking_enabled() ||
      (flags.single_mixed && feedback::wt_single_mixed_tracking_enabled())) {
    return MixedTracking{capacity_feedback, flags.frame_probe};
  }
  return std::nullopt;
}

}  // namespace tavric_host::stream_supervisor
