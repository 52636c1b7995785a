// The native RTP controller's view of a real session: its send statistics
// (target rate, send book, RTCP-heard time, the coordinator that marks the
// congestion controller attached), the NACK inbox the pump's repair reads,
// the pump's key request, the RTX binding and the host's game mode.
//
//   auto session = std::make_shared<NativeTxSession>(NativeTxSessionParts{
//       .stats = stats, .nacks = inbox_tx, .keys = keys, .rtx = rtx_slot, .game = game});
//   auto ended = co_await native_rtp_controller(session, reader, twcc, false, hevc_registry, nullptr);
//
// Its rate-recovery machine (`RtcpRecovery`) runs only while no congestion
// controller is attached; with one attached (the way the native root runs
// the controller) nothing asks it. A probe it plans is published to the
// send book, so feedback on the probe's packets is told apart. Its
// picture-loss answer is a key asked of the running stream's gate
// for the viewer's picture loss (a request the chain coalesces into a key
// already on its way); the controller's spacing keeps those at most one a
// second. With the peer's idle trials (`idle_trials`) each PLI's key is a
// claim offered to them first: on a still primary the next ordinary delta
// may answer it, and a known loss (a NACK) ends their speculation.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "host/lanes/lane_pump/native_pump/idle_trials.h"
#include "host/lanes/native_rtp/native_video.h"
#include "host/media/game_mode/game_mode.h"
#include "host/platform/native_nack_inbox/nack_inbox.h"
#include "host/policy/adaptive/native_tx.h"
#include "host/policy/native_rtp_feedback/delivery_window.h"
#include "host/policy/native_rtp_feedback/rtx_tap.h"
#include "host/sessions/signaling/native_rtp_controller.h"
#include "host/sessions/signaling/rtcp_recovery.h"

namespace tavric_host::signaling {

// The evidence of a closed delivery window as the controller's sample.
DeliverySample delivery_sample(const native_rtp_feedback::DeliveryEvidence& evidence);

struct NativeTxSessionParts {
  std::shared_ptr<adaptive::NativeTxStats> stats;
  // None: NACKs are not forwarded.
  std::optional<native_nack_inbox::Sender> nacks;
  // Where a key is asked for: the running stream's gate, at once.
  std::shared_ptr<native_rtp::KeyRequests> keys;
  std::shared_ptr<native_rtp_feedback::RtxSlot> rtx;
  std::shared_ptr<const game_mode::GameMode> game;
  // The session sends fixed AV1.
  bool av1 = false;
  // The start-up key repair record the session's pump registers its keys
  // in; none: no PLI is coalesced.
  std::shared_ptr<lane_pump::native_startup_repair::SharedStartupRepair> startup_repair;
  // The peer's idle picture-loss trials; none: every PLI asks its key.
  std::shared_ptr<lane_pump::native_pump::IdleTrials> idle_trials;
};

class NativeTxSession final : public NativeRtpSession {
 public:
  explicit NativeTxSession(NativeTxSessionParts parts) : parts_(std::move(parts)) {}
  // Tests: the rate machine's switches instead of the environment's.
  NativeTxSession(NativeTxSessionParts parts, native_rtp_feedback::RecoverySwitches switches)
      : parts_(std::move(parts)), recovery_(switches) {}

  std::uint32_t target_bps() override { return parts_.stats->target_bps(); }
  void set_target_bps(std::uint32_t bps) override { parts_.stats->set_target_bps(bps); }
  void set_congested() override { parts_.stats->note_rate_decrease(); }
  bool googcc_attached() override { return parts_.stats->coordinator() != nullptr; }
  bool game_mode() override { return game_mode::on(parts_.game.get()); }
  std::optional<bool> bound_av1() override;

  void observe_twcc(const rtcp::TransportFeedback& feedback, Instant now) override;
  std::optional<DeliverySample> take_delivery(Instant now) override;
  bool caught_up(Instant now) override;
  RateCounters rate_counters() override;
  void publish_probe(const RecoveryOutcome& outcome, bool publish) override;
  RateRecovery& recovery() override { return recovery_; }

  bool has_nack_inbox() override { return parts_.nacks.has_value(); }
  bool nack_try_send(std::vector<std::uint16_t> sequence_numbers, std::uint64_t received_us) override;
  bool idle_pli_delta_trial_on() override { return parts_.idle_trials != nullptr; }
  void note_known_loss(Instant now) override;
  bool first_key_wire_trace() override;

  bool rtx_writer_installed() override { return parts_.rtx && parts_.rtx->get().has_value(); }
  std::optional<std::uint32_t> repaired_media_ssrc() override {
    auto bound = parts_.rtx ? parts_.rtx->get() : std::nullopt;
    return bound ? std::optional<std::uint32_t>(bound->media_ssrc) : std::nullopt;
  }
  bool with_startup_repair(const std::function<bool(lane_pump::native_startup_repair::StartupKeyRepair&)>& f) override;
  // Only the idle trials need a PLI's key as a claim.
  bool has_feedback() override { return parts_.idle_trials != nullptr; }
  void force_zc_keyframe(std::string_view why) override;
  // A claim on the running stream's gate: arming it asks the PLI's key once.
  std::shared_ptr<KeyClaim> prepare_key_claim() override;
  bool idle_pli_try_hold(const std::shared_ptr<KeyClaim>& claim) override;
  void stage_seeded_startup_key() override {}

  std::optional<Instant> rtcp_heard() override { return parts_.stats->rtcp_heard()->last(); }
  void note_rtcp_heard(Instant at) override { parts_.stats->rtcp_heard()->heard(at); }
  std::uint64_t wallclock_us() override;

  // Keys the session asked for.
  std::uint64_t keys_requested() const noexcept { return keys_requested_->load(std::memory_order_relaxed); }

 private:
  NativeTxSessionParts parts_;
  RtcpRecovery recovery_;
  // The probe whose window the book holds (the controller's task only).
  std::optional<std::uint32_t> published_probe_;
  std::mutex window_mutex_;
  native_rtp_feedback::DeliveryWindow window_;
  std::shared_ptr<std::atomic<std::uint64_t>> keys_requested_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace tavric_host::signaling
