/*
 * Releases queued RTP packets by comparing two byte debts with elapsed time. Sending raises the
 * debts, and time drains them as `last_process_time_` moves forward. NextSendTime tells when
 * something is due; ProcessPackets then replays the time up to now in steps, popping a packet,
 * charging it and asking for the next due time until that lies in the future. Enqueueing and rate
 * changes recompute the media rate, which may exceed the pacing rate to drain a long queue. Debt
 * still tied to a packet the owner has not written can be committed or refunded through the
 * ledgers.
 */
#include "googcc/native/src/extra/modules/pacing/pacing_controller.h"

#include <algorithm>
#include <utility>

#include "googcc/native/src/api/field_trials_view.h"
#include "googcc/native/src/rtc_base/clock.h"
#include "googcc/native/src/rtc_base/logging.h"

namespace webrtc {
namespace {
// A size over a rate in whole microseconds; a zero rate gives zero.
TimeDelta Div(DataSize size, DataRate rate) {
  // Callers read zero as "nothing to wait for", so a rate that is not set yet does not lead to a
  // division by zero.
  if (rate <= DataRate::Zero()) return TimeDelta::Zero();
  return size / rate;
}

std::string BoolText(bool value) { return value ? "true" : "false"; }
}  // namespace

// The initialisers lean on the order of the fields: `adjusted_media_rate_` copies `pacing_rate_`,
// and `last_send_time_` and the queue start from `last_process_time_`. Without an initial config
// both rates are zero until SetPacerConfig is called.
PacingController::PacingController(Clock* clock, PacketSender* packet_sender, const FieldTrialsView& field_trials,
                                   Configuration configuration)
    : clock_(clock),
      packet_sender_(packet_sender),
      drain_large_queues_(configuration.drain_large_queues && !field_trials.IsDisabled("WebRTC-Pacer-DrainQueue")),
      pad_in_silence_(field_trials.IsEnabled("WebRTC-Pacer-PadInSilence")),
      block_audio_(field_trials.IsEnabled("WebRTC-Pacer-BlockAudio")),
      ignore_transport_overhead_(field_trials.IsEnabled("WebRTC-Pacer-IgnoreTransportOverhead")),
      fast_retransmissions_(field_trials.IsEnabled("WebRTC-Pacer-FastRetransmissions")),
      send_burst_interval_(configuration.initial_pacer_config ? configuration.initial_pacer_config->time_window
                                                              : configuration.send_burst_interval),
      last_timestamp_(clock_->CurrentTime()),
      pacing_rate_(configuration.initial_pacer_config ? configuration.initial_pacer_config->data_rate()
                                                      : DataRate::Zero()),
      adjusted_media_rate_(pacing_rate_),
      padding_rate_(configuration.initial_pacer_config ? std::min(configuration.initial_pacer_config->data_rate(),
                                                                  configuration.initial_pacer_config->pad_rate())
                                                       : DataRate::Zero()),
      prober_(field_trials),
      last_process_time_(clock_->CurrentTime()),
      last_send_time_(last_process_time_),
      packet_queue_(last_process_time_, configuration.prioritize_audio_retransmission, configuration.packet_queue_ttl),
      queue_time_limit_(configuration.queue_time_limit),
      retransmit_flushed_(field_trials) {
  if (!drain_large_queues_) {
    GOOGCC_LOG(LS_WARNING) << "Pacer queues will not be drained,pushback experiment must be enabled.";
  }
}

PacingController::~PacingController() = default;

// Returned time does not run backwards: if the clock steps back, the last value is repeated until
// the clock catches up. The elapsed-time arithmetic in this class relies on that.
Timestamp PacingController::CurrentTime() {
  Timestamp time = clock_->CurrentTime();
  if (time < last_timestamp_) {
    GOOGCC_LOG(LS_WARNING) << "Non-monotonic clock behavior observed. Previous timestamp: " << last_timestamp_.ms()
                           << ", new timestamp: " << time.ms();
    time = last_timestamp_;
  }
  last_timestamp_ = time;
  return time;
}

void PacingController::SetPacerConfig(const PacerConfig& pacer_config) {
  DataRate pad_rate = pacer_config.pad_rate();
  const DataRate data_rate = pacer_config.data_rate();
  if (pad_rate > data_rate) {
    GOOGCC_LOG(LS_WARNING) << "Padding rate " << pad_rate.kbps() << "kbps is higher than the pacing rate "
                           << data_rate.kbps() << "kbps, capping.";
    pad_rate = data_rate;
  }
  padding_rate_ = pad_rate;
  pacing_rate_ = data_rate;
  send_burst_interval_ = pacer_config.time_window;
  // This resets the adjusted media rate to the new pacing rate, or to more if the queue is long.
  // Without it the debts would go on draining at the old rate.
  MaybeUpdateMediaRateDueToLongQueue(CurrentTime());
  GOOGCC_LOG(LS_VERBOSE) << "bwe:pacer_updated pacing_kbps=" << pacing_rate_.kbps()
                         << " padding_budget_kbps=" << padding_rate_.kbps();
}

void PacingController::SetCongested(bool congested) {
  const Timestamp now = CurrentTime();
  // On leaving congestion the time since the last update is drained from the debts first, so
  // `last_process_time_` is current when sending resumes. Entering congestion needs no such step.
  if (congested_ && !congested) UpdateBudgetWithElapsedTime(UpdateTimeAndGetElapsed(now));
  congested_ = congested;
  packet_queue_.SetPauseState(congested_, now);
}

void PacingController::SetTransportOverhead(DataSize overhead_per_packet) {
  if (ignore_transport_overhead_) return;
  transport_overhead_per_packet_ = overhead_per_packet;
}

void PacingController::CreateProbeClusters(std::span<const ProbeClusterConfig> probe_cluster_configs) {
  for (const ProbeClusterConfig& config : probe_cluster_configs) prober_.CreateProbeCluster(config);
}

DataSize PacingController::PacketSize(const RtpPacketToSend& packet) const {
  DataSize size = DataSize::Bytes(static_cast<int64_t>(packet.payload_size() + packet.padding_size()));
  // RTP headers and transport overhead are counted together or not at all. With 1,000 payload
  // bytes, 12 header bytes and 28 bytes of overhead, the size is 1,040 or 1,000.
  if (include_overhead_) {
    size += DataSize::Bytes(static_cast<int64_t>(packet.headers_size())) + transport_overhead_per_packet_;
  }
  return size;
}

DataSize PacingController::QueueSizeData() const {
  DataSize size = packet_queue_.SizeInPayloadBytes();
  // The queue reports payload bytes, so only transport overhead is added per packet; RTP headers
  // are not part of this estimate.
  if (include_overhead_) size += packet_queue_.SizeInPackets() * transport_overhead_per_packet_;
  return size;
}

// Uses the adjusted rate, so the estimate gets shorter when a long queue raises the rate. A zero
// rate gives zero, not infinity.
TimeDelta PacingController::ExpectedQueueTime() const { return Div(QueueSizeData(), adjusted_media_rate_); }

// Media, FEC, padding and returned packets all enter here. Apart from queueing, a packet may start
// a pending probe, flush its stream or raise the media rate.
void PacingController::EnqueuePacket(std::unique_ptr<RtpPacketToSend> packet) {
  if (!packet->packet_type()) {
    // Its priority and accounting depend on the type: refuse rather than guess.
    GOOGCC_LOG(LS_ERROR) << "Pacer: refused a packet without a media type, ssrc " << packet->Ssrc() << " seq "
                         << packet->SequenceNumber();
    return;
  }
  const Timestamp now = CurrentTime();
  const uint32_t ssrc = packet->Ssrc();
  // The check for queued key frame packets keeps a second key frame from flushing one that is
  // still waiting to go out.
  if (packet->packet_type() == RtpPacketMediaType::kVideo && packet->is_first_packet_of_frame() &&
      packet->is_key_frame() && !packet_queue_.HasKeyframePackets(ssrc)) {
    // A new key frame makes the queued delta frames of its stream useless.
    std::vector<std::unique_ptr<RtpPacketToSend>> flushed = packet_queue_.RemovePacketsForSsrc(ssrc);
    if (!flushed.empty()) {
      GOOGCC_LOG(LS_INFO) << "Pacer: discarded " << flushed.size() << " queued packets for ssrc " << ssrc
                          << " on key frame with rtp timestamp " << packet->Timestamp();
      // With this setting the flushed packets still pass through the sender, marked as not to be
      // transmitted, instead of being destroyed here. They add no debt.
      if (retransmit_flushed_.enabled) {
        for (auto& flushed_packet : flushed) {
          flushed_packet->set_transmit(false);
          packet_sender_->SendPacket(std::move(flushed_packet), PacedPacketInfo());
        }
      }
    }
    // Queued packets of the matching RTX stream are dropped as well, even when the media stream
    // had nothing queued. They are discarded without being handed to the sender.
    if (const std::optional<uint32_t> rtx_ssrc = packet_sender_->GetRtxSsrcForMedia(ssrc)) {
      packet_queue_.RemovePacketsForSsrc(*rtx_ssrc);
    }
  }
  // The prober gets the full size with headers, whatever `include_overhead_` says, because it
  // compares this size with its own threshold for starting.
  prober_.OnIncomingPacket(
      DataSize::Bytes(static_cast<int64_t>(packet->headers_size() + packet->payload_size() + packet->padding_size())));
  // This has to run before the push, since NextSendTime takes a different branch once the queue
  // holds a packet. The update stops at the due time if that is already past, so
  // `last_process_time_` is not carried beyond it.
  if (packet_queue_.Empty()) {
    // Idle time gives no credit: bring the budget up to date before queueing.
    Timestamp update_to = now;
    const Timestamp next_send = NextSendTime();
    if (next_send.IsFinite()) update_to = std::min(now, next_send);
    UpdateBudgetWithElapsedTime(UpdateTimeAndGetElapsed(update_to));
  }
  packet_queue_.Push(now, std::move(packet));
  seen_first_packet_ = true;
  MaybeUpdateMediaRateDueToLongQueue(now);
}

void PacingController::MaybeUpdateMediaRateDueToLongQueue(Timestamp now) {
  // Starting from the plain pacing rate drops any earlier raise, so the rate falls back by itself
  // once the queue is short again.
  adjusted_media_rate_ = pacing_rate_;
  if (!drain_large_queues_) return;
  const DataSize queue_size_data = QueueSizeData();
  if (queue_size_data <= DataSize::Zero()) return;
  packet_queue_.UpdateAverageQueueTime(now);
  // The time left is the limit minus the average wait so far, and at least 1 ms, so an overdue
  // queue does not give a zero or negative divisor. With 100,000 bytes queued, a 2 s limit and an
  // average wait of 1 s, 1 s is left and 800 kbps are needed.
  const TimeDelta avg_time_left =
      queue_time_limit_.IsInfinite()
          ? TimeDelta::PlusInfinity()
          : std::max(kMinTimeLeftForDraining, queue_time_limit_ - packet_queue_.AverageQueueTime());
  // Raise the rate so that the queue drains within the limit on average.
  const DataRate min_rate_needed = queue_size_data / avg_time_left;
  if (min_rate_needed > pacing_rate_) {
    adjusted_media_rate_ = min_rate_needed;
    GOOGCC_LOG(LS_VERBOSE) << "bwe:large_pacing_queue pacing_rate_kbps=" << pacing_rate_.kbps();
  }
}

TimeDelta PacingController::UpdateTimeAndGetElapsed(Timestamp now) {
  // A time before the last update counts as zero and does not move the mark back, so no interval
  // is drained twice.
  if (last_process_time_.IsMinusInfinity() || now < last_process_time_) return TimeDelta::Zero();
  TimeDelta elapsed_time = now - last_process_time_;
  // The mark moves all the way to `now` even when the result is capped below: after a gap of 5 s
  // the debts get 2 s of draining and the other 3 s are lost.
  last_process_time_ = now;
  if (elapsed_time > kMaxElapsedTime) {
    GOOGCC_LOG(LS_WARNING) << "Elapsed time (" << ToString(elapsed_time) << ") longer than expected, limiting to "
                           << ToString(kMaxElapsedTime);
    elapsed_time = kMaxElapsedTime;
  }
  return elapsed_time;
}

void PacingController::UpdateBudgetWithElapsedTime(TimeDelta elapsed_time) {
  // Draining is limited to what is owed, so a debt stops at zero and idle time is not saved up. At
  // 1 Mbps, 5 ms can drain 625 bytes; a debt of 400 goes to zero and the other 225 are not kept.
  const DataSize media_drain = std::min(adjusted_media_rate_ * elapsed_time, media_debt_);
  const DataSize padding_drain = std::min(padding_rate_ * elapsed_time, padding_debt_);
  // The ledgers need the debt as it was before draining, so both calls come ahead of the
  // subtractions.
  media_debt_ledger_.Drain(media_debt_.bytes(), media_drain.bytes());
  padding_debt_ledger_.Drain(padding_debt_.bytes(), padding_drain.bytes());
  media_debt_ -= media_drain;
  padding_debt_ -= padding_drain;
}

void PacingController::IncreaseDebt(DataSize& debt, DataRate rate, tavric_googcc::RefundablePacerDebt& ledger,
                                    DataSize size) {
  const DataSize before = debt;
  // Debt is capped at 500 ms of its rate, 62,500 bytes at 1 Mbps, which bounds the wait after a
  // large burst. With a zero rate the cap is zero and no debt builds up.
  debt = std::min(debt + size, rate * kMaxDebtInTime);
  // The ledger gets the levels before and after the cap, not the packet size, because a capped
  // packet adds less than its size. The packet pointer is null when nothing can be refunded.
  ledger.Add(before.bytes(), debt.bytes(), pending_owned_packet_);
}

// Sent bytes count against both debts, so media also uses up the padding allowance and padding
// starts after media has gone quiet.
void PacingController::IncreaseDebts(DataSize size) {
  IncreaseDebt(media_debt_, adjusted_media_rate_, media_debt_ledger_, size);
  IncreaseDebt(padding_debt_, padding_rate_, padding_debt_ledger_, size);
}

void PacingController::OnPacketSent(RtpPacketMediaType packet_type, DataSize packet_size, Timestamp send_time) {
  // Audio that is not accounted for adds no debt, but it still moves `last_send_time_` below and
  // so puts off the next keep-alive.
  if (packet_size > DataSize::Zero() && (packet_type != RtpPacketMediaType::kAudio || account_for_audio_)) {
    IncreaseDebts(packet_size);
  }
  last_send_time_ = send_time;
}

void PacingController::CommitPacketDebt(const RtpPacketToSend* packet) {
  // The removed amounts are ignored on purpose: dropping the entry leaves the debt in place to
  // drain with time.
  media_debt_ledger_.Remove(packet);
  padding_debt_ledger_.Remove(packet);
}

void PacingController::RefundPacketDebt(const RtpPacketToSend* packet) {
  // The two refunds can differ, since each debt drains at its own rate and may already have paid
  // off part of the packet.
  media_debt_ -= DataSize::Bytes(media_debt_ledger_.Remove(packet));
  padding_debt_ -= DataSize::Bytes(padding_debt_ledger_.Remove(packet));
}

void PacingController::ReturnUnsentPacket(std::unique_ptr<RtpPacketToSend> packet) {
  // The ledger entry is found by the packet's address, so the refund comes before ownership moves
  // on. A later send then charges the packet afresh.
  RefundPacketDebt(packet.get());
  EnqueuePacket(std::move(packet));
}

std::vector<std::unique_ptr<RtpPacketToSend>> PacingController::RemovePacketsIf(
    const std::function<bool(const RtpPacketToSend&)>& predicate) {
  // The average wait is brought up to now while the packets about to leave still count in it.
  packet_queue_.UpdateAverageQueueTime(CurrentTime());
  return packet_queue_.RemovePacketsIf(predicate);
}

// Gives the enqueue time of a packet that may skip pacing. That time is not in the future, so
// callers treat a finite result as due now; plus infinity means that nothing may skip.
Timestamp PacingController::NextUnpacedSendTime() const {
  if (!block_audio_) {
    const Timestamp leading_audio = packet_queue_.LeadingPacketEnqueueTime(RtpPacketMediaType::kAudio);
    if (leading_audio.IsFinite()) return leading_audio;
  }
  if (fast_retransmissions_) {
    const Timestamp leading_retransmission = packet_queue_.LeadingPacketEnqueueTimeForRetransmission();
    if (leading_retransmission.IsFinite()) return leading_retransmission;
  }
  return Timestamp::PlusInfinity();
}

// The order of the checks is the priority: a requested keep-alive, a probe, unpaced packets, the
// congested or unstarted state, then paced media, and padding when the queue is empty.
Timestamp PacingController::NextSendTime() {
  const Timestamp now = CurrentTime();
  if (keepalive_requested) return now;
  // After a probe pass that sent nothing, the probe time is ignored. It would otherwise still be
  // due and call for another pass at once.
  if (prober_.is_probing() && !probing_send_failure_) {
    const Timestamp probe_time = prober_.NextProbeTime(now);
    if (probe_time.IsFinite()) return probe_time;
    // Minus infinity means the cluster has not started and can go now. Plus infinity matches
    // neither test and falls through to the normal schedule.
    if (probe_time.IsMinusInfinity()) return now;
  }
  const Timestamp unpaced_send_time = NextUnpacedSendTime();
  // This comes before the congestion check, so unpaced audio stays due while the controller is
  // congested.
  if (unpaced_send_time.IsFinite()) return unpaced_send_time;
  if (congested_ || !seen_first_packet_) return last_send_time_ + kPausedProcessInterval;

  Timestamp next_send_time;
  if (adjusted_media_rate_ > DataRate::Zero() && !packet_queue_.Empty()) {
    // At 1 Mbps with a 40 ms burst interval, a debt of 4,000 bytes takes 32 ms and the next packet
    // may go at once. With 6,250 bytes it takes 50 ms, and the wait is the full 50 ms, not the 10
    // ms of excess.
    const TimeDelta drain_time = Div(media_debt_, adjusted_media_rate_);
    // Within one burst interval of debt the next packet may go at once.
    const TimeDelta send_burst_interval = std::min(send_burst_interval_, Div(kMaxBurstSize, adjusted_media_rate_));
    next_send_time = last_process_time_ + (send_burst_interval > drain_time ? TimeDelta::Zero() : drain_time);
  } else if (padding_rate_ > DataRate::Zero() && packet_queue_.Empty()) {
    // Padding waits until both debts are gone, so it fills just the room that media leaves.
    TimeDelta drain_time = std::max(Div(media_debt_, adjusted_media_rate_), Div(padding_debt_, padding_rate_));
    // A small rest of debt can round to a drain time of zero. Waiting one microsecond lets it
    // drain; otherwise the time would count as due while PaddingToAdd still refuses because of
    // that rest.
    if (drain_time.IsZero() && (media_debt_ > DataSize::Zero() || padding_debt_ > DataSize::Zero())) {
      drain_time = TimeDelta::Micros(1);
    }
    next_send_time = last_process_time_ + drain_time;
  } else {
    next_send_time = last_process_time_ + kPausedProcessInterval;
  }
  if (pad_in_silence_) next_send_time = std::min(next_send_time, last_send_time_ + kPausedProcessInterval);
  return next_send_time;
}

void PacingController::SendKeepAlive(Timestamp now, bool force) {
  // The request is cleared even if no packet can be generated below, so it is not repeated on each
  // pass.
  if (force) keepalive_requested = false;
  DataSize keepalive_data_sent = DataSize::Zero();
  if (seen_first_packet_) {
    std::vector<std::unique_ptr<RtpPacketToSend>> keepalive_packets = packet_sender_->GeneratePadding(
        DataSize::Bytes(1), force ? PaddingPurpose::kRequestedKeepAlive : PaddingPurpose::kKeepAlive);
    // The debt is booked as one sum after the loop, so it can be tied to a packet for a refund
    // just when there is exactly one.
    const bool single = keepalive_packets.size() == 1;
    for (auto& packet : keepalive_packets) {
      keepalive_data_sent += DataSize::Bytes(static_cast<int64_t>(packet->payload_size() + packet->padding_size()));
      // After the move this pointer serves as an identity and is not dereferenced, since the
      // sender may already have destroyed the packet.
      const RtpPacketToSend* identity = packet.get();
      packet_sender_->SendPacket(std::move(packet), PacedPacketInfo());
      if (single && packet_sender_->OwnsUnsentPacket(identity)) pending_owned_packet_ = identity;
      for (auto& fec : packet_sender_->FetchFec()) EnqueuePacket(std::move(fec));
    }
  }
  if (keepalive_data_sent >= DataSize::Bytes(1)) IncreaseDebts(keepalive_data_sent);
  // This is set even when nothing was sent, so the next periodic attempt waits another 500 ms.
  last_send_time_ = now;
  pending_owned_packet_ = nullptr;
}

void PacingController::ProcessPackets() {
  // The work sits in a separate method so that its early returns still lead to OnBatchComplete,
  // including passes that send nothing.
  ProcessPacketsInternal();
  packet_sender_->OnBatchComplete();
}

void PacingController::ProcessPacketsInternal() {
  if (!packet_sender_->CanSendPacket()) return;
  const Timestamp now = CurrentTime();
  // Read before SendKeepAlive clears the flag. If the sender cannot take packets, the return above
  // leaves the request pending for a later pass.
  const bool force_keepalive = keepalive_requested;
  if (packet_sender_->CanSendPacket() && (force_keepalive || ((pad_in_silence_ || congested_ || !seen_first_packet_) &&
                                                              now - last_send_time_ >= kPausedProcessInterval))) {
    SendKeepAlive(now, force_keepalive);
  }

  // While probing, a pass may run up to 1 ms before the due time.
  const TimeDelta early_execute_margin = prober_.is_probing() ? kMaxEarlyProbeProcessing : TimeDelta::Zero();
  Timestamp target_send_time = NextSendTime();
  if (now + early_execute_margin < target_send_time) {
    // Too early: only let time drain the debts.
    UpdateBudgetWithElapsedTime(UpdateTimeAndGetElapsed(now));
    return;
  }
  // If the pass runs at 1,000 ms, was due at 700 ms and bursts are 40 ms, the target becomes 960
  // ms. The time up to there can clear existing debt, but the loop then replays just the last 40
  // ms.
  if (limit_catch_up && !prober_.is_probing()) {
    // A late pass forfeits the budget of the time before one burst interval ago.
    target_send_time = std::max(target_send_time, now - send_burst_interval_);
  }
  const TimeDelta elapsed_time = UpdateTimeAndGetElapsed(target_send_time);
  if (elapsed_time > TimeDelta::Zero()) UpdateBudgetWithElapsedTime(elapsed_time);

  PacedPacketInfo pacing_info;
  DataSize recommended_probe_size = DataSize::Zero();
  bool is_probing = false;
  if (prober_.is_probing()) {
    // The query may abandon a late cluster and return nothing. The pass then goes on as an
    // ordinary one with no probe id.
    if (const std::optional<PacedPacketInfo> cluster = prober_.CurrentCluster(now)) pacing_info = *cluster;
    if (pacing_info.probe_cluster_id != PacedPacketInfo::kNotAProbe) {
      recommended_probe_size = prober_.RecommendedMinProbeSize();
      is_probing = true;
    }
  }

  DataSize data_sent = DataSize::Zero();
  int64_t packets_sent = 0;
  int64_t padding_packets_generated = 0;
  int iteration = 0;
  // Each turn sends one packet, queues padding for the next turn or leaves the loop. The bound
  // stops a pass in which the target time does not get ahead of `now`.
  for (; iteration < circuit_breaker_threshold_; ++iteration) {
    if (!packet_sender_->CanSendPacket()) break;
    std::unique_ptr<RtpPacketToSend> packet = GetPendingPacket(pacing_info, target_send_time, now);
    if (packet == nullptr) {
      // Nothing to send: an idle loop may account at most 50 ms back.
      if (now - target_send_time > kMaxPaddingReplayDuration) {
        target_send_time = now - kMaxPaddingReplayDuration;
        // The mark is raised together with the target, or the next update would still drain the
        // older time.
        last_process_time_ = std::max(last_process_time_, target_send_time);
      }
      const DataSize padding_to_add = PaddingToAdd(recommended_probe_size, data_sent);
      if (padding_to_add < DataSize::Bytes(1)) break;
      std::vector<std::unique_ptr<RtpPacketToSend>> padding_packets = packet_sender_->GeneratePadding(
          padding_to_add, is_probing ? PaddingPurpose::kProbe : PaddingPurpose::kPadding);
      if (padding_packets.empty()) {
        // The owner has no padding: book it anyway so the next request waits.
        IncreaseDebt(padding_debt_, padding_rate_, padding_debt_ledger_, padding_to_add);
        break;
      }
      padding_packets_generated += static_cast<int64_t>(padding_packets.size());
      // Padding goes through the queue, so the next turn pops, sizes and charges it like any other
      // packet.
      for (auto& padding : padding_packets) EnqueuePacket(std::move(padding));
      continue;
    }
    // Size and type are read here because the packet is moved to the sender below.
    const DataSize packet_size = PacketSize(*packet);
    const RtpPacketMediaType packet_type = *packet->packet_type();
    const RtpPacketToSend* identity = packet.get();
    packet_sender_->SendPacket(std::move(packet), pacing_info);
    // Set while this packet is charged in OnPacketSent and cleared right after, so that other debt
    // is not refunded with it.
    pending_owned_packet_ = packet_sender_->OwnsUnsentPacket(identity) ? identity : nullptr;
    for (auto& fec : packet_sender_->FetchFec()) EnqueuePacket(std::move(fec));
    data_sent += packet_size;
    OnPacketSent(packet_type, packet_size, now);
    ++packets_sent;
    pending_owned_packet_ = nullptr;
    if (is_probing) {
      // A non-zero count also tells GetPendingPacket that the cluster has started, so later turns
      // do not ask for another starter packet.
      pacing_info.probe_cluster_bytes_sent =
          static_cast<int32_t>(pacing_info.probe_cluster_bytes_sent + packet_size.bytes());
      if (data_sent >= recommended_probe_size) break;
    }
    target_send_time = NextSendTime();
    // Ordinary sending ends once the next packet is due later. A probe keeps going at `now` until
    // its recommended size is reached, since it is meant to exceed the paced rate.
    if (target_send_time > now) {
      if (!is_probing) break;
      target_send_time = now;
    }
    UpdateBudgetWithElapsedTime(UpdateTimeAndGetElapsed(target_send_time));
  }

  if (iteration >= circuit_breaker_threshold_) {
    GOOGCC_LOG(LS_ERROR) << "PacingController exceeded max iterations in send-loop. Debug info: "
                         << " packets sent = " << packets_sent
                         << ", padding packets generated = " << padding_packets_generated
                         << ", bytes sent = " << ToString(data_sent) << ", probing = " << BoolText(is_probing)
                         << ", recommended_probe_size = " << ToString(recommended_probe_size)
                         << ", now = " << ToString(now) << ", target_send_time = " << ToString(target_send_time)
                         << ", last_process_time = " << ToString(last_process_time_)
                         << ", last_send_time = " << ToString(last_send_time_) << ", paused = false"
                         << ", media_debt = " << ToString(media_debt_) << ", padding_debt = " << ToString(padding_debt_)
                         << ", pacing_rate = " << ToString(pacing_rate_)
                         << ", adjusted_media_rate = " << ToString(adjusted_media_rate_)
                         << ", padding_rate = " << ToString(padding_rate_)
                         << ", queue size (packets) = " << packet_queue_.SizeInPackets()
                         << ", queue size (payload bytes) = " << ToString(packet_queue_.SizeInPayloadBytes());
    // Moving both marks to `now` gives up the remaining backlog of time, so the next pass does not
    // run into the same replay.
    last_process_time_ = now;
    last_send_time_ = now;
    return;
  }
  if (is_probing) {
    // The flag is set again at the end of each completed probe pass, so a later pass that does
    // send data clears it. An empty pass is not reported to the prober as a probe.
    probing_send_failure_ = data_sent.IsZero();
    if (!probing_send_failure_) prober_.ProbeSent(CurrentTime(), data_sent);
  }
  // The queue has usually shrunk by now, so the raised rate is worked out again.
  MaybeUpdateMediaRateDueToLongQueue(CurrentTime());
}

DataSize PacingController::PaddingToAdd(DataSize recommended_probe_size, DataSize data_sent) const {
  // Queued packets come first, and congestion stops padding even for a probe.
  if (!packet_queue_.Empty() || congested_) return DataSize::Zero();
  if (!recommended_probe_size.IsZero()) {
    // A probe is filled up to its size: with 250 bytes recommended and 200 sent, 50 are asked for.
    return recommended_probe_size > data_sent ? recommended_probe_size - data_sent : DataSize::Zero();
  }
  // Plain padding comes in portions of 5 ms at the padding rate, 125 bytes at 200 kbps, and a new
  // one waits until the last is paid off.
  if (padding_rate_ > DataRate::Zero() && padding_debt_.IsZero()) return padding_rate_ * kTargetPaddingDuration;
  return DataSize::Zero();
}

std::unique_ptr<RtpPacketToSend> PacingController::GetPendingPacket(const PacedPacketInfo& pacing_info,
                                                                    Timestamp target_send_time, Timestamp now) {
  const bool is_probe = pacing_info.probe_cluster_id != PacedPacketInfo::kNotAProbe;
  if (is_probe && pacing_info.probe_cluster_bytes_sent == 0) {
    // A probe starts with a small padding packet so that it goes out at once.
    std::vector<std::unique_ptr<RtpPacketToSend>> padding =
        packet_sender_->GeneratePadding(DataSize::Bytes(1), PaddingPurpose::kProbe);
    if (!padding.empty()) return std::move(padding.front());
  }
  if (packet_queue_.Empty()) return nullptr;
  // Unpaced packets and probes skip both the congestion check and the debt check below.
  if (!NextUnpacedSendTime().IsFinite() && !is_probe) {
    if (congested_) return nullptr;
    // With a burst interval set, NextSendTime has already allowed for early sending, so this check
    // applies to strict pacing. A debt of 125 bytes at 1 Mbps needs 1 ms, so the target must be at
    // least 1 ms away.
    if (now <= target_send_time && send_burst_interval_.IsZero()) {
      // Early only when the current debt would be gone by the target time.
      const Timestamp flush_time = now + Div(media_debt_, adjusted_media_rate_);
      if (flush_time > target_send_time) return nullptr;
    }
  }
  return packet_queue_.Pop();
}

}  // namespace webrtc
