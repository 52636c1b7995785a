// The pump's release mode over the session's coordinator: each original the
// pump hands over is written through the native track inside an original
// write scope, so the transport tap's binding queues it on the coordinator
// and the pacer decides when it leaves. A written original's lease goes
// with the receipt to the pump's repair history, which retires it when it
// evicts the original (1,024 later) or clears it for a new sender: the
// controller probes and pads only with originals it retains, as RTX copies
// of the pump's current padding template. (The pump writes its NACK repairs
// on the RTX stream itself, not under the lease.)
//
//   session.release = std::make_shared<CoordinatorRelease>(stats, track);   // NativePumpSession
//
// The pump may hand up to `kHandedOriginals` originals over before it waits
// for the oldest receipt: each is written in a task of its own, handed back
// once the coordinator has queued it, so the release owner's tick finds as
// many as it may write at once (8) instead of the one the pump waited on.
// The pacer still decides when each leaves.
//
// Before the session's coordinator is installed the release is not active,
// so the pump paces and writes to the track itself (the transport tap passes
// such writes straight on); an original handed over then is refused.
#pragma once

#include <cstddef>
#include <memory>

#include "host/lanes/lane_pump/native_pump/original_release.h"
#include "host/lanes/lane_pump/native_repair/native_repair_service.h"
#include "host/policy/adaptive/native_tx.h"
#include "platform/webrtc/media/tracks.h"

namespace tavric_host::native_rtp {

inline constexpr std::size_t kHandedOriginals = 8;

class CoordinatorRelease final : public lane_pump::native_pump::OriginalRelease {
 public:
  CoordinatorRelease(std::weak_ptr<adaptive::NativeTxStats> stats,
                     std::shared_ptr<platform::webrtc::media::StaticRtpTrack> track)
      : stats_(std::move(stats)), track_(std::move(track)) {}

  // True once the session's coordinator is installed.
  bool active() const override;
  platform::runtime::Task<std::expected<lane_pump::native_pump::OriginalReceipt, lane_pump::native_pump::PumpError>>
  write_original(lane_pump::native_pump::OriginalScope scope, const platform::webrtc::rtp::Packet& packet) override;
  std::size_t window() const override { return kHandedOriginals; }
  platform::runtime::Task<
      std::expected<std::unique_ptr<lane_pump::native_pump::PendingOriginal>, lane_pump::native_pump::PumpError>>
  hand_original(lane_pump::native_pump::OriginalScope scope, const platform::webrtc::rtp::Packet& packet) override;

 private:
  std::weak_ptr<adaptive::NativeTxStats> stats_;
  std::shared_ptr<platform::webrtc::media::StaticRtpTrack> track_;
};

// The session's wire turn for one repair write: none needed before the
// coordinator is installed (nothing else writes through the controller).
platform::runtime::Task<std::expected<lane_pump::native_repair_service::WireTurn, std::string>> repair_wire_turn(
    std::weak_ptr<adaptive::NativeTxStats> stats);

}  // namespace tavric_host::native_rtp
