// The small pieces of an AV1 encoder's life that the worker loop and the
// encoder's output path both touch.
//
// - `SettleOrigins`: the frame ids the loop submitted as settle refreshes
//   (re-encodes of the retained frame once motion stopped) that asked for no
//   key, so the output path can flag their units `idle_refresh`; and what
//   those units came to, for the settle report. At most 257 ids are kept:
//   ids whose unit never comes cannot grow it without bound.
// - `IdleKeyArm`: the one-shot arm of an idle key (a key re-encoded from the
//   retained frame when a key is asked on a still screen) and its guarded
//   submission.
// - `GopPolicy`: the key-frame policy an encoder is created with, and
//   `keep_creation_gop`, which keeps a finite period fixed while the same
//   native reservation owns the worker, so a new frame rate becomes a live
//   change rather than a new encoder.
//
//   auto origins = std::make_shared<SettleOrigins>();
//   origins->reserve(fid);                          // worker: a settle delta
//   const bool idle = origins->consume(fid, key);   // output: the unit's flag
//   if (idle) origins->note_settle_au(qp, bytes, preset);
//
// The origin set and the statistics have locks of their own, so the output
// path never holds both; nothing calls out while holding either.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "host/encode/av1_worker/gop_policy.h"
#include "host/encode/av1_worker/submit_outcome.h"

namespace tavric_host::av1_worker {

// What a full origin set does before the next insert.
enum class SettleOriginOverflow : std::uint8_t { MacClearBeforeInsert };

// The output of settle refreshes since the last take.
struct SettleAus {
  std::uint64_t bytes = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> qp;      // (min, max)
  std::optional<std::pair<std::uint32_t, std::uint32_t>> preset;  // (min, max)
  std::uint32_t aus = 0;
  bool operator==(const SettleAus&) const = default;
};

class SettleOrigins {
 public:
  // More than this many ids empties the set before the next insert.
  static constexpr std::size_t kLimit = 256;

  explicit SettleOrigins(SettleOriginOverflow overflow = SettleOriginOverflow::MacClearBeforeInsert)
      : overflow_(overflow) {}

  // Worker: a settle refresh that asks for no key, before it is submitted.
  void reserve(std::uint32_t fid);
  // Output path, once per unit: true exactly when the fid was reserved and
  // the unit is no key (the unit's idle_refresh flag). The fid is removed.
  bool consume(std::uint32_t fid, bool key);
  // Worker: an input that is no keyless settle refresh, or one whose
  // submission failed or was skipped.
  void discard(std::uint32_t fid);
  // Worker: the encoder is dropped for a rebuild.
  void clear();
  std::size_t size() const;

  // Output path, for each kept unit `consume` flagged.
  void note_settle_au(std::uint32_t qp, std::uint64_t bytes, std::uint32_t preset);
  // The statistics since the last take; they start again from nothing.
  SettleAus take_settle_aus();

 private:
  const SettleOriginOverflow overflow_;
  mutable std::mutex origins_mu_;
  std::set<std::uint32_t> origins_;
  std::mutex stats_mu_;
  SettleAus stats_;
};

// The still frame an idle key would repeat.
struct RetainedStill {
  std::uint64_t generation = 0;
  std::uint32_t source_fid = 0;
  std::uint64_t capture_us = 0;
};

struct IdleKeyFacts {
  bool staged = false;  // a frame waits in the slot
  std::optional<RetainedStill> still;
  std::uint64_t current_generation = 0;
  bool ready = false;  // the chain is not stopping
};

struct IdleKeyResult {
  enum class Kind : std::uint8_t { NotAttempted, Refused, Submitted };
  Kind kind = Kind::NotAttempted;
  // Submitted: the still it repeated.
  RetainedStill submitted{};
};

// The one-shot arm of an idle key. The loop keeps the policy and generation
// it armed under beside it and disarms when either changes.
class IdleKeyArm {
 public:
  void arm() noexcept { armed_ = true; }
  void disarm() noexcept { armed_ = false; }
  bool armed() const noexcept { return armed_; }

  // Submits the idle key through `submit` (which hands the encoder the input,
  // reserves its provenance and reports a failure or a skip to the backend)
  // only when armed, the chain is ready, nothing is staged and a still of the
  // current generation is retained. Only an accepted submission disarms.
  IdleKeyResult try_submit(const IdleKeyFacts& facts, const std::function<SubmitOutcome()>& submit);

 private:
  bool armed_ = false;
};

// The capture time a re-encode keeps: the retained frame's, else now.
std::uint64_t av1_retained_capture_us(std::optional<std::uint64_t> retained_us,
                                      const std::function<std::uint64_t()>& wallclock_us);

}  // namespace tavric_host::av1_worker
