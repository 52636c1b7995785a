// What ends a capacity probe on its lane: a non-base (chroma) write, and
// the lane's probe state cleared.
#include <chrono>
#include <mutex>

#include "host/viewer_feedback/feedback/session_feedback.h"

namespace tavric_host::feedback {

void ProbeTopology::note_wt_nonbase_write(std::uint32_t sid, std::uint32_t epoch) {
  if (sid != 0) return;
  bool drop_plan = false;
  {
    std::lock_guard lock(hub_.inner_mutex_);
    const auto it = hub_.inner_.epochs.find(0);
    if (it == hub_.inner_.epochs.end() || it->second != epoch) return;
    {
      std::lock_guard probe(hub_.wt_probe_mutex_);
      if (hub_.wt_probe_.state() == wt_probe_diag::ProbeReceipts::State::Capacity) {
        hub_.wt_probe_.finish_capacity();
        drop_plan = true;
      }
    }
    {
      std::lock_guard book(hub_.capacity_book_mutex_);
      if (hub_.capacity_book_) {
        hub_.capacity_book_.reset();
        drop_plan = true;
      }
    }
  }
  // The plan's own lock is taken with no hub lock held.
  if (drop_plan) hub_.plans_.set_plan(std::nullopt);
}

void ProbeTopology::clear_wt_probe_lane(std::uint32_t sid, std::uint32_t epoch) {
  std::lock_guard topology(hub_.topology_lock_);
  {
    std::lock_guard lock(hub_.inner_mutex_);
    const auto it = hub_.inner_.epochs.find(sid);
    if (it == hub_.inner_.epochs.end() || it->second != epoch) return;
    hub_.capabilities_.set_wt_capacity_base_only(false);
    {
      std::lock_guard probe(hub_.wt_probe_mutex_);
      if (hub_.wt_probe_.state() == wt_probe_diag::ProbeReceipts::State::Capacity) hub_.wt_probe_.finish_capacity();
      hub_.wt_probe_.units().clear();
    }
    {
      std::lock_guard book(hub_.capacity_book_mutex_);
      hub_.capacity_book_.reset();
    }
  }
  hub_.budget_.set_missing_units(std::nullopt);
  // The reserved bytes stay counted against the minute's allowance; as on a
  // lane change, dated by the steady clock (a lane may clear outside a
  // runtime).
  hub_.budget_.release_wt_reservation(std::chrono::steady_clock::now());
  hub_.plans_.set_plan(std::nullopt);
}

}  // namespace tavric_host::feedback
