// The repair byte books of one data-channel lane: the bytes reserved for
// admitted requests (in all and per frame), the debt of repair bytes written
// for frames the viewer has not acknowledged, and the lane's ordinary
// backlog with its capacity. A request is weighed against them: at most 8
// queued, 128 units in debt or reserved, 262,144 bytes of repair beside the
// delivered key's own allowance, and the ordinary backlog's capacity.
//
//   if (const auto limit = budget.limit(ticket, cost, queued, delivered_key)) refuse(*limit);
//   budget.reserve(ticket.fid, cost);            // admitted
//   budget.charge(ticket.fid, written, now);     // the writer sent some of it
//   budget.settle(ticket.fid, left);             // the request ended
//
// Held by the lane's `LaneHandle`. It has no lock: every call is made under
// the handle's state mutex, which also guards the requests queue and the
// delivered key the books are weighed with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>

#include "host/viewer_feedback/dc_repair/repair_request.h"
#include "host/viewer_feedback/dc_repair/repair_values.h"
#include "platform/runtime/clock.h"

namespace tavric_host::dc_repair {

struct HandedKey;

// What `sync` reports: the repair bytes written for frames the viewer has
// not acknowledged (the delivered key's left out) and when the oldest of
// them was first dispatched.
struct RepairDebt {
  std::uint64_t bytes = 0;
  std::optional<platform::runtime::Instant> oldest;
  bool operator==(const RepairDebt&) const = default;
};

// The repair books, for diagnostics and tests.
struct RepairBooks {
  std::size_t queued = 0;
  std::uint64_t reserved_count = 0;
  std::uint64_t reserved_bytes = 0;
  std::uint64_t debt_bytes = 0;
  std::size_t debt_entries = 0;
  bool operator==(const RepairBooks&) const = default;
};

class RepairBudget {
 public:
  // The first limit `cost` more bytes for `ticket` would pass, with
  // `queued` requests waiting and `delivered` the key in delivery (weighed
  // against its own allowance only); none when it fits. A zero cost checks
  // the bytes alone.
  std::optional<BudgetLimit> limit(const Ticket& ticket, std::uint64_t cost, std::size_t queued,
                                   const std::optional<HandedKey>& delivered) const;
  // The books as a decision line reports them, with the limit reached.
  BudgetSnapshot snapshot(const Ticket& ticket, std::uint64_t cost, std::size_t queued,
                          const std::optional<HandedKey>& delivered) const;
  // An admitted request reserves its cost.
  void reserve(std::uint32_t fid, std::uint64_t cost);
  // Gives back `bytes` of frame `fid`'s reservation.
  void release(std::uint32_t fid, std::uint64_t bytes);
  // A request ended: what it still reserved is given back, and it no longer counts.
  void settle(std::uint32_t fid, std::uint64_t cost);
  // `bytes` of frame `fid` were written: they move from reserved to debt,
  // the frame's first debt stamped by `now` (read only then).
  void charge(std::uint32_t fid, std::uint64_t bytes, const std::function<platform::runtime::Instant()>& now);
  // Frames through `acked` are acknowledged: their debt is paid.
  void drop_acknowledged(std::uint32_t acked);
  void forget_debt();
  // The lane's ordinary backlog and its capacity, from the pump's loop; the
  // debt outside the delivered key's and when its oldest was first written.
  RepairDebt observe_backlog(std::uint64_t ordinary_bytes, std::uint64_t backlog_cap,
                             const std::optional<HandedKey>& delivered);
  RepairBooks books(std::size_t queued) const;

 private:
  struct Debt {
    std::uint32_t fid = 0;
    platform::runtime::Instant first;
    std::uint64_t bytes = 0;
  };

  std::deque<Debt> debt_;
  std::map<std::uint32_t, std::uint64_t> reserved_by_fid_;
  std::uint64_t reserved_count_ = 0;
  std::uint64_t reserved_bytes_ = 0;
  std::uint64_t ordinary_bytes_ = 0;
  std::uint64_t backlog_cap_ = kDefaultBacklogCap;
};

}  // namespace tavric_host::dc_repair
