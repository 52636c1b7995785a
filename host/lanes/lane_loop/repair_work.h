// The data-channel repair work a lane loop drives beside its repair handle:
// staging each unit it writes, keeping the repair backlog in step with the
// carrier backlog, and letting pending repairs drain before more media. The
// repair path implements it; the lane holds it with its repair handle.
//
//   auto synced = repair.sync(backlog, limit);   // extra bytes, oldest item
//   if (queue.has_key()) repair.supersede();
//   if (repair.pending()) { repair.arm(); co_await flush(); }
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "host/lanes/lane_queue/lane_ports.h"
#include "host/lanes/lane_state/ingest.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"

namespace tavric_host::lane_loop {

// Built on the stream supervisor's lane primitives (stop signal, lane gate,
// lane close, kept tasks).
using namespace stream_supervisor;  // NOLINT(google-build-using-namespace)

struct RepairSync {
  std::uint64_t extra_bytes = 0;
  std::optional<platform::runtime::Instant> oldest;
};

class RepairWork {
 public:
  virtual ~RepairWork() = default;
  // The unit about to be written; an error text refuses it.
  virtual std::expected<void, std::string> stage(std::uint32_t fid, std::uint64_t src_gen,
                                                 platform::runtime::Instant enqueued_at, bool is_key) = 0;
  virtual RepairSync sync(std::uint64_t backlog_bytes, std::uint64_t byte_limit) = 0;
  // A queued key will replace what repair still holds.
  virtual void supersede() = 0;
  virtual bool pending() = 0;
  virtual void arm() = 0;
  virtual bool outage_pending() = 0;
  // Completes when the repair path has news for the lane.
  virtual platform::runtime::Task<void> notified() = 0;
  virtual void set_admission(lane_state::RepairAdmission admission) = 0;
  virtual void set_key_refused(lane_state::KeyRefusal refused) = 0;
};

// A lane's repair handle, when it has one: the custody side the lane state
// reads and the work side the loop drives. Both or neither.
struct LaneRepair {
  std::shared_ptr<lane_queue::RepairHandle> handle;
  std::shared_ptr<RepairWork> work;
  explicit operator bool() const noexcept { return handle && work; }
};

}  // namespace tavric_host::lane_loop
