// Tier selection: once per link tick of the primary chain, whether the chain
// sends its base layer through the main (H.264/HEVC) tier or the AV1 tier.
//
// Two triggers lead to AV1: the main encoder cannot hold a usable frame rate
// (`Cadence`, mode `Triage`), or its key frames take too long to deliver and
// eat too much of the budget (`KeyCost`, mode `KeySaver`, only with the
// key-saver switch). A trigger must persist two ticks; with the key saver it
// then arms for two more; a trial runs the other tier while the viewer's
// decoding is measured and commits only when it proves itself. Rejections
// back off 60, 120, then 240 s; switches are rate-limited.
//
// The owner builds a `TierInput` each tick, calls `tick`, copies `tier()` into
// the ladder controller and logs the event:
//
//   TierSelect select(session_key_ledger, av1_ring, key_saver_rates);
//   if (auto event = select.tick(input)) log(event_text(*event));
//   ladder.set_tier(select.tier());
//
// While the key-saver tier runs, its frame rate is this session's entry on the
// key-saver board (key_saver_fps.h); `end()` or destruction removes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/policy/tier_select/av1_ring.h"
#include "host/policy/tier_select/key_ledger.h"
#include "host/policy/tier_select/key_saver_fps.h"
#include "media-core/ladder/ladder.h"

namespace tavric_host::tier_select {

using media_core::ladder::Tier;

enum class Mode : std::uint8_t { Triage = 0, KeySaver = 1 };
enum class Trigger : std::uint8_t { KeyCost = 0, Cadence = 1 };
std::string_view name_of(Mode mode) noexcept;
std::string_view name_of(Trigger trigger) noexcept;

// The highest budget a mode runs AV1 at.
constexpr std::uint32_t av1_budget_limit(Mode mode) noexcept { return mode == Mode::Triage ? 1'500'000 : 3'000'000; }

// `TAVRIC_AV1_KEY_SAVER` = "1", read once.
bool key_saver_enabled();
// Test-only `TAVRIC_TEST_TIER` = "av1", read once: every session is held on
// the AV1 tier while AV1 is available (no trigger, no trial) and leaves it
// when AV1 becomes unavailable, so an end-to-end test can put a viewer on
// the AV1 tier whatever its main encoder does. Never set in a deployment.
bool test_tier_av1();

struct Armed {
  Trigger trigger = Trigger::Cadence;
  bool operator==(const Armed&) const = default;
};
struct TrialStarted {
  Tier to = Tier::Av1;
  double reference_fps = 0;
  bool operator==(const TrialStarted&) const = default;
};
struct Accepted {
  Tier to = Tier::Av1;
  double fps = 0;
  double reference_fps = 0;
  bool better = false;
  bool trial_bound = false;
  bool operator==(const Accepted&) const = default;
};
struct DegradedHeld {
  double fps = 0;
  double reference_fps = 0;
  bool better = false;
  bool trial_bound = false;
  bool operator==(const DegradedHeld&) const = default;
};
struct FreshnessRecovered {
  Tier to = Tier::Av1;
  double fps = 0;
  bool operator==(const FreshnessRecovered&) const = default;
};
struct Rejected {
  Tier to = Tier::Av1;
  std::string why;
  double fps = 0;
  double reference_fps = 0;
  std::uint64_t retry_s = 0;
  bool better = false;
  bool trial_bound = false;
  bool operator==(const Rejected&) const = default;
};
struct Inconclusive {
  Tier to = Tier::Av1;
  std::string why;
  bool operator==(const Inconclusive&) const = default;
};
struct Left {
  Tier from = Tier::Av1;
  std::string why;
  bool operator==(const Left&) const = default;
};
using Event =
    std::variant<Armed, TrialStarted, Accepted, DegradedHeld, FreshnessRecovered, Rejected, Inconclusive, Left>;

// "Rejected to=Av1 why=cadence fps=4 ...": the variant, then its fields.
std::string event_text(const Event& event);

struct TierInput {
  std::optional<double> main_floor_fps;
  double main_fps = 0;
  std::uint32_t main_secs = 0;
  std::uint32_t main_limited_secs = 0;
  std::uint32_t main_shed_secs = 0;
  std::uint32_t main_submitted = 0;
  std::optional<std::uint32_t> decoded_frames;  // decoded by the viewer in the window
  std::uint64_t now_us = 0;                     // wall clock
  std::uint64_t age_ms = 0;                     // presentation age at the viewer
  std::uint64_t backlog_ms = 0;
  double av1_qp50 = 0;
  std::uint64_t av1_enc_ms = 0;
  std::uint32_t av1_sub = 0;
  std::uint32_t av1_emit = 0;
  std::uint32_t av1_fps = 0;
  std::uint32_t av1_deltas = 0;
  std::uint32_t av1_rb = 0;
  std::uint64_t key_med_ms = 0;
  double key_share = 0;
  std::uint32_t keys_30s = 0;
  std::uint32_t key_loop_30s = 0;
  std::uint32_t budget_bps = 0;
  std::uint32_t window_secs = 0;
  bool av1_available = false;  // both link AV1 flags and a healthy encoder
  bool hold = false;           // a ladder trial or capacity probe in flight
  bool key_saver = false;
  std::optional<Tier> applied_tier;  // the codec the chain actually publishes
};

// What the path being left showed when a switch was first considered: the
// figures a trial is judged against.
struct TierReference {
  double fps = 0;
  std::uint64_t age_ms = 0;
  std::uint64_t backlog_ms = 0;
  std::uint64_t key_med_ms = 0;
  double key_share = 0;
  std::uint32_t keys = 0;
  std::uint32_t budget_bps = 0;

