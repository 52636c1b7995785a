// The native RTP pump of a locally paced session: one task that takes the
// capture chain's base units from its paced ingress, gates and times them,
// packetizes them on the 90 kHz clock, paces every packet with its own
// token bucket and writes it to the track, and publishes the ladder
// summary as the target moves.
//
// A unit the pump cannot send whole is refused rather than sent broken:
// a parameter set too long for the MTU, a capture time that does not move
// the clock, a unit whose source work could not be claimed. Each closes the
// delta gate and asks the encoder for a key (reason 12), so the viewer
// recovers at the next key instead of freezing.
//
// Each turn of the loop first reads and clears the session's key-request
// flag, then waits on its sources in a fixed order: a lag key request that
// fell due, the source work, NACKs, the next unit, a due repair, (AV1
// only) a 250 ms tick, the send statistics (while the probe filler has
// nothing due) and the probe filler, so an AV1 pump looks at its encoder
// at least four times a second while an idle H.264 or HEVC pump sleeps
// until a unit, a NACK or a probe window comes.
//
// The pump composes parts that each own their state: the unit being sent
// (`UnitRecord`), the probe filler's window and copies (`ProbeFill`), the
// tail sentinel (`TailSentinel`), the leases going back to the controller
// (`LeaseReturns`), the start-up checks' state (`PumpState`) and the repair
// history and service.
//
//   auto pump = LocalPump::create(std::move(deps), ingress, std::move(hold));
//   auto end = co_await (*pump)->run();   // success when the broadcast closed
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "host/capture/native_rtp_ingress/paced_ingress.h"
#include "host/lanes/lane_pump/hevc_transition_diag/pump_diag.h"
#include "host/lanes/lane_pump/native_pacing/av1_cold_trace.h"
#include "host/lanes/lane_pump/native_pacing/probe_filler.h"
#include "host/lanes/lane_pump/native_pacing/rtp_pacer.h"
#include "host/lanes/lane_pump/native_payload/media_clock.h"
#include "host/lanes/lane_pump/native_payload/packetization.h"
#include "host/lanes/lane_pump/native_pump/dependency_limit.h"
#include "host/lanes/lane_pump/native_pump/first_key_trace.h"
#include "host/lanes/lane_pump/native_pump/key_cadence.h"
#include "host/lanes/lane_pump/native_pump/ladder.h"
#include "host/lanes/lane_pump/native_pump/lease_returns.h"
#include "host/lanes/lane_pump/native_pump/native_rtp_writer.h"
#include "host/lanes/lane_pump/native_pump/original_release.h"
#include "host/lanes/lane_pump/native_pump/original_writes.h"
#include "host/lanes/lane_pump/native_pump/probe_fill.h"
#include "host/lanes/lane_pump/native_pump/protection.h"
#include "host/lanes/lane_pump/native_pump/pump_key_repair.h"
#include "host/lanes/lane_pump/native_pump/pump_state.h"
#include "host/lanes/lane_pump/native_pump/recovery_attempts.h"
#include "host/lanes/lane_pump/native_pump/startup.h"
#include "host/lanes/lane_pump/native_pump/tail_sentinel.h"
#include "host/lanes/lane_pump/native_pump/unit_record.h"
#include "host/lanes/lane_pump/native_repair/native_presentation.h"
#include "host/lanes/lane_pump/native_repair/native_quiet_pump.h"
#include "host/lanes/lane_pump/native_repair/native_repair_history.h"
#include "host/lanes/lane_pump/native_repair/native_repair_service.h"
#include "host/lanes/lane_pump/native_repair/native_templates.h"
#include "host/lanes/lane_pump/native_repair/native_wire.h"
#include "host/media/chain_api/chain_port.h"
#include "host/viewer_feedback/native_present/presentation.h"

