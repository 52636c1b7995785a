// The controller host session behind one bridge handle: the network
// controller and the pacer on a simulated clock that moves only when a
// command says so. The pacer's releases are not sent: each becomes an
// emission the host writes physically and confirms later. One thread, one
// command at a time; nothing here is shared.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "googcc/native/extra/modules/congestion_controller/rtp/control_handler.h"
#include "googcc/native/feedback/transport_feedback_adapter.h"
#include "googcc/native/session/probe_transaction.h"
#include "googcc/native/src/api/environment/environment.h"
#include "googcc/native/src/api/field_trials.h"
#include "googcc/native/src/api/rtc_event_log/rtc_event_log.h"
#include "googcc/native/src/api/transport/network_types.h"
#include "googcc/native/src/extra/modules/pacing/pacing_controller.h"
#include "googcc/native/src/extra/modules/pacing/probe_transition_sink.h"
#include "googcc/native/src/extra/modules/rtp_rtcp/source/rtp_header_extension_map.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/goog_cc_network_control.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/probe_estimate_sink.h"
#include "googcc/native/src/rtc_base/clock.h"

namespace tavric_googcc {

// PacketMeta below holds a Session pointer before the class is defined, so the name has to exist
// here.
class Session;

// A broken bookkeeping invariant of the session itself, never an answer to
// input; it fails the command (and poisons the handle) with its own name.
class InternalFault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// One attempt is shared through a shared_ptr by the repair packet's PacketMeta and by
// Session::active_repairs_, so a flag set through either is seen by the other. The -1 defaults
// mean "not set"; ip_size starts at 0 instead.
struct RepairAttempt {
  int64_t packet_id = -1;
  int64_t frame_id = -1;
  int64_t original_id = -1;
  int64_t original_ssrc = -1;
  int64_t original_sequence = -1;
  int64_t original_expiry_us = -1;
  int64_t ip_size = 0;
  bool emitted = false;
  bool retired = false;
  bool cancel_requested = false;
};

// Tied to every packet the session creates; its destruction while still
// queued (the pacer dropped it) is what records a discard.
struct PacketMeta {
  // Has to be spelled out, because declaring the copy constructor below suppresses the implicit
  // default one.
  PacketMeta() = default;
  // The destructor is what reports a drop, so a copy would report the same packet a second time
  // when it died.
  PacketMeta(const PacketMeta&) = delete;
  PacketMeta& operator=(const PacketMeta&) = delete;
  ~PacketMeta();

  // Plain back pointer that owns nothing. A meta that reports its drop must die while the session
  // it points to is still alive.
  Session* session = nullptr;
  int64_t packet_id = -1;
  int64_t frame_id = -1;
  int64_t original_id = -1;
  int64_t ip_size = 0;
  int kind = 0;
  int64_t original_ssrc = -1;
  int64_t original_sequence = -1;
  std::shared_ptr<RepairAttempt> repair;
  int64_t fec_expiry_us = -1;
  int32_t probe_cluster_id = -1;
  int64_t template_id = -1;
  int64_t permit_id = -1;
  // Set this on a packet whose destruction must not count as a discard. The padding test does so
  // by hand before it lets its generated packets go.
  bool consumed = false;
  bool writable = true;
};

// Plain values with no reference to the original packet, so a copy in a Permit or in
// probe_template_ stays readable after that original is retired. Whether the original is still
// held is a separate question, which TemplateOriginalRetained answers.
struct PaddingTemplate {
  int64_t template_id = 0;
  int64_t original_id = 0;
  int64_t media_ssrc = 0;
  int64_t original_sequence = 0;
  int64_t rtx_ssrc = 0;
  int64_t stamped_header_bytes = 0;
  int64_t payload_bytes = 0;
  int64_t max_padding_bytes = 0;
  int64_t expires_us = 0;
};

// The controller's event log: only the latest delay-based update, loss-based
// update and probe result are kept, for the reply.
class ControllerEventSnapshot final : public webrtc::RtcEventLog {
 public:
  // Keeps a raw pointer, so the clock must outlive the log; Session declares clock_ before events_
  // for that reason.
  explicit ControllerEventSnapshot(webrtc::Clock* clock) : clock_(clock) {}
  // Refuses every output. The unique_ptr is taken by value, so the output is destroyed with the
  // call, and events arrive through Log alone.
  bool StartLogging(std::unique_ptr<webrtc::RtcEventLogOutput> /*output*/, int64_t /*period_ms*/) override {
    return false;
  }
  void StopLogging() override {}
  void Log(std::unique_ptr<webrtc::RtcEvent> event) override;