  // The figures of `in`, at the viewer's `decoded_fps`.
  static TierReference of(const TierInput& in, double decoded_fps);
};

struct ArmedTier {
  std::optional<std::uint64_t> hevc_key_bytes;
  TierReference reference;
  std::uint32_t clear_ticks = 0;
  std::uint32_t armed_ticks = 0;
  Trigger trigger = Trigger::Cadence;
  Mode mode = Mode::Triage;
};

struct TierTrial {
  std::optional<std::uint64_t> hevc_key_bytes;
  std::optional<std::uint64_t> idle_since_us;
  std::uint64_t started_us = 0;
  TierReference reference;
  std::uint32_t apply_wait_ticks = 0;
  std::uint32_t good_ticks = 0;
  Tier to = Tier::Av1;
  Tier from = Tier::Main;
  Mode mode = Mode::Triage;
  bool applied = false;
  bool degraded = false;
};

inline constexpr std::uint64_t kSwitchWindowUs = 300'000'000;

class TierSelect {
 public:
  // The ring and the board are the host's; both outlive the selector.
  TierSelect(std::shared_ptr<const KeyLedger> key_ledger, const Av1Ring& av1, KeySaverRates& rates);

  std::optional<Event> tick(const TierInput& in);
  // The session ends: its key-saver rate is withdrawn.
  void end() { fps_entry_.clear(); }

  // Appends `now_us` and drops the switches 300 s or more older than it.
  void record_switch(std::uint64_t now_us);

  Tier tier() const noexcept { return tier_; }
  std::optional<Mode> mode() const noexcept { return mode_; }
  bool degraded() const noexcept { return degraded_; }
  const std::optional<ArmedTier>& armed() const noexcept { return armed_; }
  const std::optional<TierTrial>& trial() const noexcept { return trial_; }
  std::uint64_t next_allowed_us() const noexcept { return next_allowed_us_; }
  std::uint32_t rejections() const noexcept { return rejections_; }
  const std::vector<std::uint64_t>& switches() const noexcept { return switches_; }

 private:
  struct Verdict {
    bool accept = false;
    bool degraded = false;
    const char* why = "";
  };

  // The test switch's selection: AV1 whenever it is available.
  std::optional<Event> forced_av1(const TierInput& in, double decoded_fps);
  std::optional<Event> main_idle(const TierInput& in, double decoded_fps);
  std::optional<Event> run_armed(const TierInput& in, ArmedTier armed);
  std::optional<Event> run_trial(const TierInput& in, TierTrial trial, double decoded_fps);
  std::optional<Event> av1_idle(const TierInput& in, double decoded_fps);
  Verdict key_saver_verdict(const TierInput& in, const TierTrial& t, double decoded_fps) const;
  Event start_trial(TierTrial trial);
  Event leave_to_main(Tier from, const char* why);
  // Returns the back-off in whole seconds.
  std::uint64_t back_off(std::uint64_t now_us);
  bool switch_busy(std::uint64_t now_us) const;
  void publish_key_saver_fps(const TierInput& in);

  std::shared_ptr<const KeyLedger> key_ledger_;
  const Av1Ring* av1_;
  KeySaverRates::Entry fps_entry_;

  Tier tier_ = Tier::Main;
  std::optional<Mode> mode_;
  bool degraded_ = false;
  double reference_fps_ = 0;
  std::uint32_t recover_ticks_ = 0;
  bool av1_accepted_ = false;
  std::uint32_t budget_at_accept_ = 0;
  double fps_at_accept_ = 0;
  double last_decoded_fps_ = 0;
  double main_fps_ = 0;
  std::optional<ArmedTier> armed_;
  std::optional<TierTrial> trial_;
  std::vector<std::uint64_t> switches_;
  std::uint64_t next_allowed_us_ = 0;
  std::uint32_t cadence_ticks_ = 0;
  std::uint32_t keycost_ticks_ = 0;
  std::uint32_t rejections_ = 0;
  std::uint32_t above_ticks_ = 0;
  bool fps_published_ = false;
};

}  // namespace tavric_host::tier_select