namespace tavric_host::lane_pump::native_pump {

// What the pump asks of the session around it.
struct LocalPumpDeps {
  native_payload::NativePacketization packetization{};
  std::shared_ptr<const NativeRtpWriter> writer;
  // The key request through the session's admission gate; true when taken.
  std::function<bool(KeyReason)> request_keyframe;
  // The live target rate in bit/s.
  std::function<std::uint32_t()> target_bps;
  native_payload::PacketOverhead overhead{};
  std::uint8_t playout_delay_id = 0;
  bool game_mode = false;
  // Also off when TAVRIC_DESKTOP_NO_PACE_FLOOR is "1" (outside game mode).
  bool pace_floor_off = false;
  // The pump's first packet goes again as an RTX copy right after it, when
  // an RTX stream is bound (a viewer counts its losses from the first packet
  // it gets, so a lost first one would never be asked for).
  bool first_packet_twice = true;
  // Its deferral also needs TAVRIC_NATIVE_PERIODIC_PRESENT_DEFERRAL.
  CadenceEnv cadence{};
  // The session's ladder watch, owned by the session and outliving the pump.
  platform::runtime::watch::Sender<NativeLadderState>* ladder_tx = nullptr;
  // The session's own ladder, where it has no watch of the pump's.
  std::shared_ptr<LadderSink> ladder_sink{};
  LadderFacts ladder_facts{};
  // A mirror of every written original; without one the pump mirrors to
  // the process's tap (TAVRIC_RTP_TAP), if that is on.
  std::shared_ptr<const RtpTap> tap;
  // The stream's first sequence number and first RTP timestamp. Absent (as
  // in a session) each is drawn from the platform's random source, so the
  // stream starts where an observer cannot guess (RFC 3550 §5.1); a test
  // fixes them here.
  std::optional<std::uint16_t> first_sequence;
  std::optional<std::uint32_t> first_timestamp;
  // The session's key-request flag, read and cleared every turn.
  std::shared_ptr<std::atomic<bool>> key_request;
  PumpContext context{};
  // The start-up checks' view of the session.
  AdmitPorts admit{};
  // Told once, when the pump's first key is written whole: the session's
  // native policy counts the start-up key delivered.
  std::function<void()> startup_key_delivered{};
  // A start-up key claim was handed to the pump: deltas wait for a key.
  bool startup_claim_given = false;
  std::uint32_t pid = 0;
  // FlexFEC protection; its parity leaves right after the original that
  // closed its block.
  std::optional<PumpProtection> protection{};
  // Release mode: the session's congestion controller paces and writes
  // each original while the release is active; otherwise the pump paces
  // itself and writes to `writer`.
  std::shared_ptr<OriginalRelease> release{};
  // The session's probe record, the filler bytes its send book holds for
  // the record's window (without it, what this pump wrote in the window),
  // and the clearing of the record while it still names that window;
  // without a record source no probe window ever opens.
  std::function<std::optional<native_pacing::ProbeWindow>()> probe_record{};
  std::function<std::uint64_t()> probe_filler_bytes{};
  std::function<void(std::uint32_t window_id)> clear_probe_record{};
  bool probe_capped = false;
  // The session's send-statistics wake-up (a probe window published): a
  // pump whose filler has nothing due waits on it, so a window opened
  // while no unit comes is filled from its start.
  std::shared_ptr<platform::runtime::Notify> send_stats_changed{};
  // Repair: the session's NACK inbox, its RTX stream, send book and RTX
  // counter. Without an inbox nothing is repaired.
  std::shared_ptr<native_nack_inbox::Receiver> nacks{};
  std::shared_ptr<native_rtp_feedback::RtxSlot> rtx{};
  std::shared_ptr<native_rtp_feedback::SendBookCell> send_book{};
  std::shared_ptr<native_rtp_feedback::RtxCounter> rtx_counter{};
  // The session's source work, to be held to its dependency limit: the
  // pump enables the limit at set-up and watches the loss tail every turn.
  std::optional<native_source_work::Work> limited_work{};
  // What the viewer has shown (the session's presentation, seen through
  // the repair's view of it) and the primary chain's source, read by the
  // tail sentinel (also from the controller's task while it holds a pad):
  // without a presentation no sentinel is armed.
  std::shared_ptr<const native_presentation::Presentation> presentation_view{};
  std::function<native_presentation::SourceIdentity()> chain_source{};
  std::function<std::uint64_t()> chain_src_gen{};
  // The primary chain itself: quiet repair asks it whether it still admits
  // the source and generation an episode took.
  std::shared_ptr<const chain_api::ChainPort> primary{};
  // Quiet repair runs with TAVRIC_NATIVE_QUIET_REPAIR "1", the congestion
  // controller pacing, H.264, repair obligations, source admission, a gate
  // that observes native recovery and a presentation. At an episode's end it
  // asks `key_recovery` for a key; without one, the pump's key request.
  bool source_admission = false;
  std::function<bool()> gate_observes_recovery{};
  std::shared_ptr<native_quiet_pump::KeyRecovery> key_recovery{};
  // The session's padding slot and whether its source work is still open:
  // in release mode every original the controller released is published
  // there as the current padding template (the history eligible, a chain
  // generation to check it against), so the controller's probes and
  // padding resend it.
  std::shared_ptr<native_padding_policy::Slot> padding_slot{};
  std::function<bool()> source_work_open{};
  // The session's wire turn, taken around every RTX repair and filler write.
  std::function<platform::runtime::Task<std::expected<native_repair_service::WireTurn, std::string>>()> wire_turn{};
  // The session's presentation ledger: the pump holds it for its run (a
  // second pump of the session disables it), records each unit it writes
  // whole and withdraws each it stops, and disables it when it is dropped.
  std::shared_ptr<native_present::NativePresentation> presentation{};
  // The session's start-up key repair record: the pump registers its keys
  // under its repair owner and finishes its own key when it is dropped.
  std::shared_ptr<native_startup_repair::SharedStartupRepair> startup_repair{};
  // The session's recovery watch and the gate's arming of a recovery key:
  // with both, the ledger held and a codec other than AV1, the viewer's key
  // request starts a recovery attempt that the pump follows until the
  // viewer reports the key presented.
  std::optional<native_recovery::Watch> recovery_watch{};
  ArmRecovery arm_recovery{};
  // Wakes the pump when the session raises `key_request`.
  std::shared_ptr<platform::runtime::Notify> key_request_woken{};

