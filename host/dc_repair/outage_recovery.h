// What a lane's repair handle asks of the lane's outage recovery: the record
// of one carrier outage whose holes the handle feeds and the viewer reports
// on. The recovery's own rules (replays, deadlines, key cooldowns) belong to
// it; the handle calls these under its recovery mutex, one at a time.
#pragma once

#include <cstdint>
#include <optional>

#include "host/dc_repair/handle.h"
#include "platform/runtime/clock.h"

namespace tavric_host::dc_repair {

class OutageRecovery {
 public:
  virtual ~OutageRecovery() = default;
  // The wire generation of the active outage; none while there is none.
  virtual std::optional<std::uint64_t> active_generation() const = 0;
  // Back to the empty state: no outage, holes, settled seqs or watermark.
  virtual void clear() = 0;
  // The viewer acknowledged these frames: their holes are settled.
  virtual void receipt_progress(std::optional<std::uint32_t> acked_fid, std::optional<std::uint32_t> companion_fid) = 0;
  // Settles what is due at `now`; true when an applied hole needs a key.
  virtual bool poll(platform::runtime::Instant now) = 0;
  // `seq` is at or before the applied watermark (serial order) or settled.
  virtual bool known(std::uint32_t seq) const = 0;
  // Marks the hole of `seq` applied, keeping `record` (stamped in the order
  // records arrived); false when there is no such hole.
  virtual bool apply(std::uint32_t seq, const std::optional<HoleApplication>& record) = 0;
  // The frame of the hole at (generation, seq) of the active outage.
  virtual std::optional<std::uint32_t> fid(std::uint64_t generation, std::uint32_t seq) const = 0;
};

}  // namespace tavric_host::dc_repair
