// The three records of one native RTP pump: `PumpContext`, fixed for the
// life of the pump and read by every step; `PumpState`, everything the
// loop changes; and `StartupHold`, the start-up key claim the pump holds
// until its first key is on the wire. All three belong to the pump's task.
//
//   auto ids = draw_pump_identities(numbers, wire_trace_on);
//   PumpContext ctx{.codec = codec, .repair_owner = ids.repair_owner, ...};
//   PumpState state(ctx, start, hold, target_bps, startup_claim_given);
//
// Pump numbers come from one counter the host builds and hands to every
// pump, so two pumps never share a repair owner; a pump with the first-key
// wire trace draws its trace number before its owner number.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "host/lanes/lane_pump/native_payload/packetization.h"
#include "host/lanes/lane_pump/native_pump/au_send_record.h"
#include "host/lanes/lane_pump/native_pump/key_cadence.h"
#include "host/lanes/lane_pump/native_pump/native_rtp_writer.h"
#include "host/media/video_au/base_au.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"

namespace tavric_host::lane_pump::native_pump {

namespace rt = platform::runtime;

// The codec of a unit, from its codecs parameter: "hvc1"/"hev1" is HEVC,
// "av01" AV1, anything else (or none) H.264.
native_payload::NativeCodec codec_of(const video_au::BaseAu& unit);

struct PumpIdentities {
  std::optional<std::uint64_t> wire_trace_pump;
  std::uint64_t repair_owner = 0;
};
// The host's pump counter.
class PumpNumbers {
 public:
  std::uint64_t next_native_wire_trace_pump() { return next_.fetch_add(1, std::memory_order_relaxed) + 1; }

 private:
  std::atomic<std::uint64_t> next_{0};
};
// The trace number (when the trace is on) and then the owner number.
PumpIdentities draw_pump_identities(PumpNumbers& numbers, bool wire_trace);
// The first RTX sequence number of a pump in process `pid`.
constexpr std::uint16_t initial_rtx_sequence(std::uint32_t pid) {
  return static_cast<std::uint16_t>((std::uint64_t{pid} * 0x9E37U) % 65536U);
}

// The fixed AV1 worker an AV1 pump was started against: its error counter
// read now, and the count at start-up, so the loop sees the worker fail.
struct FixedAv1Worker {
  std::shared_ptr<const std::atomic<std::uint64_t>> errors;
  std::uint64_t reservation = 0;
  std::uint64_t errors_at_start = 0;
};

struct PumpContext {
  native_payload::NativeCodec codec = native_payload::NativeCodec::H264;
  std::optional<std::uint32_t> rtp_trace_threshold_ms;
  std::optional<std::uint64_t> wire_trace_pump;
  std::optional<FixedAv1Worker> fixed_av1_worker;
  // The source generation the pump was opened for; 0 is any.
  std::uint64_t expected_src_gen = 0;
  std::uint64_t repair_owner = 0;
  bool hevc = false;
  bool interleaved_repair = false;
  bool quiet_repair_on = false;
  bool idle_tail_discovery = false;
  bool presentation_bound = false;
  bool cadence_suppressed = false;
  bool gated = false;
};

// A start-up key claim: checked, then armed once.
class StartupClaim {
 public:
  virtual ~StartupClaim() = default;
  virtual bool is_current() const = 0;
  // True when the key request was armed; a claim arms at most once.
  virtual bool arm() = 0;
};

// A cached start-up unit handed over by the capture side, with the check
// that it is still the capture's current key.
struct CachedStartupAu {
  video_au::BaseAu unit;
  std::shared_ptr<const std::function<bool(bool hevc)>> still_current;
};

struct CachedStartup {
  std::unique_ptr<StartupClaim> claim;
  CachedStartupAu cached;
  std::uint64_t reservation = 0;
};

// Whether a rebuilt stream's sink may take over an unfinished warm proof.
enum class WarmReplacement : std::uint8_t { Waiting, Ready, Refused };

// The capture side's fence on one warm start-up proof: it accepts exactly
// the key encoded for this viewer at its attached budget. Dropping it ends
// the proof.
class WarmFence {
 public:
  virtual ~WarmFence() = default;
  virtual bool matches(const video_au::BaseAu& unit) const = 0;
  virtual bool owner_current() const = 0;
  // `owner_current` as a check that outlives the fence (paced packets).
  virtual std::function<bool()> release_check() const = 0;
  virtual WarmReplacement replacement_state(const video_au::BaseAu& unit) const = 0;
  // A fresh claim for a replacement sink carries the same Actor authority.
  virtual bool accepts_replacement_claim(const StartupClaim& claim) const = 0;
  virtual std::uint64_t reservation() const = 0;
  virtual std::uint64_t src_gen() const = 0;
  virtual std::uint32_t min_fid() const = 0;
};

// What the pump holds until its first key is on the wire: a cached
// start-up unit with its claim, or a warm fence with its deadline.
struct StartupHold {
  std::optional<CachedStartup> cached_startup;
  std::unique_ptr<WarmFence> warm_fence;
  std::optional<rt::Instant> warm_deadline;

