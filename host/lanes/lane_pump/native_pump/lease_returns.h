// The leases the native pump's repair history gave up, on their way back to
// the congestion controller: cleared (a start-up check or a withheld unit
// cleared the history) or evicted (a plain insert, or the room made for a
// unit, pushed their original out). Cleared leases wait here for the pump's
// next unit or its end; evicted ones go back as soon as they are taken.
// Each goes back side by side with others, newest first, at most 8 at a
// time (each is a message in the coordinator's inbox of 64, and a full inbox
// stops the sender when feedback comes), and all are awaited: one after
// another each would wait for the controller's turn in full.
//
//   returns.cleared(history.take_leases());                // from a clear
//   if (auto r = co_await returns.retire_cleared(); !r) co_return r;
//   if (auto r = co_await LeaseReturns::retire_evicted(history.take_evicted_leases()); !r) co_return r;
#pragma once

#include <expected>
#include <memory>
#include <vector>

#include "host/lanes/lane_pump/native_pump/native_rtp_writer.h"
#include "host/lanes/lane_pump/native_repair/native_repair_history.h"
#include "platform/runtime/task.h"

namespace tavric_host::lane_pump::native_pump {

class LeaseReturns {
 public:
  using Leases = std::vector<std::unique_ptr<native_repair_history::OwnedLease>>;

  // Leases a clear took out of the history, kept until the next retirement.
  void cleared(Leases leases);
  // The cleared leases, retired as cleared; the first failure ends it.
  platform::runtime::Task<std::expected<void, PumpError>> retire_cleared();
  // Leases the history evicted, retired as evicted.
  static platform::runtime::Task<std::expected<void, PumpError>> retire_evicted(Leases leases);

 private:
  static platform::runtime::Task<std::expected<void, PumpError>> retire(Leases& leases, bool clearing);

  Leases cleared_;
};

}  // namespace tavric_host::lane_pump::native_pump
