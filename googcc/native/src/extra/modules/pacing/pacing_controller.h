// Decides when each queued RTP packet may leave. Two byte debts (media and
// padding) grow as packets are sent and drain with time at the pacing and
// padding rates; probe clusters run through the bitrate prober; padding,
// keep-alive and probe packets are asked of the owner, which receives every
// released packet through PacketSender. Single-threaded: every call and
// callback runs on the owner's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "googcc/native/src/api/transport/network_types.h"
#include "googcc/native/src/api/units/data_rate.h"
#include "googcc/native/src/api/units/data_size.h"
#include "googcc/native/src/api/units/time_delta.h"
#include "googcc/native/src/api/units/timestamp.h"
#include "googcc/native/src/extra/modules/pacing/bitrate_prober.h"
#include "googcc/native/src/extra/modules/pacing/prioritized_packet_queue.h"
#include "googcc/native/src/extra/modules/pacing/refundable_pacer_debt.h"
#include "googcc/native/src/extra/modules/rtp_rtcp/source/rtp_packet.h"

namespace webrtc {

class Clock;
class FieldTrialsView;

// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): fields follow the pacer's documented state order
class PacingController {
 public:
  enum class PaddingPurpose : int {
    kProbe = 0,  // probe start or probe padding
    kPadding = 1,
    kKeepAlive = 2,
    kRequestedKeepAlive = 3,
  };

  class PacketSender {
   public:
    virtual ~PacketSender() = default;
    virtual bool CanSendPacket() { return true; }
    // The owner holds `packet` and its physical write has not started.
    virtual bool OwnsUnsentPacket(const RtpPacketToSend* /*packet*/) { return false; }
    virtual void SendPacket(std::unique_ptr<RtpPacketToSend> packet, const PacedPacketInfo& cluster_info) = 0;
    virtual std::vector<std::unique_ptr<RtpPacketToSend>> FetchFec() = 0;
    virtual std::vector<std::unique_ptr<RtpPacketToSend>> GeneratePadding(DataSize size, PaddingPurpose purpose) = 0;
    virtual void OnBatchComplete() {}
    virtual void OnAbortedRetransmissions(uint32_t /*ssrc*/, std::span<const uint16_t> /*sequence_numbers*/) {}
    virtual std::optional<uint32_t> GetRtxSsrcForMedia(uint32_t /*ssrc*/) const { return std::nullopt; }
  };

  struct Configuration {
    bool drain_large_queues = true;
    TimeDelta queue_time_limit = TimeDelta::Seconds(2);
    bool prioritize_audio_retransmission = false;
    PacketQueueTTL packet_queue_ttl;
    TimeDelta send_burst_interval = TimeDelta::Millis(40);
    std::optional<PacerConfig> initial_pacer_config;
  };

