// The host's side of RTCP for one native RTP video session: TWCC feedback to
// the send book, NACKs to the pump's inbox, picture loss to at most one key a
// second, a send-rate target from receiver reports when neither TWCC nor a
// congestion controller drives it, rate recovery from TWCC evidence, and an
// end after 15 s of RTCP silence (60 s before the first).
//
// `NativeRtpController` is the state and what it does with each batch, tick
// and deadline, on instants it is given; `native_rtp_controller_with_reader`
// is the task that waits for them on the runtime's clock. The session's
// shared handles (its send statistics, send book, NACK inbox, start-up key
// repair, rate-recovery machine) are reached through `NativeRtpSession`.
//
//   auto controller = native_rtp_controller(session, reader, twcc, hevc_capable, hevc_registry, end_policy);
//   std::string why = co_await std::move(controller);   // one of the `kEnd...` texts
//
// Two writers of one target: when a congestion controller is attached the
// ladder, the evaluations and the probe expiry never run, so nothing here
// writes the target; TWCC still reaches the send book.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/lanes/lane_pump/native_repair/native_startup_repair.h"
#include "host/platform/logging/log_budget.h"
#include "host/policy/adaptive/hevc.h"
#include "host/policy/native_rtp_feedback/delivery_window.h"
#include "host/policy/native_rtp_feedback/recovery.h"
#include "host/policy/native_rtp_feedback/send_book.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/rtcp/packet.h"

namespace tavric_host::signaling {

using platform::runtime::Duration;
using platform::runtime::Instant;
namespace rtcp = platform::webrtc::rtcp;

inline constexpr std::string_view kEndGoogccGame = "selected native GoogCC requires reconnect for Game";
inline constexpr std::string_view kEndAv1Game = "fixed native AV1 is Desktop-only; reconnect for Game";
inline constexpr std::string_view kEndReaderPrefix = "native RTCP reader ended: ";
inline constexpr std::string_view kEndLiveness = "native RTP feedback liveness deadline expired";

// The fallback rungs, bits per second.
inline constexpr std::uint32_t kRungs[8] = {400'000,   750'000,   1'500'000,  3'000'000,
                                            6'000'000, 9'000'000, 15'000'000, 24'000'000};
std::size_t rung_index(std::uint32_t bps) noexcept;
// TAVRIC_RTP_TOP_KBPS as it reads: an unsigned decimal (a leading "+"
// allowed) times 1000, saturating; anything else 24,000,000.
std::uint32_t top_bps_from(std::optional<std::string_view> text) noexcept;

// TWCC delivery evidence of one evaluation period.
struct DeliverySample {
  bool sparse = false;
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  std::uint64_t delivered_bps = 0;
  std::uint64_t sent_bps = 0;
  std::uint64_t media_sent_bps = 0;
  std::uint64_t delay_growth_ms = 0;
  // The probe cluster's packets in the period.
  std::uint64_t probe_received = 0;
  std::uint64_t probe_lost = 0;
  std::uint64_t probe_delay_growth_ms = 0;
  // The window's whole evidence, as the rate machine reads it.
  native_rtp_feedback::DeliveryEvidence evidence;
};

// The send book's rate counters, copied under its lock.
struct RateCounters {
  std::uint64_t sent_bytes = 0;
  std::uint64_t media_sent_bytes = 0;
  // The probe being written, as far as feedback covered it.
  native_rtp_feedback::ProbeTally tally;
};

// One step of rate recovery.
struct RecoveryOutcome {
  std::uint32_t target_bps = 0;
  std::string state;
  std::optional<std::uint64_t> probe_id;
  // The probe the send path is to run (published with the outcome).
  std::optional<native_rtp_feedback::ProbePlan> plan;
  bool publish = false;
  // The probe's train and what the machine holds of it; 0 when unknown.
  std::uint64_t probe_bps = 0;
  std::uint64_t probe_active_ms = 0;
  std::uint64_t backoff_capacity_bps = 0;
  std::uint64_t probe_train_bps = 0;
  std::uint64_t probe_train_ms = 0;
};

// The rate-recovery machine of the session's send path.
class RateRecovery {
 public:
  virtual ~RateRecovery() = default;
  virtual RecoveryOutcome update(std::optional<DeliverySample> sample, Instant now, std::uint32_t current,
                                 std::uint32_t top) = 0;
  virtual RecoveryOutcome update_desktop(std::optional<DeliverySample> sample, Instant now, std::uint32_t current,
                                         std::uint32_t top, const RateCounters& counters, bool idle) = 0;
  // An outcome only when a running desktop probe outlived its window.
  // `current`: the session's target now (a cut made while the probe ran stands).
  virtual std::optional<RecoveryOutcome> expire_desktop(Instant now, std::uint32_t current,
                                                        const RateCounters& counters) = 0;
  // What the expired probe showed; none without a decision.
  virtual std::optional<RecoveryOutcome> verify(const RecoveryOutcome& expired, bool was_running,
                                                std::optional<std::uint64_t> probe, const RateCounters& counters,
                                                Instant now) = 0;
  virtual bool probe_running() const = 0;
  virtual bool probe_has_deadline() const = 0;
  virtual std::optional<std::uint64_t> probe_id() const = 0;
};

// A key-frame claim prepared on the session's retained producer.
class KeyClaim {
 public:
  virtual ~KeyClaim() = default;
  // False when the claim went stale.
  virtual bool arm() = 0;
};

// What the controller reaches of its session.
class NativeRtpSession {
 public:
  virtual ~NativeRtpSession() = default;
  virtual std::uint32_t target_bps() = 0;
  // Raises below 400,000 and republishes the primary targets.
  virtual void set_target_bps(std::uint32_t bps) = 0;
  virtual void set_congested() = 0;
  virtual bool googcc_attached() = 0;
  virtual bool game_mode() = 0;
  // The bound native policy's codec is AV1 (none: no policy bound).
  virtual std::optional<bool> bound_av1() = 0;

