// The native video path's primary forwarder: a native RTP pump over the
// primary chain's base broadcast, writing to the session's video track.
//
// The factory is built once per session with what the pump needs of it; each
// start builds a paced ingress over the broadcast and a locally paced pump,
// reports the lane opened, and runs the pump until the broadcast closes, the
// pump fails, or the stop signal fires (the stop is polled first, and
// dropping the pump gives back every unit's source-work bytes).
//
//   auto factory = std::make_shared<NativePumpFactory>(NativePumpSession{
//       .writer = std::make_shared<TrackRtpWriter>(track), .codec = NativeCodec::H264, .stats = stats, ...});
//   set.with_native_video(factory, native_recovery);
//
// With the session's NACK inbox and RTX stream the pump keeps its last
// 1,024 originals and answers NACKs with RTX repairs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "host/lanes/lane_pump/native_pump/local_pump.h"
#include "host/lanes/lane_pump/native_pump/startup.h"
#include "host/lanes/lane_pump/native_repair/native_presentation.h"
#include "host/lanes/lane_pump/native_repair/native_startup_repair.h"
#include "host/lanes/stream_supervisor/forwarder_set.h"
#include "host/media/chain_api/chain_port.h"
#include "host/policy/adaptive/native_tx.h"
#include "host/policy/native_policy/book.h"
#include "host/viewer_feedback/native_present/presentation.h"
#include "host/viewer_feedback/native_recovery/watch.h"

