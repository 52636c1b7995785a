// Every reply of a native session's congestion controller becomes the
// session's network plan: the encoder target of the native video, the
// controller's staged ceiling, the source-service evidence that fresh
// transport feedback gives, and the network allocation the session's
// bitrate allocator divides between video, audio, control and the secondary
// streams. Each decision leaves a row in the session's recovery timeline.
//
//   PlanSession session{.tx_stats = stats, .allocator = &allocator, .ports = &ports};
//   for (const auto& reply : replies)
//     if (auto ok = publish_plan_response(plan_reply_of(reply), session, tracker, evidence); !ok) return ok;
//
// Called once per reply, in reply order, from one task. Absence of an input
// is not an error: it records its row and skips the step that needs it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "googcc/src/lib/response.h"
#include "host/media/ladder_alloc/network/allocation.h"
#include "host/media/ladder_alloc/session_allocator.h"
#include "host/media/native_source_work/work.h"
#include "host/policy/adaptive/native_tx.h"
#include "host/policy/native_googcc_root/ceiling.h"
#include "host/policy/native_googcc_root/idle_recovery.h"
#include "platform/runtime/clock.h"

namespace tavric_host::native_googcc_root {

using Instant = platform::runtime::Instant;

inline constexpr std::chrono::milliseconds kFreshFeedback{250};

// The members of a controller reply the plan reads.
struct PlanReply {
  std::uint64_t time_us = 0;
  // 0: the reply carries no target.
  std::uint64_t encoder_target_bps = 0;
  // None without "rawRtcpResult".
  std::optional<bool> feedback_accepted;
  std::uint64_t reader_observed_at_us = 0;
  // "normalizedFeedback" had a non-empty "packets" array.
  bool feedback_packets = false;
  // "lossState"'s figures for the timeline, in order; none without one.
  std::optional<std::array<std::int64_t, 14>> loss_state;
  std::uint64_t actual_pacer_bps = 0;
  std::optional<std::int64_t> next_send_time_us;
  // "cwndReduceRatio"; 0 when absent or not a number.
  double cwnd_reduce_ratio = 0;
};
PlanReply plan_reply_of(const tavric_googcc::Response& reply);

struct FeedbackTracker {
  std::uint64_t last_target = 0;
  bool feedback_seen = false;
};

struct SourceService {
  std::uint64_t revision = 0;
  Instant since{};
  Instant until{};
  std::uint32_t budget_bps = 0;
  bool operator==(const SourceService&) const = default;
};

// What the publication reaches outside the session's own objects.
class PlanPorts {
 public:
  virtual ~PlanPorts() = default;
  virtual Instant now() = 0;
  // A session-clock time as an instant; the session's conversion errors.
  virtual std::expected<Instant, std::string> instant_at(std::uint64_t us) = 0;
  virtual std::uint64_t wallclock_us() = 0;
  // The allocation registry's source-service record (sessions without
  // negotiated audio only).
  virtual void publish_source_service(const SourceService& service) = 0;
};

// One native root's evidence, kept for the session's life.
struct SourceEvidence {
  std::uint64_t timeline_root = 0;
  // None: the session has no negotiated audio and publishes no network
  // allocation. Otherwise the audio and control demand, none while unknown.
  std::function<std::optional<AudioControlDemand>()> negotiated;
  std::optional<std::uint32_t> explicit_max;
  std::shared_ptr<std::atomic<std::uint64_t>> staged_cell =
      std::make_shared<std::atomic<std::uint64_t>>(StagedCeiling::word(kDefaultMaxNativeBps));
  StagedCeiling staged{staged_cell};

  std::optional<Instant> last_feedback;
  std::optional<std::uint32_t> last_source_budget;
  std::uint64_t source_revision = 0;
  std::uint64_t network_revision = 0;
  struct Published {
    Instant observed{};
    std::uint32_t capacity = 0;
    AudioControlDemand audio{};
    ladder_alloc::network::NetworkDemand demand{};
    ladder_alloc::network::PayloadProjection projection{};
  };
  std::optional<Published> published;
  bool network_retired = false;
  // The configured video installed before the first fresh feedback.
  std::optional<std::uint32_t> configured_cap;
  std::optional<std::uint32_t> configured_primary;
  // The custody of the idle primary source's recovery (idle_recovery.h).
  RecoveryBlock recovery{0};

  // The session's key in the recovery timeline, for every row.
  void set_timeline_root(std::uint64_t root) {
    timeline_root = root;
    recovery = RecoveryBlock(root);
  }
};

// The native video's packets on the wire: the payload the packetizer puts in
// a full packet and what each packet adds to it (RTP header with the
// extensions stamped, SRTP tag, UDP/IP headers).
struct PacketShape {
  std::uint32_t payload_bytes = 0;
  std::uint32_t overhead_bytes = 0;
  bool operator==(const PacketShape&) const = default;
};

// The part of `target_bps` the encoder may fill with payload so that its
// packets, overhead included, still fit the target: target × payload /
// (payload + overhead), rounded down. A shape without payload leaves the
// whole target.
std::uint32_t encoder_share_bps(std::uint32_t target_bps, const PacketShape& shape) noexcept;

struct PlanSession {
  // Its target is the encoder's share of the controller's rate (see `packet`).
  adaptive::NativeTxStats& tx_stats;
  ladder_alloc::SessionAllocator* allocator = nullptr;
  PlanPorts* ports = nullptr;
  SecondaryGeometry secondary_geometry;
  // The session's native source work; none: no service allocation to publish.
  const native_source_work::Work* work = nullptr;
  bool pushback_enabled = false;
  // The video's packets; the encoder is given the share of each rate that
  // leaves room for their overhead. None: the encoder gets the whole rate.
  std::optional<PacketShape> packet;
  // What idle recovery reaches (the primary's source plan, the session
  // feedback's producer); none: the session takes no idle-recovery custody.
  IdleRecoveryPorts* idle = nullptr;
};

std::expected<void, std::string> publish_plan_response(const PlanReply& reply, PlanSession& session,
                                                       FeedbackTracker& tracker, SourceEvidence& evidence);

}  // namespace tavric_host::native_googcc_root