  // The unit is the cached start-up unit the hold keeps.
  bool holds_cached(const video_au::BaseAu& unit) const;
};

enum class FailureBoundary : std::uint8_t { Service, Au, PacketizedCost };
std::string_view failure_boundary_text(FailureBoundary b);

struct LastObserved {
  std::uint32_t fid = 0;
  std::uint64_t src_gen = 0;
  std::uint64_t codec_bytes = 0;
};

// What the start-up checks read of the session for one unit (startup.h).
struct AdmitPorts;
enum class Admission : std::uint8_t { Admit, Drop };

class PumpState {
 public:
  static constexpr double kBurstBytes = 7272.0;

  PumpState(const PumpContext& ctx, rt::Instant start, StartupHold& hold, std::uint32_t target_bps,
            bool startup_claim_given, std::uint32_t pid);

  // While a warm fence is held and its owner is gone with a new sink ready:
  // a fresh claim proves the key again on the new sink under the same
  // deadline (the fence replaced); the unit itself is dropped. None when the
  // fence does not call for it.
  rt::Task<std::optional<std::expected<void, PumpError>>> reacquire_warm(const PumpContext& ctx,
                                                                         const video_au::BaseAu& unit,
                                                                         const AdmitPorts& ports);
  // The cached start-up unit failed on its way to the wire (its sample time
  // was refused, its packetization failed or came out empty): its claim is
  // armed as an ordinary key, the seeded key staged and the delta gate
  // closed; `retired` is the error when the claim can no longer be armed.
  // False when `unit` is not the cached unit.
  std::expected<bool, PumpError> cached_fallback(const PumpContext& ctx, const video_au::BaseAu& unit,
                                                 const AdmitPorts& ports, std::string_view retired);
  // The start-up checks of one unit, before classification.
  std::expected<Admission, PumpError> admit(const PumpContext& ctx, const video_au::BaseAu& unit,
                                            const AdmitPorts& ports);

  std::uint64_t aus_sent = 0;
  // The current reporting window's send maxima and slowest unit.
  AuAggregate au_aggregate;
  FailureBoundary failure_boundary = FailureBoundary::Service;
  std::optional<rt::Instant> startup_deadline;
  rt::Instant ingress_window_start;
  std::map<std::uint16_t, rt::Instant> quiet_copy_sent;
  std::uint64_t last_key_bytes = 0;
  StartupHold& startup_hold;
  std::optional<std::uint64_t> rejected_packets;
  std::uint64_t rejected_quoted_ip_bytes = 0;
  std::uint32_t last_pushed_bps = 0;
  std::optional<std::uint16_t> repair_floor;
  std::uint16_t rtx_sequence = 0;
  // The delta gate (`deltas_open`) and the periodic key cadence.
  KeyCadence cadence;
  bool repair_first = false;
  bool nack_intake_open = true;
  bool startup_key_marked = false;
  bool warm_owner_cleared = false;
  bool protection_enabled = false;
  std::optional<LastObserved> last_observed;
};

}  // namespace tavric_host::lane_pump::native_pump