  virtual void observe_twcc(const rtcp::TransportFeedback& feedback, Instant now) = 0;
  virtual std::optional<DeliverySample> take_delivery(Instant now) = 0;
  virtual bool caught_up(Instant now) = 0;
  virtual RateCounters rate_counters() = 0;
  virtual void publish_probe(const RecoveryOutcome& outcome, bool publish) = 0;
  virtual RateRecovery& recovery() = 0;

  virtual bool has_nack_inbox() = 0;
  virtual bool nack_try_send(std::vector<std::uint16_t> sequence_numbers, std::uint64_t received_us) = 0;
  virtual bool idle_pli_delta_trial_on() = 0;
  virtual void note_known_loss(Instant now) = 0;
  virtual bool first_key_wire_trace() = 0;

  virtual bool rtx_writer_installed() = 0;
  // The media SSRC the bound RTX stream repairs; none while unbound.
  virtual std::optional<std::uint32_t> repaired_media_ssrc() = 0;
  // Runs `f` on the session's start-up key repair record, the one its pump
  // registers keys in, under the record's mutex; false without a record.
  virtual bool with_startup_repair(
      const std::function<bool(lane_pump::native_startup_repair::StartupKeyRepair&)>& f) = 0;
  // Reference mode: no session feedback book.
  virtual bool has_feedback() = 0;
  virtual void force_zc_keyframe(std::string_view why) = 0;
  virtual std::shared_ptr<KeyClaim> prepare_key_claim() = 0;
  // True when the idle trial kept the claim (a delta frame answers).
  virtual bool idle_pli_try_hold(const std::shared_ptr<KeyClaim>& claim) = 0;
  virtual void stage_seeded_startup_key() = 0;

  // The latest RTCP heard on any reader of the connection.
  virtual std::optional<Instant> rtcp_heard() = 0;
  virtual void note_rtcp_heard(Instant at) = 0;
  virtual std::uint64_t wallclock_us() = 0;
  // Reference mode: closes the peer connection, if it still exists, and
  // waits for the close (its result ignored). Actor mode has none.
  virtual platform::runtime::Task<void> close_peer() { co_return; }
};

// The switches read once for the controller.
struct ControllerSwitches {
  std::uint32_t top_bps = kRungs[7];
  bool current_key_pli_repair = true;
  bool startup_pli_repair = true;
  // The send path's evidence switches, shown beside each evaluation.
  bool stretched_subset = false;
  bool stale_response = false;
  // From the environment (TAVRIC_RTP_TOP_KBPS, TAVRIC_NATIVE_CURRENT_KEY_PLI_REPAIR,
  // TAVRIC_NATIVE_STARTUP_PLI_REPAIR, TAVRIC_NATIVE_STRETCHED_SUBSET,
  // TAVRIC_NATIVE_STALE_RESPONSE).
  static ControllerSwitches from_environment();
};

// A batch of RTCP and where it came from.
struct RtcpBatch {
  std::vector<rtcp::Packet> packets;
  bool from_media_reader = false;
  std::shared_ptr<KeyClaim> claim;
};

class NativeRtpController {
 public:
  NativeRtpController(std::shared_ptr<NativeRtpSession> session, ControllerSwitches switches, Instant now);
  // Logs what the summaries of the viewer's NACKs and PLIs still hold.
  ~NativeRtpController();
  NativeRtpController(const NativeRtpController&) = delete;
  NativeRtpController& operator=(const NativeRtpController&) = delete;

