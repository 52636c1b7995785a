// The layers a lane forwarder's task runs inside: the chain's key-frame
// recovery owner served from the forwarder's own task, and, on the primary
// data-channel lane, the data-channel recovery service beside the lane loop.
//
// `run_with_startup` looks up the recovery owner of the lane's chain and the
// lane's frame-pressure flag, creates the recovery service when the lane is
// the session's primary data-channel lane, and runs the lane loop `inner`
// with those links. With an owner, the whole runs under the owner's service
// loop, so every recovery deadline is settled as it passes; the task's result
// is the lane loop's. A recovery service that exhausted its recovery makes
// the lane stop; the loop's success then becomes the error
// "DC recovery exhausted; physical lane closed by existing owner".
//
//   StartupLinksInput in{.sid = 0, .epoch = 3, .feedback = book,
//                        .data_channel = DataChannelStartup{label, id, ledger, stop, make_service}};
//   Result r = co_await run_with_startup(std::move(in), [&](LaneStartupLinks links) {
//     return run_lane_loop(writer, ..., std::move(links));
//   });
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/lanes/stream_supervisor/error.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/policy/chain_facts/chain_facts.h"
#include "host/viewer_feedback/feedback/ledger_cell.h"
#include "host/viewer_feedback/feedback/session_feedback_fwd.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/task.h"

namespace tavric_host::stream_supervisor {

// The primary data-channel lane's key-frame recovery service as its lane's
// task drives it.
class DcRecoveryService {
 public:
  struct Poll {
    std::optional<platform::runtime::Instant> next;  // the service's next deadline
    bool exhausted = false;                          // recovery gave up; the lane's stop is set
  };
  // Whether the unit is still wanted (the lane's admission of it).
  using Check = std::function<bool()>;
  virtual ~DcRecoveryService() = default;
  virtual Poll poll(platform::runtime::Instant now) = 0;
  // Notified whenever the service has new work or news.
  virtual platform::runtime::Notify& notify() = 0;
  // A unit the lane is about to write, as recovery work due 15 s after
  // `base`: true when the service takes it (false: the lane drops the unit
  // and resynchronises). A stream lane's owner is its expected source
  // generation.
  virtual bool note(std::uint32_t fid, std::uint64_t src_gen, std::optional<std::uint64_t> owner,
                    platform::runtime::Instant base, Check check) = 0;
  // The lane found the unit undeliverable.
  virtual void fail(std::uint32_t fid, std::uint64_t src_gen, std::optional<std::uint64_t> owner) = 0;
};

// What a recovery service is created with; the capacity set-up values of the
// lane travel in the factory the caller provides.
struct DcRecoverySetup {
  std::shared_ptr<feedback::SessionFeedback> feedback;
  feedback::SharedLedger ledger;
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  std::string label;  // the data channel's label and id as the stack reports them
  std::uint16_t channel_id = 0;
  std::shared_ptr<StopSignal> stop;
};
using DcRecoveryFactory = std::function<std::shared_ptr<DcRecoveryService>(DcRecoverySetup)>;

// The data-channel form's extra inputs.
struct DataChannelStartup {
  std::string label;
  std::uint16_t channel_id = 0;
  feedback::SharedLedger ledger;
  std::shared_ptr<StopSignal> stop;
  DcRecoveryFactory make_service;
};

struct StartupLinksInput {
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  std::shared_ptr<feedback::SessionFeedback> feedback;
  // The frame-pressure key's flag (the lane state's second mode flag).
  std::uint8_t frame_pressure_kind = 0;
  std::optional<DataChannelStartup> data_channel;  // none on WebTransport lanes
  // Where the chain's recovery owner is found; when empty, the host's chain
  // fact sinks the feedback hub was given (none without a hub).
  std::function<std::shared_ptr<chain_facts::RecoveryOwner>(std::uint32_t sid)> owner_of;
};

// What the lane loop receives from its wrappers.
struct LaneStartupLinks {
  std::shared_ptr<chain_facts::RecoveryOwner> recovery_owner;  // none: the chain has none
  std::shared_ptr<std::atomic<bool>> frame_pressure;           // with feedback
  std::shared_ptr<DcRecoveryService> recovery_service;         // primary data-channel lane only
};

inline constexpr std::string_view kDcRecoveryExhausted =
    "DC recovery exhausted; physical lane closed by existing owner";
// Without a pending deadline the service is still polled this often.
inline constexpr platform::runtime::Duration kIdleServicePoll = std::chrono::seconds(86'400);

using LaneLoop = std::function<platform::runtime::Task<Result>(LaneStartupLinks)>;

platform::runtime::Task<Result> run_with_startup(StartupLinksInput in, LaneLoop inner);

// The middle layer alone: runs `forwarder` beside `service` (directly
// without one).
platform::runtime::Task<Result> run_beside_recovery_service(platform::runtime::Task<Result> forwarder,
                                                            std::shared_ptr<DcRecoveryService> service);

}  // namespace tavric_host::stream_supervisor
