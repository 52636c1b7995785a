// The read-only context of one forwarder lane: who it is, what gates it, and
// the shared objects its custody rules report to. Built once by the lane loop
// and handed to every lane-state operation.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "host/lanes/lane_queue/key_custody.h"
#include "host/lanes/lane_queue/lane_ports.h"
#include "host/lanes/lane_queue/resync.h"
#include "host/lanes/stream_supervisor/lane_gate.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/media/video_au/base_au.h"
#include "host/media/wire/stream_init.h"

namespace tavric_host::lane_queue {

// The key the repair path may re-send.
struct RepairUnitSlot {
  std::mutex mu;
  std::optional<video_au::BaseAu> unit;
};

struct LaneCx {
  LaneIdentity id;
  // What the lane shows; written into its INIT when present.
  std::optional<wire::SourceIdent> source;
  std::shared_ptr<stream_supervisor::StopSignal> stop;
  std::shared_ptr<LaneGate> gate;
  std::shared_ptr<LaneLedger> ledger;
  std::shared_ptr<RepairHandle> repair;
  // Source generation of the repair handle; present when there is one.
  std::optional<std::uint64_t> repair_generation;
  std::shared_ptr<RepairUnitSlot> repair_unit;
  std::shared_ptr<RecoveryOwner> owner;
  std::shared_ptr<LaneFeedback> feedback;
  std::shared_ptr<RecoveryService> recovery_service;
  KeyInDelivery* key_in_delivery = nullptr;
  // Set by the ingest step when a unit that is not a current-generation key
  // arrived.
  bool* source_gen_mark = nullptr;
  // Units of this source generation count as current; 0 means any.
  std::uint64_t expected_source_gen = 0;
  bool enhancement_hold = false;
  bool frame_streams = false;
  bool data_channel = false;
  // Every message of the lane starts with the 8-byte lane chunk header and
  // repeats the repair header behind it (a "tavric-dc-chunks-v2" lane).
  bool chunks_v2 = false;
  bool trace_on = false;
  bool frame_key_flag = false;

  // Reports a key the viewer can no longer receive. Never fails; does
  // nothing when a precondition is missing. With a recovery service only a
  // forced report (the key's hand-off was abandoned) fails the key there; a
  // key past its decode allowance is left to the service's own deadline.
  void key_undeliverable(std::uint32_t fid, const video_au::BaseAu& unit, std::optional<std::string_view> verdict,
                         bool forced) const;
};

}  // namespace tavric_host::lane_queue