  // Session keeps written_revision_ as the counterpart to this number, so that an unchanged
  // snapshot need not be written again. A clock tick that brings no new event gives a reply
  // without controllerEvents.
  uint64_t revision = 0;
  // -1 means that no such event has been seen yet; it must not be read as a rate or a time.
  int64_t delay_at_us = -1, delay_bps = -1, delay_state = -1;
  int64_t loss_at_us = -1, loss_bps = -1, loss_fraction256 = -1, loss_expected_packets = -1;
  int64_t probe_at_us = -1, probe_id = -1, probe_bps = -1, probe_failure = -1;

 private:
  webrtc::Clock* clock_;
};

class Session final : public webrtc::PacingController::PacketSender {
 public:
  // With 64 emissions awaiting completion CanSendPacket answers false, which is how the pacer is
  // held back. SendPacket checks the limit as well and throws, so a caller that skips the question
  // still cannot add a 65th.
  static constexpr size_t kMaxPendingWrites = 64;
  static constexpr size_t kMaxRetainedOriginals = 4096;
  static constexpr size_t kMaxActiveRepairs = 4096;

  Session();
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One command line in, one JSON reply (with its LF) out; every refusal is
  // a thrown error carrying its message.
  std::string command(const std::string& line);

  // PacketSender.
  bool CanSendPacket() override;
  bool OwnsUnsentPacket(const webrtc::RtpPacketToSend* packet) override;
  // Takes ownership of the packet. It goes into pending_ inside a PendingWrite, together with the
  // Emission that describes it, and waits there for the host's completion.
  void SendPacket(std::unique_ptr<webrtc::RtpPacketToSend> packet, const webrtc::PacedPacketInfo& info) override;
  // An empty list on every call, so the pacer obtains no FEC packets by this route.
  std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> FetchFec() override { return {}; }
  // Plain padding is cut into packets of 255 padding bytes, the most that the one-byte RTP padding
  // count can express. The last packet is not shortened: a request for 600 bytes yields three
  // packets, 765 bytes in total. The caller owns the packets returned.
  std::vector<std::unique_ptr<webrtc::RtpPacketToSend>> GeneratePadding(
      webrtc::DataSize size, webrtc::PacingController::PaddingPurpose purpose) override;

  // For tests.
  webrtc::PacingController* pacer() { return pacer_.get(); }
  size_t active_repairs() const { return active_repairs_.size(); }

 private:
  // Lets a dying PacketMeta reach private members such as OnQueuedMetaDropped, which takes the
  // meta itself.
  friend struct PacketMeta;
  // Declaring the name is enough here because the command methods take the reader by reference.
  class Reader;

