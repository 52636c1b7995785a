// Non-base (chroma) writes on the capacity lane.
#include "host/feedback/session_feedback.h"

namespace tavric_host::feedback {

void SessionFeedback::note_wt_nonbase_write(std::uint32_t sid, std::uint32_t epoch) {
  if (sid != 0) return;
  bool drop_plan = false;
  {
    std::lock_guard lock(inner_mutex_);
    const auto it = inner_.epochs.find(0);
    if (it == inner_.epochs.end() || it->second != epoch) return;
    {
      std::lock_guard probe(wt_probe_mutex_);
      if (wt_probe_.state() == wt_probe_diag::ProbeReceipts::State::Capacity) {
        wt_probe_.finish_capacity();
        drop_plan = true;
      }
    }
    {
      std::lock_guard book(capacity_book_mutex_);
      if (capacity_book_) {
        capacity_book_.reset();
        drop_plan = true;
      }
    }
  }
  // The plan's own lock is taken with no hub lock held.
  if (drop_plan) set_wt_capacity_plan(std::nullopt);
}

}  // namespace tavric_host::feedback
