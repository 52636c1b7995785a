// What a lane's repair handle asks of the lane's outage recovery: the record
// of one carrier outage whose holes the handle feeds and the viewer reports
// on. The recovery's own rules (replays, deadlines, key cooldowns) belong to
// it; the handle calls these under its recovery mutex, one at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "host/viewer_feedback/dc_repair/handle.h"
#include "host/viewer_feedback/dc_repair/repair_values.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/oneshot.h"

namespace tavric_host::dc_repair {

// The applied hole whose report a recovery key should carry.
struct OutageKeyEvidence {
  std::optional<std::uint64_t> value;  // the record's value
  std::uint64_t stamp = 0;             // the order its record arrived in
  HoleApplication record;
  bool operator==(const OutageKeyEvidence&) const = default;
};

class OutageRecovery {
 public:
  virtual ~OutageRecovery() = default;
  // The wire generation of the active outage; none while there is none.
  virtual std::optional<std::uint64_t> active_generation() const = 0;
  // Some hole is still open.
  virtual bool pending() const = 0;
  // Back to the empty state: no outage, holes, settled seqs or watermark.
  virtual void clear() = 0;
  // A hole for unit `seq` (frame `fid`) of the outage at `generation`, to be
  // repaired by `deadline`; false when it cannot be one.
  virtual bool add(std::uint64_t generation, std::uint32_t seq, std::uint32_t fid,
                   platform::runtime::Instant deadline) = 0;
  // What the repair request for the hole of `seq` started.
  virtual void replay(std::uint32_t seq, ReplayStart start) = 0;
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
  // Key frame `fid` is on its way: it covers every hole of a frame up to it.
  virtual void key_handing(std::uint32_t fid) = 0;
  // A key was asked for: applied holes that need one wait until `until`.
  virtual void key_accepted(platform::runtime::Instant until) = 0;
  // How key frame `fid` settled; a failed key holds its holes back for a
  // cooldown counted from `now`.
  virtual void key_result(std::uint32_t fid, bool delivered, platform::runtime::Instant now) = 0;
  virtual std::optional<OutageKeyEvidence> key_evidence() const = 0;
  // A request for chunks of the hole of `seq` that were already asked for
  // may share the receipt of a replay that covers them: a finished one, or
  // the request queued or in dispatch whose indexes are `in_flight`.
  virtual std::optional<ReceiptReceiver> join_replay(std::uint32_t seq, const std::vector<std::uint16_t>& requested,
                                                     const std::optional<std::vector<std::uint16_t>>& in_flight) = 0;
  // A repair of `indexes` of unit `seq` (wire generation `generation`)
  // finished with `receipt`.
  virtual void replay_result(std::uint64_t generation, std::uint32_t seq, const std::vector<std::uint16_t>& indexes,
                             const Receipt& receipt) = 0;
};

}  // namespace tavric_host::dc_repair
