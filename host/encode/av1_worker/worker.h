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
// Re-encodes of the retained frame in quiet periods (settle refreshes, idle
// keys, cadence frames) are not part of this loop yet: a still screen gets no
// AV1 unit until it changes or a key is staged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/encode/av1_worker/slot.h"
#include "host/policy/tier_select/av1_ring.h"
#include "media-core/frame/frame.h"

namespace tavric_host::av1_worker {

// The longest wait of the loop; also its poll while AV1 is not the codec.
inline constexpr std::chrono::microseconds kWorkerPoll{450'000};

enum class WorkerInputKind : std::uint8_t { Staged = 0, Cadence = 1, Settle = 2, Idle = 3 };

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
};

// What a submission came to.
struct SubmitOutcome {
  enum class Kind : std::uint8_t { Submitted, Skipped, Failed };
  Kind kind = Kind::Submitted;
  std::string error;
  static SubmitOutcome submitted() { return {}; }
  static SubmitOutcome skipped() { return {Kind::Skipped, {}}; }
  static SubmitOutcome failed(std::string e) { return {Kind::Failed, std::move(e)}; }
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
};

// The staged work, if it may be taken now: a key at once, any other once
// interval − interval/8 has passed since the last stage time. Refused works
// are dropped. Taking sets the next stage time: the ideal slot (last +
// interval) when now is within interval/8 of it, else now; a key or the first
// take uses now.
std::optional<WorkerInput> take_staged(Av1LoopAdapter& adapter);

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
  Av1Worker(Av1LoopAdapter& adapter, EncoderBackend& backend, tier_select::Av1Ring* ring = nullptr)
      : adapter_(adapter), backend_(backend), ring_(ring) {}

  // One turn: takes and encodes what is due. Returns how long the loop may
  // wait for a new staging (none: turn again at once).
  std::optional<std::chrono::microseconds> turn();
  // The encode step for one input.
  void encode(WorkerInput input);

 private:
  Av1LoopAdapter& adapter_;
  EncoderBackend& backend_;
  tier_select::Av1Ring* ring_;
};

// The loop, until the producer stops.
void run_worker(Av1LoopAdapter& adapter, EncoderBackend& backend, tier_select::Av1Ring* ring = nullptr);

}  // namespace tavric_host::av1_worker
