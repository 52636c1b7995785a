// Forcing key frames on zero-copy capture chains, and the test that ends a
// link warm-up early.
//
// `force_zc_keyframe_why` counts the forced key (on the counter its caller
// hands in, the chain's `forced_keys`), logs it
// with the chain's geometry band (its `GeometryBand`, held in the chain's
// tables; "full" for a caller that hands none), records it in the forced-key
// ring its caller hands in (`tier_select::ForcedKeyRing`; none: not recorded)
// and arms it on the chain(s).
// `force_owned_recovery` goes through the chain's recovery owner when it
// manages recovery, otherwise arms the chain by reason. Arming reaches the
// capture chains through the `KeyframeHooks` each caller hands in (the chain
// registry's route in the host).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host-control/ports/dispatch/outcomes.h"
#include "host/media/chain_api/chain_hints.h"

namespace tavric_host::tier_select {
class ForcedKeyRing;
}

namespace tavric_host::adaptive {

struct KfTarget {
  bool all_streams = false;
  std::uint32_t sid = 0;  // the stream when not all

  static KfTarget stream(std::uint32_t sid) { return {false, sid}; }
  static KfTarget all() { return {true, 0}; }
  // "Stream(3)" or "AllStreams".
  std::string diagnostic() const;
};

class KeyframeHooks {
 public:
  virtual ~KeyframeHooks() = default;
  // Arms a key frame on the target's chain(s).
  virtual void arm_force_kf(const KfTarget& target) = 0;
};

// One chain's geometry band label: "full", "logical" or "floor"; a chain
// without a band noted reads as "full". A chain's `chain_api::ChainTables`
// holds it.
class GeometryBand {
 public:
  void note(std::string_view band);
  std::string label() const;

 private:
  mutable std::mutex mu_;
  std::string band_ = "full";
};

// Without `hooks` the key is counted on `count`, logged and recorded in
// `ring` (when one is handed), but no chain is armed. The log carries
// `band`'s label ("full" without one).
void force_zc_keyframe_why(std::string_view why, const KfTarget& target, KeyframeHooks* hooks,
                           chain_api::ForcedKeyCount& count, const GeometryBand* band = nullptr,
                           tier_select::ForcedKeyRing* ring = nullptr);

struct RecoveryDetails {
  bool permission = false;
  std::optional<std::uint64_t> value;
};

// What a recovery-owned capture chain offers.
class OwnedChain {
 public:
  virtual ~OwnedChain() = default;
  virtual bool managed_recovery() = 0;
  // The owner's decision (0 joined, 1 armed), or none when it refuses.
  virtual std::optional<std::uint8_t> arm_managed_recovery(tavric_host_control::ports::dispatch::KeyframeReason reason,
                                                           const RecoveryDetails& details) = 0;
  // 0 joined a pending attempt, 1 armed, 2 refused.
  virtual std::uint8_t arm_keyframe_kind(bool flag, std::uint8_t kind, std::optional<std::uint64_t> value) = 0;
};

// The request back when a key frame was armed or joined, none when refused.
// A physical key armed is counted on `count`, and one armed for a reason of
// the ring's table recorded in `ring` (when one is handed).
std::optional<tavric_host_control::ports::dispatch::KeyframeRequest> force_owned_recovery(
    OwnedChain& chain, const tavric_host_control::ports::dispatch::KeyframeRequest& request,
    std::optional<RecoveryDetails> details, bool fresh, chain_api::ForcedKeyCount& count,
    tier_select::ForcedKeyRing* ring = nullptr);

// The link tick's delivery view while warming up.
struct WarmupSnapshot {
  bool warming = false;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t delivered = 0;  // bytes per second
  std::uint64_t sample_age_us = 0;
  std::uint64_t samples = 0;
};
// True when the delivered rate cannot hold `rung_bps`: a lower rung fits.
bool warmup_escape(const WarmupSnapshot& snapshot, std::uint32_t rung_bps);

}  // namespace tavric_host::adaptive