  // The Game-mode checks of a turn: the text to end with, if any.
  std::optional<std::string_view> game_check();
  Duration tick_period() const;
  bool tick_enabled() const;
  Instant liveness_deadline() const;
  // The deadline fired: true when it has really passed (the task ends).
  bool liveness_expired(Instant now) const;
  // A batch (a read, one TWCC packet from the RTX reader, or a tick's empty one).
  void handle(RtcpBatch batch, Instant now);

  const NativeRtpSession& session() const { return *session_; }

 private:
  void media_bookkeeping(const RtcpBatch& batch, Instant now);
  void on_twcc(const rtcp::TransportFeedback& feedback, Instant now);
  void on_nack(const rtcp::Nack& nack, Instant now);
  void on_pli(RtcpBatch& batch, Instant now);
  bool pli_coalesced(Instant now);
  void on_receiver_report(const rtcp::ReceiverReport& report, Instant now);
  void nack_flood(const rtcp::Nack& nack, Instant now);
  bool ladder_active(Instant now) const;
  void step_down(std::size_t rung, Instant now);
  void evaluate(bool game, Instant now);
  void expire_probe(Instant now);
  void after_batch(Instant now);
  void log_nacks(const logging::EventTally::Summary& s) const;
  void log_coalesced(const logging::EventTally::Summary& s) const;

  std::shared_ptr<NativeRtpSession> session_;
  ControllerSwitches switches_;
  bool googcc_attached_;
  Instant started_at_;
  Instant media_rtcp_at_;
  bool silence_noticed_ = false;
  Instant last_twcc_at_;
  std::uint64_t twcc_feedbacks_ = 0;
  std::uint64_t twcc_packets_ = 0;
  std::uint64_t twcc_logged_at_fb_ = 0;
  std::optional<Instant> twcc_logged_at_;
  bool twcc_seen_ = false;
  Instant last_evaluation_at_;
  Instant last_step_down_at_;
  std::optional<std::size_t> step_down_rung_;
  Instant hold_until_;
  std::uint32_t clean_rrs_ = 0;
  std::uint32_t prev_total_lost_ = 0;
  Instant nack_window_start_;
  std::uint32_t nack_window_count_ = 0;
  Instant last_pli_forward_at_;
  // Each NACK pair (its sequence numbers; the ones the inbox refused) and
  // each coalesced PLI is a DEBUG line; INFO has a summary a second.
  logging::EventTally nack_arrivals_;
  logging::EventTally coalesced_plis_;
};

// One outstanding read of the video sender's RTCP.
class RtcpReader {
 public:
  virtual ~RtcpReader() = default;
  virtual platform::runtime::Task<std::expected<std::vector<rtcp::Packet>, std::string>> read() = 0;
};

// The session's HEVC registration and policy guard, given back once when the
// controller ends or is dropped.
struct ControllerLease {
  std::function<void()> release;
  ControllerLease() = default;
  explicit ControllerLease(std::function<void()> r) : release(std::move(r)) {}
  ControllerLease(ControllerLease&& o) noexcept : release(std::exchange(o.release, nullptr)) {}
  ControllerLease& operator=(ControllerLease&&) = delete;
  ControllerLease(const ControllerLease&) = delete;
  ControllerLease& operator=(const ControllerLease&) = delete;
  ~ControllerLease() {
    if (release) release();
  }
};

// The controller task: never completes successfully; its error is one of the
// end texts. TWCC from the RTX reader arrives on `twcc` (closed: switched off).
platform::runtime::Task<std::string> native_rtp_controller_with_reader(
    std::shared_ptr<NativeRtpSession> session, std::shared_ptr<RtcpReader> reader,
    std::shared_ptr<platform::runtime::mpsc::Receiver<rtcp::TransportFeedback>> twcc, ControllerSwitches switches,
    ControllerLease lease);

// The controller of one session, its switches read from the environment:
// registers the viewer's HEVC capability in `hevc` (the host's registry;
// none: one of the controller's own) at once and keeps it, with the
// session's policy hold (`end_policy` runs when the hold is given back), until
// the task ends or is dropped.
platform::runtime::Task<std::string> native_rtp_controller(
    std::shared_ptr<NativeRtpSession> session, std::shared_ptr<RtcpReader> reader,
    std::shared_ptr<platform::runtime::mpsc::Receiver<rtcp::TransportFeedback>> twcc, bool hevc_capable,
    std::shared_ptr<adaptive::HevcRegistry> hevc, std::function<void()> end_policy);

}  // namespace tavric_host::signaling