namespace tavric_host::stream_supervisor {

struct NativePumpSession {
  std::shared_ptr<const lane_pump::native_pump::NativeRtpWriter> writer;
  lane_pump::native_payload::NativeCodec codec = lane_pump::native_payload::NativeCodec::H264;
  // The session's send statistics: the target rate and the source work.
  std::shared_ptr<adaptive::NativeTxStats> stats;
  // The viewer's key request, raised by the session and read by the pump
  // every turn; `key_request_woken` wakes a pump that sleeps.
  std::shared_ptr<std::atomic<bool>> key_request;
  std::shared_ptr<platform::runtime::Notify> key_request_woken;
  std::shared_ptr<platform::runtime::watch::Sender<lane_pump::native_pump::NativeLadderState>> ladder_tx;
  // The session's own ladder, where it has no watch of the pump's.
  std::shared_ptr<lane_pump::native_pump::LadderSink> ladder_sink;
  lane_pump::native_pump::LadderFacts ladder_facts{};
  // Told once, when the pump's first key is written whole (the session's
  // native policy counts its start-up key delivered).
  std::function<void()> startup_key_delivered;
  // A key through the session's gate (reasons 11-13).
  std::function<bool(lane_pump::native_pump::KeyReason)> request_keyframe;
  // The capture side's forced key, with why; the pump's start asks one
  // unless the start-up unit cache or a recovery owner brings the first key.
  std::function<void(std::string_view why)> force_key;
  bool start_key = true;
  // Source admission on for this session (the source work's claims decide
  // which units go out).
  bool source_admission = false;
  // The capture-queue pressure latch of the pump's attachment to the
  // session's native policy, told the age of the ingress's oldest unit.
  std::shared_ptr<native_policy::QueuePressure> queue_pressure;
  lane_pump::native_payload::PacketOverhead overhead{};
  std::uint8_t playout_delay_id = 0;
  bool game_mode = false;
  bool pace_floor_off = false;
  std::shared_ptr<const lane_pump::native_pump::RtpTap> tap;
  // The video stream's first sequence number; random when absent.
  std::optional<std::uint16_t> first_sequence;
  // The host's pump counter (repair owner numbers); one of the session's
  // own without it.
  std::shared_ptr<lane_pump::native_pump::PumpNumbers> numbers;
  // The session gate's admission, asked before every unit and packet.
  std::function<bool()> gate_admits;
  // Release mode, when the session's congestion controller paces.
  std::shared_ptr<lane_pump::native_pump::OriginalRelease> release;
  // FlexFEC; the packets are then cut for the protected MTU.
  std::optional<lane_pump::native_pump::PumpProtection> protection;
  // The session's NACK inbox and RTX stream: the pump answers NACKs with
  // RTX repairs; without an inbox it repairs nothing.
  std::shared_ptr<native_nack_inbox::Receiver> nacks;
  std::shared_ptr<native_rtp_feedback::RtxSlot> rtx;
  // The session's padding slot, shared with its congestion controller: in
  // release mode the pump publishes each released original there as the
  // current padding template.
  std::shared_ptr<native_padding_policy::Slot> padding_slot;
  // The session's wire turn, which every repair write takes when the
  // session's congestion controller writes too.
  std::function<platform::runtime::Task<std::expected<lane_pump::native_repair_service::WireTurn, std::string>>()>
      wire_turn;
  // The session's native recovery watch: each pump runs under it and ends
  // when the recovery can no longer be vouched for. Without one the pump
  // runs alone.
  std::optional<native_recovery::Watch> recovery_watch;
  // Stream 0's gate arming a native recovery key: the viewer's key request
  // then starts a recovery attempt the pump follows under the watch.
  lane_pump::native_pump::ArmRecovery arm_recovery;
  // The session's presentation ledger, held by each pump for its run; the
  // pump's quiet repair and tail sentinel read it too (`LedgerView`).
  std::shared_ptr<native_present::NativePresentation> presentation;
  // The primary chain's current source and generation, which a sentinel or
  // a quiet episode must still find unchanged (none: no source, generation 0).
  std::function<lane_pump::native_presentation::SourceIdentity()> chain_source;
  std::function<std::uint64_t()> chain_src_gen;
  // The primary chain, which a quiet episode asks whether it still admits
  // the source and generation the episode took.
  std::shared_ptr<const chain_api::ChainPort> primary;
  // The session's gate observes native recovery (stream 0's); without it no
  // quiet episode begins.
  std::function<bool()> gate_observes_recovery;
  // The session's start-up key repair record: each pump registers its keys
  // in it and finishes its own key when it is dropped.
  std::shared_ptr<lane_pump::native_startup_repair::SharedStartupRepair> startup_repair;
  // The viewer's start-up key: each start asks `startup_claim` for a claim
  // and begins from `startup_side`, the primary chain's capture side (its
  // cached pre-attach key, a warm proof, or the seeded key), for
  // `startup_reservation`, the policy's start-up hint. Without them the pump
  // asks the forced key above.
  std::function<std::unique_ptr<lane_pump::native_pump::StartupClaim>()> startup_claim;
  std::uint64_t startup_reservation = 0;
  std::shared_ptr<lane_pump::native_pump::StartupKeySide> startup_side;
};

// The largest RTP packet of a session: smaller when FlexFEC parity must fit
// beside it.
inline constexpr std::size_t kNativeMtu = 1200;
inline constexpr std::size_t kNativeProtectedMtu = 1156;

// One pump over `base` until it closes, the pump fails or `stop` fires;
// `opened` is told once the pump is set up (or why it could not be).
platform::runtime::Task<Result> run_native_pump(NativePumpSession session,
                                                platform::runtime::broadcast::Receiver<video_au::BaseAu> base,
                                                std::shared_ptr<StopSignal> stop,
                                                std::optional<LaneOpenedSender> opened);

class NativePumpFactory final : public NativeVideoFactory {
 public:
  explicit NativePumpFactory(NativePumpSession session) : session_(std::move(session)) {
    if (!session_.numbers) session_.numbers = std::make_shared<lane_pump::native_pump::PumpNumbers>();
  }

  platform::runtime::Task<Result> start(platform::runtime::broadcast::Receiver<video_au::BaseAu> base,
                                        std::shared_ptr<StopSignal> stop, std::optional<LaneOpenedSender> opened,
                                        const feedback::SharedLedger& ledger, feedback::ByteLedger& locked) override;

 private:
  NativePumpSession session_;
};

}  // namespace tavric_host::stream_supervisor
