// The local send-queue samplers of the session's lanes, each bound under a
// lease (see `bind_local_queue`): a lane's queue-pressure sampler and, on a
// data channel, its SCTP queue sampler; sampled for the lanes the session
// measures. Each hub owns one; its locks are only ever held alone, and the
// samplers run with them released (the measured lanes are read before).
//
//   for (const auto& sample : hub->local_queues().pressure()) ...
//   const auto worst = hub->local_queues().worst_pressure();   // the lane that decides
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "media-core/ladder/ladder.h"

namespace tavric_host::feedback {

// A data-channel lane's SCTP send queue as its carrier samples it.
struct SctpQueueSample {
  std::uint64_t buffered_bytes = 0;
  std::uint64_t queued_messages = 0;
  bool operator==(const SctpQueueSample&) const = default;
};
using QueuePressureSampler = std::function<std::optional<media_core::ladder::LocalQueuePressure>()>;
using SctpSampler = std::function<std::optional<SctpQueueSample>()>;

struct SctpDiagnostic {
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  std::uint64_t lease = 0;
  SctpQueueSample sample;
  bool operator==(const SctpDiagnostic&) const = default;
};

class LocalQueues {
 public:
  using Lanes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

  // `measured_lanes` answers the (sid, epoch) pairs whose samplers count.
  explicit LocalQueues(std::function<Lanes()> measured_lanes) : measured_lanes_(std::move(measured_lanes)) {}

  // The lease's side: bind (replacing the lane's sampler), and drop what is
  // still bound under `lease`.
  void bind_queue_sampler(std::uint32_t sid, std::uint32_t epoch, std::uint64_t lease, QueuePressureSampler sampler);
  void bind_sctp_sampler(std::uint32_t sid, std::uint32_t epoch, std::uint64_t lease, SctpSampler sampler);
  void release_local_queue(std::uint32_t sid, std::uint32_t epoch, std::uint64_t lease);

  // The samples of the samplers bound for the measured lanes.
  std::vector<media_core::ladder::LocalQueuePressure> pressure();
  // The one whose queue takes longest to drain (the first of equals); none
  // without a sample.
  std::optional<media_core::ladder::LocalQueuePressure> worst_pressure();
  std::vector<SctpDiagnostic> sctp_diagnostics();

 private:
  const std::function<Lanes()> measured_lanes_;
  std::mutex sctp_queues_mutex_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::uint64_t, SctpSampler>> sctp_queues_;
  std::mutex queue_pressure_mutex_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::uint64_t, QueuePressureSampler>> queue_pressure_;
};

}  // namespace tavric_host::feedback