  static constexpr TimeDelta kMaxElapsedTime = TimeDelta::Seconds(2);
  static constexpr TimeDelta kPausedProcessInterval = TimeDelta::Millis(500);
  static constexpr TimeDelta kMaxDebtInTime = TimeDelta::Millis(500);
  static constexpr DataSize kMaxBurstSize = DataSize::Bytes(63'000);
  static constexpr TimeDelta kMaxEarlyProbeProcessing = TimeDelta::Millis(1);
  static constexpr TimeDelta kTargetPaddingDuration = TimeDelta::Millis(5);
  static constexpr TimeDelta kMaxPaddingReplayDuration = TimeDelta::Millis(50);
  static constexpr TimeDelta kMinTimeLeftForDraining = TimeDelta::Millis(1);
  static constexpr int kDefaultCircuitBreakerThreshold = 1 << 16;

  PacingController(Clock* clock, PacketSender* packet_sender, const FieldTrialsView& field_trials,
                   Configuration configuration);
  ~PacingController();
  PacingController(const PacingController&) = delete;
  PacingController& operator=(const PacingController&) = delete;

  // Packets without a media type are refused (logged and dropped).
  void EnqueuePacket(std::unique_ptr<RtpPacketToSend> packet);
  void CreateProbeClusters(std::span<const ProbeClusterConfig> probe_cluster_configs);
  void SetPacerConfig(const PacerConfig& pacer_config);
  void SetSendBurstInterval(TimeDelta burst_interval) { send_burst_interval_ = burst_interval; }
  void SetCongested(bool congested);
  void SetAccountForAudioPackets(bool account_for_audio) { account_for_audio_ = account_for_audio; }
  void SetIncludeOverhead() { include_overhead_ = true; }
  void SetTransportOverhead(DataSize overhead_per_packet);
  void SetAllowProbeWithoutMediaPacket(bool allow) { prober_.SetAllowProbeWithoutMediaPacket(allow); }
  void SetCircuitBreakerThreshold(int num_iterations) { circuit_breaker_threshold_ = num_iterations; }

  Timestamp NextSendTime();
  void ProcessPackets();

  std::vector<std::unique_ptr<RtpPacketToSend>> RemovePacketsIf(
      const std::function<bool(const RtpPacketToSend&)>& predicate);
  // The write of `packet` started or succeeded: its debt stays.
  void CommitPacketDebt(const RtpPacketToSend* packet);
  // The write failed or was abandoned: what is still outstanding of its debt
  // is taken back.
  void RefundPacketDebt(const RtpPacketToSend* packet);
  // Refunds, then queues the packet again as if new.
  void ReturnUnsentPacket(std::unique_ptr<RtpPacketToSend> packet);

  bool IsProbing() const { return prober_.is_probing(); }
  // The owner of host-driven probes removes and inspects clusters directly.
  BitrateProber& prober() { return prober_; }
  const BitrateProber& prober() const { return prober_; }
  size_t QueueSizePackets() const { return static_cast<size_t>(packet_queue_.SizeInPackets()); }
  DataSize QueueSizeData() const;
  TimeDelta ExpectedQueueTime() const;
  DataSize CurrentBufferLevel() const { return std::max(media_debt_, padding_debt_); }
  Timestamp OldestPacketEnqueueTime() const { return packet_queue_.OldestEnqueueTime(); }
  DataSize media_debt() const { return media_debt_; }
  DataSize padding_debt() const { return padding_debt_; }
  DataRate pacing_rate() const { return pacing_rate_; }
  DataRate adjusted_media_rate() const { return adjusted_media_rate_; }
  DataRate padding_rate() const { return padding_rate_; }
  TimeDelta send_burst_interval() const { return send_burst_interval_; }
  const tavric_googcc::RefundablePacerDebt& media_debt_ledger() const { return media_debt_ledger_; }
  const tavric_googcc::RefundablePacerDebt& padding_debt_ledger() const { return padding_debt_ledger_; }
  const PrioritizedPacketQueue& packet_queue() const { return packet_queue_; }

  // Set by the owner: the next ProcessPackets sends one keep-alive at once.
  bool keepalive_requested = false;
  // Set by the owner in small-burst mode: a late pass releases at most about
  // one send-burst interval of backlog.
  bool limit_catch_up = false;

 private:
  Timestamp CurrentTime();
  TimeDelta UpdateTimeAndGetElapsed(Timestamp now);
  void UpdateBudgetWithElapsedTime(TimeDelta elapsed_time);
  void IncreaseDebt(DataSize& debt, DataRate rate, tavric_googcc::RefundablePacerDebt& ledger, DataSize size);
  void IncreaseDebts(DataSize size);
  void OnPacketSent(RtpPacketMediaType packet_type, DataSize packet_size, Timestamp send_time);
  void MaybeUpdateMediaRateDueToLongQueue(Timestamp now);
  Timestamp NextUnpacedSendTime() const;
  DataSize PacketSize(const RtpPacketToSend& packet) const;
  DataSize PaddingToAdd(DataSize recommended_probe_size, DataSize data_sent) const;
  std::unique_ptr<RtpPacketToSend> GetPendingPacket(const PacedPacketInfo& pacing_info, Timestamp target_send_time,
                                                    Timestamp now);
  void ProcessPacketsInternal();
  void SendKeepAlive(Timestamp now, bool force);

  Clock* const clock_;
  PacketSender* const packet_sender_;
  const bool drain_large_queues_;
  const bool pad_in_silence_;
  const bool block_audio_;
  const bool ignore_transport_overhead_;
  const bool fast_retransmissions_;
  DataSize transport_overhead_per_packet_ = DataSize::Zero();
  TimeDelta send_burst_interval_;
  Timestamp last_timestamp_;
  const RtpPacketToSend* pending_owned_packet_ = nullptr;
  tavric_googcc::RefundablePacerDebt media_debt_ledger_;
  tavric_googcc::RefundablePacerDebt padding_debt_ledger_;
  DataSize media_debt_ = DataSize::Zero();
  DataSize padding_debt_ = DataSize::Zero();
  DataRate pacing_rate_ = DataRate::Zero();
  DataRate adjusted_media_rate_ = DataRate::Zero();
  DataRate padding_rate_ = DataRate::Zero();
  BitrateProber prober_;
  bool probing_send_failure_ = false;
  Timestamp last_process_time_;
  Timestamp last_send_time_;
  bool seen_first_packet_ = false;
  PrioritizedPacketQueue packet_queue_;
  bool congested_ = false;
  TimeDelta queue_time_limit_;
  bool account_for_audio_ = false;
  bool include_overhead_ = false;
  int circuit_breaker_threshold_ = kDefaultCircuitBreakerThreshold;
  RetransmitFlushedPacketsSettings retransmit_flushed_;
};

}  // namespace webrtc
