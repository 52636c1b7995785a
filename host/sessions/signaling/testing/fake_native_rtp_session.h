// A scripted session for the native RTP controller's tests: it records the
// targets set, the NACK lists offered, the keys forced and armed, and lets a
// test set Game mode, the GoogCC attachment, the bound codec, the start-up key
// repair and the rate-recovery answers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/sessions/signaling/native_rtp_controller.h"

namespace tavric_host::signaling::testing {

class FakeRecovery final : public RateRecovery {
 public:
  RecoveryOutcome update(std::optional<DeliverySample> sample, Instant now, std::uint32_t current,
                         std::uint32_t) override {
    // Game steps are recorded apart from desktop ones, so a test can tell which path the
    // controller took; the current rate comes back unchanged.
    game_steps.push_back({now, sample});
    return {.target_bps = current, .state = "steady"};
  }
  RecoveryOutcome update_desktop(std::optional<DeliverySample> sample, Instant now, std::uint32_t current,
                                 std::uint32_t, const RateCounters&, bool) override {
    desktop_steps.push_back({now, sample});
    // Without `next_target` the current rate is held. Neither scripted answer is used up: both
    // repeat until the test changes them.
    return {.target_bps = next_target.value_or(current), .state = next_state};
  }
  std::optional<RecoveryOutcome> expire_desktop(Instant now, std::uint32_t, const RateCounters&) override {
    // With a probe started at 10 s, a call at 11.9 s gives nothing and one at 12 s expires it. The
    // reset makes each started probe expire once; `deadline` plays no part here.
    if (!probe_started || now - *probe_started < std::chrono::seconds(2)) return std::nullopt;
    probe_started.reset();
    ++expiries;
    return RecoveryOutcome{.target_bps = 1'000'000, .state = "probe-expired", .probe_id = 9, .publish = true};
  }
  std::optional<RecoveryOutcome> verify(const RecoveryOutcome&, bool, std::optional<std::uint64_t>, const RateCounters&,
                                        Instant) override {
    return RecoveryOutcome{.target_bps = 1'200'000, .state = "probe-inconclusive"};
  }
  bool probe_running() const override { return probe_started.has_value(); }
  bool probe_has_deadline() const override { return probe_started.has_value() && deadline; }
  std::optional<std::uint64_t> probe_id() const override {
    // The same 9 that expire_desktop puts in its outcome, so the running probe and its expiry
    // match.
    return probe_started ? std::optional<std::uint64_t>(9) : std::nullopt;
  }

  struct Step {
    Instant at;
    std::optional<DeliverySample> sample;
  };
  std::vector<Step> game_steps;
  std::vector<Step> desktop_steps;
  std::optional<std::uint32_t> next_target;
  std::string next_state = "insufficient-evidence";
  // Set by the test to start a probe, since no method here does; expire_desktop clears it.
  std::optional<Instant> probe_started;
  bool deadline = false;
  int expiries = 0;
};

// Arming succeeds every time, and the count reveals a claim armed twice.
class FakeClaim final : public KeyClaim {
 public:
  bool arm() override {
    ++armed;
    return true;
  }
  int armed = 0;
};

// Answers come from public fields the test sets, and calls are kept in counters and lists. Apart
// from the start-up repair record these are unlocked, so the test and the controller must not
// touch them at the same time.
class FakeSession final : public NativeRtpSession {
 public:
  std::uint32_t target_bps() override { return target; }
  void set_target_bps(std::uint32_t bps) override {
    // The floor is applied before recording: asking for 100,000 stores and lists 400,000, so
    // `targets_set` shows effective targets, not requested ones.
    target = std::max<std::uint32_t>(bps, 400'000);
    targets_set.push_back(target);
  }
  void set_congested() override { ++congested; }
  bool googcc_attached() override { return googcc; }
  bool game_mode() override { return game; }
  std::optional<bool> bound_av1() override { return av1; }
  void observe_twcc(const rtcp::TransportFeedback&, Instant) override { ++twcc_observed; }
  std::optional<DeliverySample> take_delivery(Instant) override {
    ++deliveries_taken;
    // A sample is handed out once and the field is left empty; the counter also rises for takes
    // that find nothing.
    return std::exchange(delivery, std::nullopt);
  }
  bool caught_up(Instant) override { return true; }
  RateCounters rate_counters() override { return {}; }
  void publish_probe(const RecoveryOutcome& outcome, bool publish) override {
    // Keeps the `publish` argument, which may differ from the outcome's own `publish` field.
    published.push_back({outcome.probe_id, publish});
  }
  RateRecovery& recovery() override { return rate_recovery; }
  bool has_nack_inbox() override { return inbox; }
  // Accepts every list whatever `inbox` says; that flag only answers has_nack_inbox.
  bool nack_try_send(std::vector<std::uint16_t> numbers, std::uint64_t) override {
    nacks.push_back(std::move(numbers));
    return true;
  }
  bool idle_pli_delta_trial_on() override { return false; }
  void note_known_loss(Instant) override {}
  bool first_key_wire_trace() override { return wire_trace; }
  bool rtx_writer_installed() override { return rtx_writer; }
  std::optional<std::uint32_t> repaired_media_ssrc() override { return repaired_ssrc; }
  bool with_startup_repair(const std::function<bool(lane_pump::native_startup_repair::StartupKeyRepair&)>& f) override {
    // `f` runs with the record's lock held, so it must not call back into this method. A test that
    // inspects the record through `repair` meanwhile takes the same lock.
    const std::lock_guard lock(repair->mutex);
    return f(repair->record);
  }
  bool has_feedback() override { return feedback; }
  void force_zc_keyframe(std::string_view why) override { forced.emplace_back(why); }
  std::shared_ptr<KeyClaim> prepare_key_claim() override { return claim; }
  bool idle_pli_try_hold(const std::shared_ptr<KeyClaim>&) override { return false; }
  void stage_seeded_startup_key() override {}
  std::optional<Instant> rtcp_heard() override { return heard; }
  void note_rtcp_heard(Instant at) override { heard = at; }
  std::uint64_t wallclock_us() override { return 1'000'000; }

  std::uint32_t target = 3'000'000;
  std::vector<std::uint32_t> targets_set;
  int congested = 0;
  bool googcc = false;
  bool game = false;
  // Three states: true, false, or empty for no answer; the default is a definite false.
  std::optional<bool> av1 = false;
  int twcc_observed = 0;
  int deliveries_taken = 0;
  std::optional<DeliverySample> delivery;
  std::vector<std::pair<std::optional<std::uint64_t>, bool>> published;
  FakeRecovery rate_recovery;
  bool inbox = true;
  bool wire_trace = false;
  std::vector<std::vector<std::uint16_t>> nacks;
  std::optional<std::uint32_t> repaired_ssrc;
  bool rtx_writer = false;
  // The record a pump would register its keys in.
  std::shared_ptr<lane_pump::native_startup_repair::SharedStartupRepair> repair =
      std::make_shared<lane_pump::native_startup_repair::SharedStartupRepair>();
  bool feedback = false;
  std::vector<std::string> forced;
  // Null until a test supplies one, so by default prepare_key_claim returns no claim.
  std::shared_ptr<KeyClaim> claim;
  std::optional<Instant> heard;
};

}  // namespace tavric_host::signaling::testing