  // What a padding template's check reads of these: asked from the
  // controller's task too, so it holds nothing of the pump.
  native_templates::TemplatePorts template_ports() const;
};

struct LocalPumpCounters {
  std::uint64_t aus_sent = 0;
  std::uint64_t packets = 0;
  std::uint64_t wire_bytes = 0;
  std::uint64_t refused_units = 0;
  std::uint64_t key_requests = 0;
  std::uint64_t dropped_units = 0;
  // Units stopped before their last packet (admission ended, or the
  // release discarded a packet).
  std::uint64_t withheld_units = 0;
  // Turns of the loop, terminal ones included.
  std::uint64_t turns = 0;
  std::uint64_t av1_ticks = 0;
  // Turns the send statistics woke.
  std::uint64_t stats_wakes = 0;
  // Probe filler written, and filler packets the window refused after
  // pacing (the record changed, a repair came first, the RTX stream moved).
  std::uint64_t filler_packets = 0;
  std::uint64_t filler_bytes = 0;
  std::uint64_t filler_refused = 0;
  // Padding packets written right after a key unit's last packet.
  std::uint64_t tail_pads = 0;
  // Padding packets the tail sentinel wrote (first key, or idle unit).
  std::uint64_t sentinel_pads = 0;
  // RTX copies quiet repair wrote unasked.
  std::uint64_t quiet_repairs = 0;
  // RTX copies of the pump's first packet (see `LocalPump::copy_first_packet`).
  std::uint64_t first_packet_copies = 0;
};

inline constexpr rt::Duration kAv1Tick = std::chrono::milliseconds(250);
// A quiet ticket that could not go is not tried again sooner.
inline constexpr rt::Duration kQuietSkipHold = std::chrono::milliseconds(25);
// NACK takes of one interleaved pass (each a batch of at most 64 numbers).
inline constexpr std::size_t kInterleavedTakes = 16;

class LocalPump {
 public:
  static std::expected<std::unique_ptr<LocalPump>, PumpError> create(LocalPumpDeps deps,
                                                                     native_rtp_ingress::PacedIngress& ingress,
                                                                     StartupHold hold = {});