  struct RetainedOriginal {
    int64_t ssrc = 0;
    int64_t sequence = 0;
    int64_t capture_time_us = 0;
    int64_t physical_send_us = 0;
    bool padding_kind = false;
  };
  // Describes a release without holding the packet, so it can be copied freely: the same type
  // serves in the per-command list, in PendingWrite and in SendRecord.
  struct Emission {
    int64_t packet_id = -1, frame_id = -1, original_id = -1, emission_id = 0, ip_size = 0;
    int kind = 0;
    webrtc::PacedPacketInfo info;
    int64_t original_ssrc = -1, original_sequence = -1, repair_deadline_us = -1;
    int64_t template_id = -1, permit_id = -1;
    int64_t header_bytes = 0, padding_bytes = 0, payload_bytes = 0;
  };
  // Lives in pending_ from the release until the host reports the outcome. wire_sequence means
  // something only once write_started is true: 0 is a legal wire sequence, so the number alone
  // cannot tell "not started". A completion that names a different sequence from the one started
  // is refused.
  struct PendingWrite {
    std::unique_ptr<webrtc::RtpPacketToSend> packet;
    Emission emission;
    int64_t emitted_at_us = 0;
    bool write_started = false;
    uint16_t wire_sequence = 0;
  };
  struct Discard {
    int64_t packet_id = 0, ip_size = 0;
    int kind = 0;
  };
  struct ProbeEvent {
    int32_t id = 0;
    std::string state;
    int64_t bytes = 0, at_us = 0;
  };
  struct PaddingEvent {
    int64_t id = 0;
    std::string state;
    int64_t at_us = 0;
  };
  // Holds the attempt by value, not through the shared_ptr, so flags changed later do not alter
  // what the reply says about the retirement.
  struct RetiredRepair {
    RepairAttempt attempt;
    int64_t at_us = 0, ip_bytes = 0;
    std::string reason;
    int32_t cluster = -1;
  };
  struct NackRequest {
    uint32_t media_ssrc = 0;
    std::vector<uint16_t> lost;
  };
  // The 16-bit wire number and the number inside sent can differ. After 65,535 the next write has
  // wire number 0, while sent carries the unwrapped 65,536.
  struct SendRecord {
    Emission emission;
    int64_t transport_sequence = 0, physical_send_us = 0, rtp_sequence = 0, rtp_timestamp = 0, ssrc = 0;
    webrtc::SentPacket sent;
  };
  struct Permit {
    int64_t id = 0;
    int64_t expiry_us = 0;
    PaddingTemplate padding_template;
    bool purpose3 = false;
    bool used = false;
    bool retired = false;
  };
  // cumulative_lost is signed because the RTCP field is a signed 24-bit count, which duplicates
  // can push below zero. extended_highest carries the wrap count in its upper 16 bits.
  struct ReportBlockRecord {
    uint32_t source_ssrc = 0, extended_highest = 0, last_sr = 0, delay_since_last_sr = 0;
    int32_t cumulative_lost = 0;
  };
  // interval is compact_ntp - last_sr - delay_since_last_sr in units of 1/65,536 second, with
  // unsigned arithmetic that survives a wrap of the 32-bit clock. An interval of 33 is about 503
  // µs, which rounds to 1,000 µs; 32 is about 488 µs and rounds to 0, which is not reported as a
  // round trip.
  struct RttWitness {
    uint32_t source_ssrc = 0, compact_ntp = 0, last_sr = 0, delay_since_last_sr = 0, interval = 0;
    int64_t helper_rtt_us = 0, rounded_rtt_us = 0;
  };
  // accepted turns false when feedback reports the arrival of a wire sequence that no completion
  // has registered yet. Those numbers go into unregistered, and the host can offer the same
  // datagram again later.
  struct RawRtcpResult {
    bool accepted = true;
    int64_t arrival_us = 0;
    std::vector<uint16_t> unregistered;
  };
  // Differences between two report blocks of one SSRC. Going from highest 1,000 with 0 lost to
  // highest 1,100 with 10 lost gives lost 10 and received 90.
  struct LossUpdate {
    int64_t lost = 0, received = 0, start_us = 0, end_us = 0;
  };

  int64_t now_us() { return clock_.CurrentTime().us(); }
  void ClearPerCommand();
  void Configure(Reader& reader, int64_t time_us);
  void ConfigureComponents(int64_t time_us);
  void Dispatch(const std::string& letter, Reader& reader, int64_t time_us);
  void Merge(const webrtc::NetworkControlUpdate& update);
  void Apply(const webrtc::NetworkControlUpdate& update);
  void SetPacerRates();
  std::unique_ptr<webrtc::RtpPacketToSend> MakePacket(int64_t packet_id, int64_t frame_id, int64_t original_id,
                                                      int64_t ip_size, int kind, int64_t ssrc,
                                                      std::array<bool, 3> flags, int64_t original_ssrc,
                                                      int64_t original_sequence, int64_t original_expiry);
  std::unique_ptr<webrtc::RtpPacketToSend> MakeTemplatePacket(const PaddingTemplate& padding_template);
  void OnQueuedMetaDropped(const PacketMeta& meta);

