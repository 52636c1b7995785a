// The encoder plan: the process-wide record of what the zero-copy encoders
// were last told to do, the target bit rate and the AV1 tier's frame rate as
// the chain ladder publishes them. Every publication that changes what is
// published gets a new generation.
//
// A rate-only cut lowers the bit rate at once and leaves the AV1 frame rate
// and its flag as they were: the first publication after
// `begin_rate_only_cut` opens a cut phase of 2 s that freezes both. When the
// phase ends the ladder is kicked so that its next publication releases
// them. A cut asked for while a phase runs joins it. Recovery steps name a
// cut by the generation `finish_rate_only_cut` returns, and wait until a key
// encoded at or after it has been published (`key_settled`).
//
//   const auto begun = plan.begin_rate_only_cut(now);
//   ladder.republish();                      // plan.publish(...) takes the cut
//   const auto cut = plan.finish_rate_only_cut_and_wake(begun);
//   ...
//   plan.note_key_delivered(key_generation);   // a key is out
//   plan.key_settled(*cut);                    // true from then on
//   plan.note_key_delivered();                 // a viewer has it: the ladder passes again
//
// One plan serves the host: the composition builds it and hands it to the
// primary chain's ladder ports and to whoever cuts the rate. One mutex
// guards it; the wake runs outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "host/media/chain_api/chain_hints.h"

namespace tavric_host::encoder_plan {

// How long a rate-only cut holds the AV1 frame rate.
inline constexpr std::uint64_t kCutPhaseUs = 2'000'000;

enum class Phase : std::uint8_t { Idle, Cut };

struct Publication {
  std::uint32_t target = 0;  // bits/s
  std::uint32_t fps = 0;
  bool flag = false;
  bool operator==(const Publication&) const = default;
};

// The frame rate and flag a publication put in force.
struct Effective {
  std::uint32_t fps = 0;
  bool flag = false;
  bool operator==(const Effective&) const = default;
};

// What `begin_rate_only_cut` registered: held when it joined a running phase.
struct CutStart {
  bool held = false;
  std::uint64_t generation = 0;
};

// The cut's generation, when the cut published anything; the deadline to wake
// the ladder at, when a phase now runs.
struct CutFinish {
  std::optional<std::uint64_t> generation;
  std::optional<std::uint64_t> wake_deadline_us;
};

class EncoderPlan {
 public:
  // Records a publication and applies it to `hints` (target bit rate and
  // AV1 frame rate, never below 1) under the plan's lock.
  Effective publish(std::uint32_t target, std::uint32_t fps, bool flag, std::uint64_t now_us, std::uint32_t targets_bps,
                    chain_api::ChainHints& hints);
  CutStart begin_rate_only_cut(std::uint64_t now_us);
  // What the cut came to; wakes nothing.
  CutFinish finish_rate_only_cut(CutStart begun);
  // `finish_rate_only_cut`, then the wake at the running phase's deadline;
  // the cut's generation.
  std::optional<std::uint64_t> finish_rate_only_cut_and_wake(CutStart begun);
  // Whether a key encoded at or after generation `g` has been published.
  bool key_settled(std::uint64_t g) const;
  // A key encoded under generation `g` has been published: every generation
  // up to `g` is settled (never beyond the latest publication).
  void note_key_delivered(std::uint64_t g);
  // A viewer's feedback confirmed a key frame's delivery: one kick of the
  // chain ladder's heartbeat, so that it passes again at once. No phase of
  // the plan waits on a delivery, so the plan itself is left as it was.
  void note_key_delivered() const;

  // How a phase's end reaches the chain ladder: one kick of its heartbeat.
  // None: the wake does nothing.
  void set_release_kick(std::function<void()> kick);
  // Kicks at once when `deadline_us` (wall clock) is not after now, else from
  // a detached "encoder-plan-release" thread once the deadline has passed (at
  // once when that thread cannot start).
  void wake_at(std::uint64_t deadline_us);

  std::uint64_t generation() const;
  Phase phase() const;
  std::optional<Publication> published() const;

 private:
  struct Kick {
    std::mutex mu;
    std::function<void()> fn;
    void operator()();
  };

  mutable std::mutex mu_;
  std::optional<std::uint64_t> pending_cut_us_;
  Phase phase_ = Phase::Idle;
  std::uint64_t cut_generation_ = 0;
  std::uint64_t cut_deadline_us_ = 0;
  std::uint32_t cut_fps_ = 0;
  bool cut_flag_ = false;
  std::uint64_t generation_ = 0;
  std::uint64_t settled_generation_ = 0;
  std::optional<Publication> published_;
  bool published_in_cut_ = false;
  // Shared with a release thread, which may outlive the plan.
  std::shared_ptr<Kick> kick_ = std::make_shared<Kick>();
};

}  // namespace tavric_host::encoder_plan