  // Until the broadcast closes (success) or the first error.
  platform::runtime::Task<std::expected<void, PumpError>> run();
  // One classified unit: priced, packetized, paced and written.
  platform::runtime::Task<std::expected<void, PumpError>> send_au(const video_au::BaseAu& unit);
  platform::runtime::Task<std::expected<void, PumpError>> write_unit(
      const video_au::BaseAu& unit, const std::vector<platform::webrtc::rtp::Packet>* packets,
      const std::vector<std::uint64_t>& costs, native_source_work::Encoded* encoded, rt::Instant send_start);

  const LocalPumpCounters& counters() const { return counters_; }
  const KeyCadence& cadence() const { return state_.cadence; }
  const PumpState& state() const { return state_; }
  const native_repair_history::NativeRepairHistory& history() const { return history_; }
  const ProtectionCounters& protection_counters() const { return protection_counters_; }
  const native_pacing::ProbeFiller& probe_filler() const { return fill_.filler(); }
  const std::optional<native_pacing::NativeAv1ColdWireTrace>& av1_trace() const { return av1_trace_; }
  const std::optional<FirstKeyWireTrace>& first_key_trace() const { return record_.first_key_trace(); }
  const native_repair_service::NativeRepairService& repair() const { return *repair_; }
  const RepairFloor& repair_floor() const { return floor_; }
  const native_wire::NativeTailSentinelState& sentinel() const { return sentinel_.state(); }
  const native_quiet_pump::State& quiet() const { return quiet_; }
  const RecoveryAttempts& recoveries() const { return recoveries_; }