  // Probe transactions, padding permits and repair retirement.
  void ServiceProbeDeadline();
  void AbortActiveProbe(int32_t cluster_id);
  void AbortProbeEmissions(int32_t cluster_id);
  void ReportProbeState();
  void RetirePadding(int64_t permit_id, const char* reason);
  void FinishPadding(int64_t permit_id, bool success);
  void PurgeOrphanPadding(int32_t cluster_id);
  void SetRecoveryPaddingBlocked(bool blocked);
  void RetireRepair(const std::shared_ptr<RepairAttempt>& attempt, const char* reason, int64_t ip_bytes,
                    int32_t cluster_id);
  void RetireQueued();
  // The iterator must point at a live entry of pending_, not at end().
  void ReturnEmission(std::map<int64_t, PendingWrite>::iterator it);
  void DropStaleEmissionRecords();
  void RememberReturned(int64_t emission_id);
  bool TemplateOriginalRetained(const PaddingTemplate& padding_template) const;

  // Commands with their own Parts of logic.
  void WriteStart(Reader& reader);
  void Completion(Reader& reader, int64_t time_us);
  void RawRtcp(Reader& reader, int64_t time_us);
  struct RtcpWalk;
  RtcpWalk WalkRtcp(const std::vector<uint8_t>& bytes, int64_t time_us);
  // Const on the session, so what it finds can go only into walk. This lets a datagram be deferred
  // before it has changed a counter or reached the controller.
  void CheckFeedbackRegistration(uint16_t sequence, int64_t time_us, RtcpWalk& walk) const;
  void ApplyReportBlocks(const RtcpWalk& walk, int64_t compact_ntp, int64_t time_us);
  void Enqueue(Reader& reader);
  void Tick();
  void AdmitProbe(Reader& reader, int64_t time_us);
  void AdmitPermit(Reader& reader, int64_t time_us, bool immediate);
  void RetireOriginal(Reader& reader);
  void CancelRepair(Reader& reader);

  std::string Output(const std::string& letter, int64_t time_us);
  void WriteTargets(std::ostream& out, const std::string& letter, int64_t time_us);
  void WriteProbeState(std::ostream& out, int64_t time_us);
  void WriteRecords(std::ostream& out, int64_t time_us);
  void WriteRepairsAndEmissions(std::ostream& out, int64_t time_us);
  void WriteEstimators(std::ostream& out);
  void WriteTimingRows(std::ostream& out);
  void WriteLossState(std::ostream& out, int64_t time_us);
  void WriteSent(std::ostream& out, const webrtc::SentPacket& sent) const;

  // Identity and configuration.
  int64_t transport_overhead_ = 38;
  int64_t initial_overhead_ = 38;
  int64_t ip_mtu_ = 1200;
  int stream_policy_ = 0;
  int playout_ = 0;
  bool record_discards_ = true;
  bool timing_ = false;
  bool small_burst_ = false;
  bool probe_mode_ = false;
  bool configured_ = false;
  // A command may carry the same time as the one before it, but an earlier time is refused.
  int64_t last_time_us_ = 0;
  // Also the start of the first loss window, since no earlier report exists to start it from.
  int64_t config_time_us_ = 0;
  int64_t start_bps_ = 0, min_bps_ = 0, max_bps_ = 0;

  // Members are built in declaration order and events_ takes this clock's address, so the clock
  // has to stay above it.
  webrtc::SimulatedClock clock_{0};
  ControllerEventSnapshot events_{&clock_};
  std::unique_ptr<webrtc::FieldTrials> field_trials_;
  std::optional<webrtc::Environment> env_;
  webrtc::RtpHeaderExtensionMap extensions_;
  std::set<uint32_t> owned_ssrcs_;
  webrtc::CongestionControlHandler handler_;
  webrtc::TransportFeedbackAdapter adapter_;
  std::unique_ptr<webrtc::GoogCcNetworkController> controller_;
  std::unique_ptr<webrtc::PacingController> pacer_;

  // Counters.
  int64_t last_emission_id_ = 0;
  // Counts down through the negative numbers while application identities must increase, which
  // keeps packets made here apart from those the host enqueues.
  int64_t next_synthetic_id_ = -1;
  int64_t last_application_id_ = -1;
  int64_t outstanding_bytes_ = 0;

