// The AV1 worker loop: takes the newest staged frame from the slot at the
// encoder's cadence and hands it to an encoder backend, which makes (or
// keeps) the encoder and submits; the encoder's own output path publishes
// the units. The platform supplies the adapter (slot, chain facts, clock,
// codec choice) and the backend.
//
//   Av1Worker worker(adapter, backend);
//   while (adapter.producer_live()) {
//     const auto seen = adapter.slot().stage_count();
//     if (auto wait = worker.turn()) adapter.slot().wait_new_stage(seen, *wait);
//   }
//
// `run_worker` is that loop. A turn never sleeps; it says how long the loop
// may wait, so tests drive turns on a virtual clock.
//
// Given the host's AV1 ring, the worker records every submission there and
// the backend's output path records every unit it publishes
// (`record_av1_output`), which is what tier selection weighs the AV1 tier by.
//
// In quiet turns the loop re-encodes the frame the capture callback retained
// (`Av1LoopAdapter::retained`): a settle refresh 450 ms after the last
// frame's capture (a keyless one, under AdaptiveNoPeriodic, is flagged
// `idle_refresh` by the output path through the loop's `SettleOrigins`); an
// idle key when a key is asked while nothing is staged; and a cadence frame
// when the callback retained a newer image than it staged.
//
// The chain's key-frame recovery owner (`Av1LoopAdapter::recovery_owner`)
// rides every input of the chain's current source to the encoder
// (`EncoderBackend::set_recovery_owner`), which lets it decide each
// picture's key. While nothing is staged an episode waiting for a capture
// arms the idle key, recovery-only: the retained frame is re-encoded without
// a key request of its own and the owner makes it the key.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/encode/av1_worker/damage_dump.h"
#include "host/encode/av1_worker/gop_policy.h"
#include "host/encode/av1_worker/lifecycle.h"
#include "host/encode/av1_worker/slot.h"
#include "host/encode/av1_worker/submit_outcome.h"
#include "host/policy/tier_select/av1_ring.h"
#include "media-core/frame/frame.h"

namespace tavric_host::chain_facts {
class RecoveryOwner;
}  // namespace tavric_host::chain_facts