 private:
  LocalPump(LocalPumpDeps deps, native_rtp_ingress::PacedIngress& ingress, native_payload::NativePacketizer pk,
            StartupHold hold);
  // One unit taken from the ingress: admitted, classified and sent.
  // The check every original write passes: the gate's admission and, while
  // a warm proof is held, its owner; none without either.
  std::function<bool()> write_admits() const;
  platform::runtime::Task<std::expected<void, PumpError>> on_unit(const video_au::BaseAu& unit);
  platform::runtime::Task<std::expected<void, PumpError>> loop();
  void request_key(KeyReason reason);
  // The session's key-request flag was raised: a recovery attempt where
  // the pump follows them, else a key through the gate.
  void client_key_request();
  // Recovery attempts start only with a watch, a way to arm, the ledger
  // held and a codec other than AV1.
  void arm_recoveries();
  // One original, paced here or handed to the release; false when it did
  // not go out and the unit stops.
  // In release mode a priced unit's `quote` moves with the packet.
  platform::runtime::Task<std::expected<void, PumpError>> write_parities(
      const std::vector<native_fec::Packet>& parities);
  // `released`, in release mode: the controller's receipt of a written
  // original (the packet as it went out, what it said of the lease).
  platform::runtime::Task<std::expected<bool, PumpError>> write_original(
      const video_au::BaseAu& unit, const platform::webrtc::rtp::Packet& packet, std::size_t i, std::size_t n,
      std::uint64_t wire, native_source_work::Encoded* encoded, std::uint64_t quote,
      std::optional<OriginalWritten>* released);
  // A unit being written: what every original on the wire settles, and
  // the originals handed to a release with a window.
  struct UnitWrite;
  struct Handed;
  // NACKs are served between a unit's packets: obligations on, the history
  // eligible, not game mode.
  bool interleaved_mode() const;
  // The session's controller paces this packet (its release is active).
  bool release_mode() const { return deps_.release && deps_.release->active(); }
  // The dependency limit's look at the work: an error, or a key request.
  std::expected<void, PumpError> dependency_turn();
  // The NACK floor after a written original; a key's first packet sets it.
  void commit_floor(const platform::webrtc::rtp::Packet& packet, bool key_first, bool interleave);
  // After packet `i` of `n`: at most one repair (or one copy when no NACK
  // waits). False when the gate stopped admitting and the unit must stop.
  platform::runtime::Task<std::expected<bool, PumpError>> interleaved_pass(InterleaveCounter& counter, std::size_t i,
                                                                           std::size_t n, bool interleave);
  // The unit stops after its first `written` packets, those on the wire
  // (its admission ended, or the release discarded the next one).
  void withhold_unit(const video_au::BaseAu& unit, const std::vector<platform::webrtc::rtp::Packet>& packets,
                     std::size_t written);
  double paced_rate() const;
  // The token bucket's wait for one original of `wire` bytes.
  platform::runtime::Task<bool> pace_packet(std::uint64_t wire);
  // The first-key and AV1 cold-key traces' lines for one repair step of a
  // number they follow.
  void trace_repair(const native_repair_service::RepairTrace& t) const;
  // The discovery template: a packet of the frame the viewer's presentation
  // covered last, published when that frame changed.
  void refresh_discovery();
  // A warm first key's start-up deadline is set and has passed.
  bool startup_deadline_passed() const;
  // Brings the probe window in line with the session's record; logs a
  // window that closed.
  void sync_probe();
  // Filler bytes the window holds so far: the send book's, else the pump's.
  std::uint64_t window_filler_bytes() const;
  // When the open window wants its next filler packet; none without a
  // window, an RTX stream or outside local pacing.
  std::optional<rt::Instant> filler_due() const;
  // One filler packet: padding below 1 Mbit/s, an RTX copy of a retained
  // original above; paced, checked again and written on the RTX stream.
  platform::runtime::Task<std::expected<void, PumpError>> probe_filler_turn();
  // The pump's first packet again, as an RTX copy right after it.
  platform::runtime::Task<std::expected<void, PumpError>> copy_first_packet(
      const platform::webrtc::rtp::Packet& packet);
  // After an H.264 key unit with an RTX stream bound: one padding packet
  // numbered right after its last packet, so a viewer that lost the key's
  // tail sees a later number and asks for the tail at once. A failed write
  // is logged, never the unit's failure; a pad that did not go out gives
  // its number back to the next media packet.
  platform::runtime::Task<void> key_tail(const video_au::BaseAu& unit, const platform::webrtc::rtp::Packet& last);
  // One tail padding packet, through the release or to the track; false
  // when it did not go out (its number is given back).
  platform::runtime::Task<std::expected<bool, PumpError>> write_tail(const platform::webrtc::rtp::Packet& pad,
                                                                     std::uint32_t fid, std::function<bool()> check);
  // After a written tail, the floor and the filler's count; `seq` the tail's.
  void tail_written(const platform::webrtc::rtp::Packet& pad, std::uint64_t wire);
  platform::runtime::Task<std::expected<void, PumpError>> tail_sentinel_turn();
  // After a unit's writes: its key-tail pad, the idle tail, the ledger's
  // record of it, quiet repair's episode.
  platform::runtime::Task<void> finish_tail(const video_au::BaseAu& unit, const platform::webrtc::rtp::Packet& last);
  native_quiet_pump::Ports quiet_ports();
  // This turn's quiet ticket, or when to look again (quiet repair on only).
  native_quiet_pump::Poll quiet_poll();
  // One quiet ticket, checked again and written; a skip holds the next
  // ticket back for `kQuietSkipHold`.
  platform::runtime::Task<std::expected<void, PumpError>> quiet_turn(const native_quiet_repair::QuietTicket& ticket);
  void begin_observers(const video_au::BaseAu& unit, const std::vector<platform::webrtc::rtp::Packet>& packets,
                       rt::Instant send_start);
  // The ladder summary for `bps`, on the session's watch or its sink.
  void push_ladder(std::uint32_t bps);
  // A written unit: the ladder, the statistics and their reports.
  void record_au(std::uint64_t send_end_us, std::uint64_t au_write_ms);
  void log_ingress_residence(std::uint32_t live);
  // Every NACK batch waiting in the inbox judged, then one repair pass.
  platform::runtime::Task<std::expected<void, PumpError>> repair_turn();
  native_repair_service::ServicePorts repair_ports();