  // Tables.
  std::map<int64_t, RetainedOriginal> retained_;
  std::map<int64_t, std::shared_ptr<RepairAttempt>> active_repairs_;
  std::map<int64_t, PendingWrite> pending_;
  std::map<int32_t, webrtc::ProbeClusterConfig> pending_clusters_;
  std::map<int32_t, bool> closed_clusters_;
  std::set<int64_t> remembered_returned_;
  std::optional<ProbeTransaction> probe_;
  std::optional<PaddingTemplate> probe_template_;
  std::optional<std::pair<int, int64_t>> last_probe_report_;
  std::optional<Permit> permit_;
  int64_t last_permit_id_ = -1;
  bool recovery_padding_blocked_ = false;
  bool allow_probe_without_media_ = false;
  bool physical_success_seen_ = false;
  bool write_start_mode_ = false;
  // Empty until the first write start, which may therefore use any number. After that the next one
  // must follow directly modulo 65,536: 0 after 65,535 is right, 5 after 0 is refused.
  std::optional<uint16_t> last_wire_sequence_;
  std::map<uint16_t, int64_t> wire_owner_;  // wire sequence -> pending emission
  // One bit for every value of a uint16_t, so indexing by a wire sequence cannot go out of range.
  std::bitset<65536> wire_used_;            // completed wire sequences (bounded mode)
  std::bitset<65536> wire_registered_;      // sequences a completion registered
  std::map<uint16_t, int32_t> wire_probe_cluster_;
  std::optional<int64_t> learned_overhead_;

  // Stored from updates.
  std::optional<webrtc::TargetTransferRate> last_target_;
  std::optional<webrtc::DataSize> congestion_window_;
  std::optional<webrtc::PacerConfig> pacer_config_;
  int64_t encoder_target_bps_ = 0;
  uint64_t written_revision_ = 0;

  // Timing diagnostics: rows the prober and the probe estimator record while
  // a command runs (only with the timing switch on).
  probe_transitions::Sink transitions_;
  probe_estimates::Sink estimates_;
  uint32_t written_transitions_dropped_ = 0;
  uint32_t written_estimates_dropped_ = 0;
  int64_t loss_rows_written_ = 0;
  std::optional<int64_t> last_loss_row_us_;

  // Receiver-report state.
  std::map<uint32_t, std::pair<uint32_t, int32_t>> rr_last_;  // ssrc -> (extended highest, cumulative lost)
  // The first block of an SSRC merely sets the baseline in rr_last_. A second block is needed
  // before a loss window can be reported.
  int64_t last_loss_report_us_ = 0;
  int64_t rr_report_calls_ = 0, rr_loss_calls_ = 0, rr_rtt_calls_ = 0, rr_owned_blocks_ = 0, rr_ignored_blocks_ = 0;
  int64_t raw_rtcp_blocks_ = 0, raw_twcc_blocks_ = 0;
  int64_t controller_sent_calls_ = 0, controller_feedback_calls_ = 0;

  // Per command.
  webrtc::NetworkControlUpdate update_;
  std::vector<Emission> emissions_;
  std::vector<SendRecord> sends_;
  std::vector<Discard> discards_;
  std::vector<ProbeEvent> probe_events_;
  std::vector<PaddingEvent> padding_events_;
  std::vector<int64_t> returned_ids_;
  std::vector<RetiredRepair> retired_repairs_;
  std::vector<NackRequest> nack_requests_;
  std::vector<webrtc::ProbeClusterConfig> probe_requests_;
  std::optional<std::pair<int64_t, std::string>> cancel_result_;
  std::optional<RawRtcpResult> raw_rtcp_result_;
  std::optional<webrtc::TransportPacketsFeedback> normalized_feedback_;
  std::optional<LossUpdate> loss_update_;
  std::optional<int64_t> rtt_update_us_;
  std::vector<ReportBlockRecord> accepted_blocks_;
  std::optional<RttWitness> rtt_witness_;
  // Empty is not the same as false: the reply shows null when the command was not a write start at
  // all.
  std::optional<bool> write_start_accepted_;
  std::optional<int64_t> retired_original_;
  bool updated_target_ = false;
  bool updated_pacer_ = false;
  bool loss_provided_ = false;
  bool rtt_provided_ = false;
  bool overhead_learned_now_ = false;
};

}  // namespace tavric_googcc
