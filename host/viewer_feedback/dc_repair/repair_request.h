// A viewer's request to send chunks of a retained unit again, what it may
// cost, and the guard that settles it while a lane's writer sends its chunks.
//
// A request names one retained unit by its ticket and lists 1 to 16 chunk
// indexes, strictly increasing and below the unit's chunk count. Admitting
// it reserves the wire bytes of those chunks against the lane's repair
// budget; the writer's dispatch moves them from reserved to debt as each
// chunk is written, and the guard hands the requester its receipt once:
//
//   auto guard = handle->begin_dispatch();          // the oldest queued request
//   for (std::uint16_t i : guard->indexes()) {
//     auto chunk = handle->dispatch_chunk(guard->ticket(), i, now);
//     guard->set_pending(chunk->bytes.size());
//     ... write it ...
//     guard->written(n);
//   }
//   guard->finish(std::nullopt);                     // dropping it finishes Cancelled
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "host/viewer_feedback/dc_repair/repair_values.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/oneshot.h"

namespace tavric_host::dc_repair {

class LaneHandle;

inline constexpr std::size_t kMaxRequestIndexes = 16;
inline constexpr std::size_t kMaxQueuedRequests = 8;
inline constexpr std::uint64_t kRepairCap = 262'144;
inline constexpr std::uint64_t kDefaultBacklogCap = 262'144;

struct Request {
  std::vector<std::uint16_t> indexes;  // strictly increasing, 1 to 16
  Ticket ticket;
  std::uint64_t cost = 0;  // wire bytes of the listed chunks still reserved
  platform::runtime::oneshot::Sender<Receipt> reply;
};

// The budget limit a request reached: its name and the limit reported.
struct BudgetLimit {
  std::string_view name;  // "requests", "units", "key-allowance", "repair-cap", "ordinary-backlog"
  std::uint64_t limit = 0;
  bool operator==(const BudgetLimit&) const = default;
};

// The budget's inputs as every decision line reports them.
struct BudgetSnapshot {
  std::string_view limiting = "none";
  std::uint64_t ordinary_bytes = 0;
  std::uint64_t debt = 0;
  std::uint64_t reserved_bytes = 0;
  std::uint64_t cost = 0;
  std::uint64_t limit = 0;
  std::uint64_t key_allowance_bytes = 0;
  bool operator==(const BudgetSnapshot&) const = default;
};

// One chunk cut again out of its retained unit for a dispatch.
struct DispatchChunk {
  std::vector<std::uint8_t> bytes;
  platform::runtime::Instant staged_at{};  // the chunk may be sent until a second after
};

// The request a dispatch serves; settles it exactly once. A guard dropped
// before `finish` finishes it `Cancelled`, which closes the lane's repair.
class DispatchGuard {
 public:
  DispatchGuard(std::shared_ptr<LaneHandle> handle, Request request);
  DispatchGuard(const DispatchGuard&) = delete;
  DispatchGuard& operator=(const DispatchGuard&) = delete;
  ~DispatchGuard();

  // Valid until the guard finishes.
  const Ticket& ticket() const noexcept { return ticket_; }
  const std::vector<std::uint16_t>& indexes() const noexcept { return indexes_; }
  bool finished() const noexcept { return !request_; }

  // A chunk of `bytes` is being written: charged at `finish` unless settled.
  void set_pending(std::uint64_t bytes) noexcept { pending_ = bytes; }
  void clear_pending() noexcept { pending_ = 0; }
  // The chunk's write completed with `bytes` on the channel.
  void written(std::uint64_t bytes);
  // Moves `bytes` of the request's reservation to the lane's repair debt.
  // Charging a finished guard is a fatal fault.
  void charge(std::uint64_t bytes);
  // The request's outcome (none: every chunk sent). `Send` and `Cancelled`
  // close the lane's repair handle. A second finish does nothing.
  void finish(std::optional<Refusal> outcome);

  std::uint64_t sent_bytes() const noexcept { return sent_; }

 private:
  std::shared_ptr<LaneHandle> handle_;
  std::optional<Request> request_;
  Ticket ticket_;
  std::vector<std::uint16_t> indexes_;
  std::uint64_t sent_ = 0;
  std::uint64_t unconfirmed_ = 0;
  std::uint64_t pending_ = 0;
};

}  // namespace tavric_host::dc_repair