  LocalPumpDeps deps_;
  native_rtp_ingress::PacedIngress& ingress_;
  native_payload::NativePacketizer pk_;
  native_payload::MediaClock clock_;
  StartupHold hold_;
  PumpState state_;
  native_pacing::RtpPacer pacer_;
  ProbeFill fill_{deps_.overhead, native_wire::rtx_seed(deps_.pid)};
  SpacedRequest invalid_time_requests_;
  // The unit being sent: its send record and the first-key trace.
  UnitRecord record_{platform::runtime::now(), deps_.pid, deps_.context.wire_trace_pump};
  LocalPumpCounters counters_;
  ProtectionCounters protection_counters_;
  native_repair_history::NativeRepairHistory history_;
  std::unique_ptr<native_repair_service::NativeRepairService> repair_;
  native_templates::TemplatePorts template_ports_;
  LeaseReturns returns_;
  native_repair_history::KeyGate stale_gate_;
  RepairFloor floor_;
  std::optional<DependencyLimit> limit_;
  // The packetizer's media numbers, shared: a key's tail pad takes the next.
  std::unique_ptr<platform::webrtc::rtp::Sequencer> media_seq_;
  // An AV1 pump's first keys on the wire, with TAVRIC_NATIVE_RTP_TRACE_MS.
  std::optional<native_pacing::NativeAv1ColdWireTrace> av1_trace_;
  // An HEVC pump's transition trace and the process's first units' layout.
  hevc_transition_diag::PumpHevcDiag hevc_diag_{
      deps_.packetization.codec, deps_.context.wire_trace_pump.value_or(deps_.context.repair_owner), deps_.pid};
  TailSentinel sentinel_{{.gate_admits = deps_.admit.gate_admits,
                          .presentation = deps_.presentation_view,
                          .chain_source = deps_.chain_source,
                          .chain_src_gen = deps_.chain_src_gen,
                          .rtx = deps_.rtx,
                          .game_mode = deps_.game_mode,
                          .h264 = deps_.packetization.codec == native_payload::NativeCodec::H264,
                          .idle_tail_discovery = deps_.context.idle_tail_discovery,
                          .quiet_repair_on = deps_.context.quiet_repair_on}};
  native_quiet_pump::State quiet_;
  std::shared_ptr<native_quiet_pump::KeyRecovery> own_recovery_;
  rt::Instant quiet_hold_until_{};
  // The pump's first packet is on the wire (and copied).
  bool first_written_ = false;
  // The session's ledger while this pump holds it.
  std::optional<native_present::PumpGuard> presentation_;
  // This pump's keys in the session's start-up key repair record.
  PumpKeyRepair key_repair_;
  // After the ledger: an attempt is dropped before the ledger is disabled.
  RecoveryAttempts recoveries_;
  // Stands in for the work's or the send statistics' notification when
  // the pump has none (its branch is off).
  platform::runtime::Notify no_limit_;
};

}  // namespace tavric_host::lane_pump::native_pump