namespace tavric_host::av1_worker {

// The longest wait of the loop; also its poll while AV1 is not the codec.
inline constexpr std::chrono::microseconds kWorkerPoll{450'000};

enum class WorkerInputKind : std::uint8_t { Staged = 0, Cadence = 1, Settle = 2, Idle = 3 };

// The idle key's arm as the loop keeps it: what it was armed under.
struct IdleKeyArmState {
  IdleKeyArm arm;
  bool recovery_only = false;
  GopPolicy gop;
  std::uint64_t gen = 0;
  std::uint64_t retry_us = 0;
};

// How long after a frame's capture its settle refresh is due; also the retry
// of a refused idle key and how long a settle may wait for its input.
inline constexpr std::uint64_t kSettleDelayUs = 450'000;

// Frame ids wrap: `a` is ahead of `b` when a − b, read as a signed 32-bit
// value, is positive.
constexpr bool fid_ahead(std::uint32_t a, std::uint32_t b) noexcept { return static_cast<std::int32_t>(a - b) > 0; }

// The frame the capture callback retained, as the loop may re-encode it.
struct RetainedAv1Still {
  std::uint32_t source_fid = 0;
  std::uint64_t generation = 0;
  std::uint64_t capture_us = 0;
  // The capture time, when the frame came from real activity.
  std::optional<std::uint64_t> activity_capture_us;
};

// What the loop hands the backend.
struct WorkerInput {
  media_core::frame::Frame frame;
  // Rectangles of staged works this one replaced.
  std::vector<media_core::frame::DamageRect> gathered;
  WorkerInputKind kind = WorkerInputKind::Staged;
  std::uint64_t src_gen = 0;
  std::uint32_t fid = 0;
  bool want_kf = false;
  // A replaced work had unknown damage.
  bool damage_unknown = false;
  // Cadence, Settle and Idle: the retained frame that is re-encoded.
  std::uint32_t source_fid = 0;
  std::uint64_t source_capture_us = 0;
};

// What the loop needs of its platform.
class Av1LoopAdapter {
 public:
  virtual ~Av1LoopAdapter() = default;
  virtual Av1Slot& slot() = 0;
  // A staged work as the encoder may take it: none refuses it (AV1 is not the
  // codec, or a start-up token is stale); a valid start-up token becomes a
  // key request.
  virtual std::optional<Av1Work> accept_staged(Av1Work work) = 0;
  virtual std::uint64_t current_generation() = 0;
  // False once the producer stops: the loop ends.
  virtual bool producer_live() = 0;
  // AV1 is the active codec.
  virtual bool codec_current() = 0;
  // Forgets the retained frame the capture callback keeps for re-encodes.
  virtual void clear_retained() = 0;
  // The stage time of the last taken work (0: none); the loop writes it.
  virtual std::uint64_t last_stage_us() = 0;
  virtual void set_last_stage_us(std::uint64_t us) = 0;
  // The frame interval for `frame`, in µs (at least 1).
  virtual std::uint64_t take_interval_us(const media_core::frame::Frame& frame) = 0;
  virtual std::uint64_t now_us() = 0;

  // For the quiet-period re-encodes; a platform without a retained frame
  // keeps the defaults and gets none.
  virtual std::optional<RetainedAv1Still> retained() { return std::nullopt; }
  // The retained frame's pixels; none when it is gone or unreadable.
  virtual std::optional<media_core::frame::Frame> readback(const RetainedAv1Still& /*still*/) { return std::nullopt; }
  // A fresh frame id for a re-encode.
  virtual std::uint32_t next_fid() { return 0; }
  // The AV1 tier's frame rate (at least 1).
  virtual std::uint32_t fps() { return 1; }
  // The key-frame policy in force now.
  virtual GopPolicy gop_policy() { return {}; }
  // Consumes the chain's forced-key flag.
  virtual bool take_idle_key_arm() { return false; }
  // The chain's key-frame recovery owner (none: the chain has none) and the
  // source generation it serves.
  virtual std::shared_ptr<chain_facts::RecoveryOwner> recovery_owner() { return nullptr; }
  virtual std::uint64_t recovery_source_generation() { return current_generation(); }
};

// The encoder side: owns the encoder, its configuration and its output path.
class EncoderBackend {
 public:
  virtual ~EncoderBackend() = default;
  // Makes the encoder fit `input` (create, rebuild or update in place); false
  // drops the input (the backend has reported why).
  virtual bool prepare(const WorkerInput& input) = 0;
  virtual SubmitOutcome submit(WorkerInput input) = 0;
  // Reports and counts a failed submission; the encoder is kept.
  virtual void submit_failed(const WorkerInput& input, const std::string& error) = 0;
  // The loop found nothing to take at `now_us`. An encoder that keeps its
  // newest picture until another follows pushes it out here once it has
  // waited a frame interval. Returns how long until it wants asking again
  // (none: no sooner than the loop's own wait).
  virtual std::optional<std::chrono::microseconds> quiet(std::uint64_t /*now_us*/) { return std::nullopt; }
  // The host's AV1 ring this backend records its units in (none: none).
  virtual tier_select::Av1Ring* ring() { return nullptr; }
  // The current encoder's key-frame policy; none while there is no encoder.
  virtual std::optional<GopPolicy> encoder_gop() { return GopPolicy{}; }
  // The loop's settle origins, which the output path consumes per unit.
  virtual void bind_settle_origins(const std::shared_ptr<SettleOrigins>& /*origins*/) {}
  // The recovery owner the next submissions ask for their keys, with the
  // source generation it serves (none: the input's own key request alone).
  // Set before every submission.
  // NOLINTNEXTLINE(performance-unnecessary-value-param): the backends that take it keep it
  virtual void set_recovery_owner(std::shared_ptr<chain_facts::RecoveryOwner> /*owner*/, std::uint64_t /*generation*/) {
  }
  // Right after `fid` was accepted: when it is the encoder's last accepted
  // frame and the encoder runs without periodic keys, its consecutive
  // non-key submissions modulo 4; none otherwise.
  virtual std::optional<std::uint32_t> settle_phase(std::uint32_t /*fid*/) { return std::nullopt; }
};

// The staged work, if it may be taken now: a key at once, any other once
// interval − interval/8 has passed since the last stage time. Refused works
// are dropped. Taking sets the next stage time: the ideal slot (last +
// interval) when now is within interval/8 of it, else now; a key or the first
// take uses now.
// `forced`: the staged work is taken at once and made a key.
std::optional<WorkerInput> take_staged(Av1LoopAdapter& adapter, bool forced = false);

// One unit the encoder's output path published: its size, how long it took
// from capture to output, its quantiser, the rate and frame rate it was
// coded at, and whether it is a key.
struct Av1OutputEvidence {
  std::uint64_t bytes = 0;
  std::uint64_t age_us = 0;
  std::uint32_t qp = 0;
  std::uint32_t rate_bps = 0;
  std::uint32_t fps = 0;
  bool key = false;
};
// Records a published unit in the host's AV1 ring at `now_us`.
void record_av1_output(tier_select::Av1Ring& ring, const Av1OutputEvidence& unit, std::uint64_t now_us);

class Av1Worker {
 public:
  // `ring`: the host's AV1 ring the worker records its submissions in (none:
  // not recorded); it outlives the worker.
  Av1Worker(Av1LoopAdapter& adapter, EncoderBackend& backend, tier_select::Av1Ring* ring = nullptr);
  ~Av1Worker();

  // One turn: takes and encodes what is due. Returns how long the loop may
  // wait for a new staging (none: turn again at once).
  std::optional<std::chrono::microseconds> turn();
  // The encode step for one input.
  void encode(WorkerInput input);
  const std::shared_ptr<SettleOrigins>& settle_origins() const noexcept { return origins_; }

 private:
  struct SettleReport {
    std::uint64_t start_us = 0;
    std::uint32_t fid = 0;
    std::optional<std::uint32_t> start_phase;
    const char* outcome = "completed at the bound";
  };
  struct Quiet {
    std::optional<RetainedAv1Still> still;
    GopPolicy gop;
    std::uint64_t gen = 0;
    std::uint64_t now = 0;
  };

  std::optional<WorkerInput> take(bool forced);
  void owe_settle(std::uint64_t capture_us);
  void arm_idle_key(const Quiet& q);
  // Each makes at most one input; true when it encoded one.
  bool idle_key(const Quiet& q);
  bool settle(const Quiet& q);
  bool cadence(const Quiet& q);
  std::optional<std::uint64_t> cadence_due(const Quiet& q) const;
  std::chrono::microseconds quiet_wait(const Quiet& q, std::chrono::microseconds cap) const;
  bool encode_idle(WorkerInput input, const RetainedAv1Still& still);
  void after_submit(const WorkerInput& input, const SubmitOutcome& outcome);
  void log_settle_report();
  std::uint64_t frame_interval_us();

  Av1LoopAdapter& adapter_;
  EncoderBackend& backend_;
  tier_select::Av1Ring* ring_;
  std::shared_ptr<SettleOrigins> origins_;
  std::optional<std::uint64_t> settle_owed_;
  bool settle_attempted_ = true;
  std::uint64_t next_settle_try_ = 0;
  std::optional<SettleReport> pending_report_;
  std::uint32_t last_fid_ = 0;
  std::uint64_t last_gen_ = 0;
  IdleKeyArmState idle_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last_native_key_;  // (reservation, generation)
  std::optional<DamageDump> dump_ = DamageDump::from_env();
};

// The loop, until the producer stops.
void run_worker(Av1LoopAdapter& adapter, EncoderBackend& backend, tier_select::Av1Ring* ring = nullptr);

}  // namespace tavric_host::av1_worker
