// The network controller and the pacer in a closed loop over the
// deterministic link, in virtual time: a backlogged video source keeps the
// pacer's queue filled, every released packet crosses the link, the receiver's
// transport feedback comes back to the controller, and the controller's
// updates (pacing rates, probe clusters) go to the pacer, the way the
// controller session wires them.
//
//   ControllerPacerLoop loop({.link = {.capacity = DataRate::KilobitsPerSec(2000),
//                                      .propagation_delay = TimeDelta::Millis(40)}});
//   loop.RunUntil(loop.now() + TimeDelta::Seconds(20));
//   loop.target_rate();  // settles below the capacity
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "googcc/native/src/api/environment/environment.h"
#include "googcc/native/src/api/field_trials.h"
#include "googcc/native/src/api/transport/network_types.h"
#include "googcc/native/src/api/units/data_rate.h"
#include "googcc/native/src/api/units/data_size.h"
#include "googcc/native/src/api/units/time_delta.h"
#include "googcc/native/src/api/units/timestamp.h"
#include "googcc/native/src/extra/modules/pacing/pacing_controller.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/goog_cc_network_control.h"
#include "googcc/native/src/rtc_base/clock.h"
#include "googcc/native/testing/link_simulator.h"

namespace tavric_googcc::testing {

struct LoopConfig {
  LinkConfig link;
  webrtc::DataRate start_rate = webrtc::DataRate::KilobitsPerSec(300);
  webrtc::DataRate min_rate = webrtc::DataRate::KilobitsPerSec(30);
  webrtc::DataRate max_rate = webrtc::DataRate::KilobitsPerSec(20'000);
  webrtc::DataSize payload = webrtc::DataSize::Bytes(1200);
  webrtc::DataSize transport_overhead = webrtc::DataSize::Bytes(28);
  // The source keeps at least this many packets queued in the pacer.
  int backlog_packets = 8;
  webrtc::TimeDelta feedback_interval = webrtc::TimeDelta::Millis(50);
  webrtc::TimeDelta feedback_delay = webrtc::TimeDelta::Millis(40);
  webrtc::TimeDelta process_interval = webrtc::TimeDelta::Millis(25);
  // Field trials of the controller and the pacer.
  const char* field_trials = "";
  // The session's small-burst mode: a 5 ms send-burst interval after every
  // pacer configuration, and the catch-up limit.
  bool small_burst = false;
  // Windows are recorded only when asked for (benchmarks do not).
  bool record = true;
};

class ControllerPacerLoop final : public webrtc::PacingController::PacketSender {
 public:
  static constexpr webrtc::TimeDelta kWindow = webrtc::TimeDelta::Millis(100);

  // One 100 ms window of released traffic.
  struct Window {
    webrtc::Timestamp start;
    int64_t bytes = 0;
    // Time-weighted over the window.
    double pacing_rate_bps = 0;
    // The queue held packets at every pass, and no probe went out.
    bool backlogged = true;
    bool probing = false;
  };

  explicit ControllerPacerLoop(LoopConfig config);
  ~ControllerPacerLoop() override;

  void RunUntil(webrtc::Timestamp end);
  // Capacity for packets sent from now on.
  void SetCapacity(webrtc::DataRate capacity) { link_.SetCapacity(capacity); }

  webrtc::Timestamp now() { return clock_.CurrentTime(); }
  webrtc::DataRate target_rate() const { return target_rate_; }
  const std::vector<Window>& windows() const { return windows_; }
  const webrtc::GoogCcNetworkController& controller() const { return *controller_; }
  const webrtc::PacingController& pacer() const { return *pacer_; }
  int64_t packets_sent() const { return packets_sent_; }
  int64_t feedback_reports() const { return feedback_reports_; }

  // PacketSender.
  void SendPacket(std::unique_ptr<webrtc::RtpPacketToSend> packet, const webrtc::PacedPacketInfo& info) override;
  std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> FetchFec() override { return {}; }
  std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> GeneratePadding(
      webrtc::DataSize size, webrtc::PacingController::PaddingPurpose purpose) override;

 private:
  void Apply(const webrtc::NetworkControlUpdate& update);
  void TopUp();
  void DeliverFeedback();
  void AccountWindow(webrtc::Timestamp at, int64_t bytes, bool probe);
  void CloseWindowsUpTo(webrtc::Timestamp at);

  LoopConfig config_;
  webrtc::SimulatedClock clock_;
  std::unique_ptr<webrtc::FieldTrials> field_trials_;
  webrtc::Environment env_;
  std::unique_ptr<webrtc::GoogCcNetworkController> controller_;
  std::unique_ptr<webrtc::PacingController> pacer_;
  LinkSimulator link_;
  FeedbackBatcher batcher_;
  webrtc::Timestamp next_process_;
  webrtc::Timestamp next_feedback_;
  std::unordered_map<int64_t, webrtc::SentPacket> sent_;
  webrtc::DataSize in_flight_ = webrtc::DataSize::Zero();
  std::vector<webrtc::NetworkControlUpdate> deferred_;
  bool in_pacer_ = false;
  webrtc::DataRate target_rate_ = webrtc::DataRate::Zero();
  uint16_t next_rtp_sequence_ = 0;
  int64_t packets_sent_ = 0;
  int64_t feedback_reports_ = 0;
  std::vector<Window> windows_;
  std::optional<Window> current_;
  webrtc::Timestamp rate_since_ = webrtc::Timestamp::MinusInfinity();
};

}  // namespace tavric_googcc::testing
