// The JSON reply to one command: fixed key order, no whitespace, one LF.
#include <cmath>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "googcc/native/session/controller_session.h"
#include "googcc/native/src/modules/congestion_controller/goog_cc/goog_cc_state_printer.h"

namespace tavric_googcc {

using webrtc::Timestamp;

namespace {

// Writes one whole JSON object, so the caller supplies the key in front of it. It serves WriteSent
// as well as the sends and emissions arrays. An infinite send bitrate has no number to print and
// goes out as 0.
void Pacing(std::ostream& out, const webrtc::PacedPacketInfo& info) {
  out << "{\"probeClusterId\":" << info.probe_cluster_id
      << ",\"probeClusterMinProbes\":" << info.probe_cluster_min_probes
      << ",\"probeClusterMinBytes\":" << info.probe_cluster_min_bytes
      << ",\"probeClusterBytesSent\":" << info.probe_cluster_bytes_sent
      << ",\"sendBitrateBps\":" << (info.send_bitrate.IsFinite() ? info.send_bitrate.bps() : 0) << '}';
}

// Writes the value alone, after the caller has written its key. An absent value becomes null, so
// the key stays in the reply and the text remains valid JSON.
void OptionalInt(std::ostream& out, const std::optional<int64_t>& value) {
  if (value) {
    out << *value;
  } else {
    out << "null";
  }
}

// A stream prints a bool as 1 or 0 by default, while JSON needs the words true and false.
const char* Bool(bool value) { return value ? "true" : "false"; }

// At most this many loss-state rows a session, this far apart.
constexpr int64_t kMaxLossStateRows = 1'800;
// With rows at least 100,000 us apart, 1,800 rows span no less than 179.9 seconds from first to
// last.
constexpr int64_t kLossStateSpacingUs = 100'000;

}  // namespace

// Shared by the sends array and the normalized feedback, so both describe a sent packet with the
// same keys. A send time that is not finite is written as -1.
void Session::WriteSent(std::ostream& out, const webrtc::SentPacket& sent) const {
  out << "{\"sequenceNumber\":" << sent.sequence_number << ",\"sizeIpBytes\":" << sent.size.bytes()
      << ",\"sendTimeUs\":" << (sent.send_time.IsFinite() ? sent.send_time.us() : -1)
      << ",\"dataInFlightBytes\":" << sent.data_in_flight.bytes()
      << ",\"priorUnackedDataBytes\":" << sent.prior_unacked_data.bytes() << ",\"audio\":" << Bool(sent.audio)
      << ",\"pacingInfo\":";
  Pacing(out, sent.pacing_info);
  out << '}';
}

// Builds the reply in one buffer from five helpers that write fragments, not whole objects.
// WriteTargets opens the object and leaves returnedEmissionIds open, WriteProbeState closes that
// array and leaves sends open, and WriteRecords closes sends. The order of the calls therefore
// cannot change without breaking the JSON. A call also moves marks such as written_revision_ and
// loss_rows_written_, so a second call for the same command would give a different reply. The
// per-command lists are read here but not cleared.
std::string Session::Output(const std::string& letter, int64_t time_us) {
  std::ostringstream out;
  // The default of six significant digits would shorten ratios, for example 0.0123456789 to
  // 0.0123457. The setting holds for every double later written to this stream, including the loss
  // state; integers are unaffected.
  out.precision(12);
  WriteTargets(out, letter, time_us);
  WriteProbeState(out, time_us);
  WriteRecords(out, time_us);
  WriteRepairsAndEmissions(out, time_us);
  WriteEstimators(out);
  // Closes the object that WriteTargets opened and ends the reply with its one line feed.
  out << "}\n";
  return std::move(out).str();
}

// Keys up to the returned emission identities: targets, controller events,
// pacer configuration and congestion windows, probe events.
void Session::WriteTargets(std::ostream& out, const std::string& letter, int64_t time_us) {
  // The controller state is read at the session clock's time, while timeUs below prints the
  // time_us passed by the caller.
  const Timestamp now = clock_.CurrentTime();
  const webrtc::NetworkControlUpdate state = controller_->GetNetworkState(now);

  // The letter goes between quotes without escaping, as do the state, status and reason texts
  // further down. They must hold no quote, backslash or control character.
  out << "{\"event\":\"" << letter << "\",\"timeUs\":" << time_us;
  // Without a target rate this whole group of keys is left out instead of being written as null,
  // so a reader must accept their absence.
  if (state.target_rate) {
    // The last stored target wins over the controller's current state. With a stored 800,000 and a
    // state of 750,000, targetBps and requestedTargetBps are 800,000 and effectiveTargetBps is
    // 750,000. With nothing stored, all three are 750,000 and cwndReduceRatio is 0.
    const int64_t requested = last_target_ ? last_target_->target_rate.bps() : state.target_rate->target_rate.bps();
    out << ",\"targetBps\":" << requested << ",\"requestedTargetBps\":" << requested
        << ",\"effectiveTargetBps\":" << state.target_rate->target_rate.bps()
        << ",\"legacyRrLossRatio\":" << state.target_rate->network_estimate.loss_rate_ratio
        << ",\"cwndReduceRatio\":" << (last_target_ ? last_target_->cwnd_reduce_ratio : 0.0)
        << ",\"bandwidthLimited\":" << Bool(state.target_rate->bandwidth_limited);
    // The key is omitted while the round-trip time is not finite, since an infinite time has no
    // microsecond value.
    if (state.target_rate->network_estimate.round_trip_time.IsFinite()) {
      out << ",\"legacyRrRttUs\":" << state.target_rate->network_estimate.round_trip_time.us();
    }
  }
  // Controller events go out when their revision differs from the one last written. A reply
  // without this key means no change since then, not that the events were reset.
  if (events_.revision != written_revision_) {
    out << ",\"controllerEvents\":{\"revision\":" << events_.revision << ",\"delayAtUs\":" << events_.delay_at_us
        << ",\"delayBps\":" << events_.delay_bps << ",\"delayState\":" << events_.delay_state
        << ",\"lossAtUs\":" << events_.loss_at_us << ",\"lossBps\":" << events_.loss_bps
        << ",\"lossFraction256\":" << events_.loss_fraction256
        << ",\"lossExpectedPackets\":" << events_.loss_expected_packets << ",\"probeAtUs\":" << events_.probe_at_us
        << ",\"probeId\":" << events_.probe_id << ",\"probeBps\":" << events_.probe_bps
        << ",\"probeFailure\":" << events_.probe_failure << '}';
    // Without this mark the same events would be repeated in every later reply.
    written_revision_ = events_.revision;
  }
  // The timing flag gates both these rows and the loss state below; with it off, neither adds a
  // key.
  if (timing_) WriteTimingRows(out);
  out << ",\"originalRetirementSupported\":true,\"retainedOriginals\":" << retained_.size() << ",\"retiredOriginal\":";
  OptionalInt(out, retired_original_);
  out << ",\"encoderTargetBps\":" << encoder_target_bps_;
  if (timing_) WriteLossState(out, time_us);
  if (pacer_config_) {
    // A zero window is counted as one second, which avoids a division by zero. Bytes become bits
    // per second as bytes * 8,000,000 / window: 5,000 bytes in 40,000 us give 1,000,000 bps, and
    // so do 125,000 bytes with a zero window. The division truncates, and pacerWindowUs still
    // reports the configured zero.
    const int64_t window_us = pacer_config_->time_window.IsZero() ? 1'000'000 : pacer_config_->time_window.us();
    out << ",\"pacerBps\":" << pacer_config_->data_window.bytes() * 8'000'000 / window_us
        << ",\"paddingBps\":" << pacer_config_->pad_window.bytes() * 8'000'000 / window_us
        << ",\"pacerWindowUs\":" << pacer_config_->time_window.us();
  }
  std::optional<int64_t> cwnd;
  // A missing window and an infinite one both end up as null, so a reader cannot tell the two
  // apart.
  if (congestion_window_ && congestion_window_->IsFinite()) cwnd = congestion_window_->bytes();
  std::optional<int64_t> internal_cwnd;
  if (state.congestion_window && state.congestion_window->IsFinite()) internal_cwnd = state.congestion_window->bytes();
  out << ",\"congestionWindowBytes\":";
  OptionalInt(out, cwnd);
  // The session's own window is repeated under a second key; the internal one below comes from the
  // controller state and may differ.
  out << ",\"externalCongestionWindowBytes\":";
  OptionalInt(out, cwnd);
  out << ",\"internalCongestionWindowBytes\":";
  OptionalInt(out, internal_cwnd);

  out << ",\"probeEvents\":[";
  for (size_t i = 0; i < probe_events_.size(); ++i) {
    const ProbeEvent& e = probe_events_[i];
    out << (i ? "," : "") << "{\"id\":" << e.id << ",\"state\":\"" << e.state << "\",\"physicalBytes\":" << e.bytes
        << ",\"atUs\":" << e.at_us << '}';
  }
  out << "],\"returnedEmissionIds\":[";
  // The array stays open here, and the first characters WriteProbeState writes close it. The comma
  // goes before each element but the first, so an empty list yields no stray comma.
  for (size_t i = 0; i < returned_ids_.size(); ++i) out << (i ? "," : "") << returned_ids_[i];
}

// From the next probe deadline to the session's outstanding bytes.
void Session::WriteProbeState(std::ostream& out, int64_t time_us) {
  std::optional<int64_t> next_deadline;
  // A probe counts while it is open and a permit while it is not retired; the earlier of the two
  // is reported. With a probe deadline of 5,000,000 and a permit expiry of 4,200,000 the result is
  // 4,200,000. With neither it is null.
  if (probe_ && probe_->state() == ProbeTransaction::State::kOpen) next_deadline = probe_->deadline_us();
  if (permit_ && !permit_->retired) {
    next_deadline = next_deadline ? std::min(*next_deadline, permit_->expiry_us) : permit_->expiry_us;
  }
  out << "],\"nextProbeDeadlineUs\":";
  OptionalInt(out, next_deadline);
  out << ",\"paddingEvents\":[";
  for (size_t i = 0; i < padding_events_.size(); ++i) {
    const PaddingEvent& e = padding_events_[i];
    out << (i ? "," : "") << "{\"id\":" << e.id << ",\"state\":\"" << e.state << "\",\"atUs\":" << e.at_us << '}';
  }
  // This flag has three states: null means no result is set, which differs from a refused start.
  out << "],\"writeStartAccepted\":" << (write_start_accepted_ ? Bool(*write_start_accepted_) : "null")
      << ",\"allowProbeWithoutMedia\":" << Bool(allow_probe_without_media_)
      << ",\"rrLossProvided\":" << Bool(loss_provided_) << ",\"rrRttProvided\":" << Bool(rtt_provided_)
      << ",\"updatedTarget\":" << Bool(updated_target_) << ",\"updatedPacer\":" << Bool(updated_pacer_)
      << ",\"probeRequests\":[";
  for (size_t i = 0; i < probe_requests_.size(); ++i) {
    const webrtc::ProbeClusterConfig& p = probe_requests_[i];
    out << (i ? "," : "") << "{\"id\":" << p.id << ",\"requestedAtUs\":" << p.at_time.us()
        << ",\"targetBps\":" << p.target_data_rate.bps() << ",\"durationUs\":" << p.target_duration.us()
        << ",\"minDeltaUs\":" << p.min_probe_delta.us() << ",\"count\":" << p.target_probe_count << '}';
  }
  // Policy 1 has its own name; every other value is reported as direct-empty.
  out << "],\"streamPolicy\":\"" << (stream_policy_ == 1 ? "upstream-screen" : "direct-empty")
      << "\",\"transportOverheadBytes\":" << transport_overhead_ << ",\"probeActive\":" << Bool(pacer_->IsProbing());
  const Timestamp next_send = pacer_->NextSendTime();
  out << ",\"nextSendTimeUs\":";
  // Minus infinity means the pacer can send at once, so the command's own time is given. Plus
  // infinity means no send is due and becomes null.
  if (next_send.IsMinusInfinity()) {
    out << time_us;
  } else if (next_send.IsPlusInfinity()) {
    out << "null";
  } else {
    out << next_send.us();
  }
  out << ",\"oldestPacketEnqueueTimeUs\":";
  // The size is checked first because an empty queue has no oldest packet. With packets queued, a
  // time that is not finite contradicts the pacer's state, and the throw leaves Output before any
  // reply is returned.
  if (pacer_->QueueSizePackets() == 0) {
    out << "null";
  } else {
    const Timestamp oldest = pacer_->OldestPacketEnqueueTime();
    if (!oldest.IsFinite()) throw InternalFault("nonempty queue lacks finite oldest timestamp");
    out << oldest.us();
  }
  // An expected queue time that is not finite is written as 0. In the same group, inFlightBytes is
  // the session's own count; the adapter's count appears separately as adapterOutstandingBytes.
  const webrtc::TimeDelta expected_queue = pacer_->ExpectedQueueTime();
  out << ",\"queuePackets\":" << pacer_->QueueSizePackets() << ",\"queueBytes\":" << pacer_->QueueSizeData().bytes()
      << ",\"expectedQueueUs\":" << (expected_queue.IsFinite() ? expected_queue.us() : 0)
      << ",\"bufferBytes\":" << pacer_->CurrentBufferLevel().bytes()
      << ",\"actualPacerBps\":" << pacer_->pacing_rate().bps() << ",\"inFlightBytes\":" << outstanding_bytes_
      << ",\"sends\":[";
}

// What this command did: sends, discards and receiver reports.
void Session::WriteRecords(std::ostream& out, int64_t time_us) {
  for (size_t i = 0; i < sends_.size(); ++i) {
    const SendRecord& s = sends_[i];
    const Emission& e = s.emission;
    // The sizes here have two sources: sizeIpBytes and enqueueProjectedIpBytes repeat the size
    // held in the emission, while pacerChargedIpBytes comes from the sent packet. Likewise timeUs
    // is the time of this command and physicalSendTimeUs is the recorded send time.
    out << (i ? "," : "") << "{\"packetId\":" << e.packet_id << ",\"frameId\":" << e.frame_id
        << ",\"originalId\":" << e.original_id << ",\"sequenceNumber\":" << s.transport_sequence
        << ",\"sizeIpBytes\":" << e.ip_size << ",\"type\":" << e.kind << ",\"originalPacketId\":" << e.original_id
        << ",\"originalSsrc\":" << e.original_ssrc << ",\"originalRtpSequenceNumber\":" << e.original_sequence
        << ",\"originalExpiryTimeUs\":" << e.repair_deadline_us << ",\"timeUs\":" << time_us << ",\"sentPacket\":";
    WriteSent(out, s.sent);
    out << ",\"physicalSendTimeUs\":" << s.physical_send_us << ",\"pacerChargedIpBytes\":" << s.sent.size.bytes()
        << ",\"enqueueProjectedIpBytes\":" << e.ip_size << ",\"rtpSequenceNumber\":" << s.rtp_sequence
        << ",\"rtpTimestamp\":" << s.rtp_timestamp << ",\"ssrc\":" << s.ssrc << ",\"pacingInfo\":";
    Pacing(out, e.info);
    out << '}';
  }
  out << "],\"discardedPacketIds\":[";
  // Entries with a negative id are skipped here, so the index cannot decide where commas go. For
  // ids -1, 7 and 9 the flag gives 7,9, where an index test would start with a comma. The
  // discardedPackets list below keeps all three.
  bool first = true;
  for (const Discard& d : discards_) {
    if (d.packet_id < 0) continue;
    out << (first ? "" : ",") << d.packet_id;
    first = false;
  }
  out << "],\"discardedPackets\":[";
  for (size_t i = 0; i < discards_.size(); ++i) {
    const Discard& d = discards_[i];
    out << (i ? "," : "") << "{\"packetId\":" << d.packet_id << ",\"sizeIpBytes\":" << d.ip_size
        << ",\"type\":" << d.kind << '}';
  }
  out << "],\"overheadLearned\":" << Bool(learned_overhead_.has_value())
      << ",\"overheadLearnedThisEvent\":" << Bool(overhead_learned_now_)
      << ",\"initialProjectedTransportOverheadBytes\":" << initial_overhead_
      << ",\"rrRouteRegistrationProvided\":" << Bool(!owned_ssrcs_.empty()) << ",\"rrReportCalls\":" << rr_report_calls_
      << ",\"rrLossCalls\":" << rr_loss_calls_ << ",\"rrRttCalls\":" << rr_rtt_calls_
      << ",\"rrOwnedBlocks\":" << rr_owned_blocks_ << ",\"rrIgnoredBlocks\":" << rr_ignored_blocks_
      << ",\"rrLossUpdate\":";
  if (loss_update_) {
    out << "{\"lostDeltaSigned\":" << loss_update_->lost << ",\"receivedDelta\":" << loss_update_->received
        << ",\"startTimeUs\":" << loss_update_->start_us << ",\"endTimeUs\":" << loss_update_->end_us << '}';
  } else {
    out << "null";
  }
  out << ",\"rrRttUpdateUs\":";
  OptionalInt(out, rtt_update_us_);
  out << ",\"rrAcceptedReportBlocks\":[";
  for (size_t i = 0; i < accepted_blocks_.size(); ++i) {
    const ReportBlockRecord& b = accepted_blocks_[i];
    out << (i ? "," : "") << "{\"sourceSsrc\":" << b.source_ssrc
        << ",\"extendedHighestSequenceNumber\":" << b.extended_highest
        << ",\"cumulativeLostSigned\":" << b.cumulative_lost << ",\"lastSr\":" << b.last_sr
        << ",\"delaySinceLastSr\":" << b.delay_since_last_sr << '}';
  }
  out << "],\"rrRttWitness\":";
  if (rtt_witness_) {
    const RttWitness& w = *rtt_witness_;
    // The last key, smoothed, is a constant false and not a field of the witness.
    out << "{\"sourceSsrc\":" << w.source_ssrc << ",\"readerObservedCompactNtp\":" << w.compact_ntp
        << ",\"lastSr\":" << w.last_sr << ",\"delaySinceLastSr\":" << w.delay_since_last_sr
        << ",\"compactIntervalU32\":" << w.interval << ",\"helperRttUs\":" << w.helper_rtt_us
        << ",\"roundedRttUs\":" << w.rounded_rtt_us << ",\"smoothed\":false}";
  } else {
    out << "null";
  }
}

// Repairs, cancellation, NACKs, raw RTCP and the emissions.
void Session::WriteRepairsAndEmissions(std::ostream& out, int64_t time_us) {
  out << ",\"trackedRepairAttempts\":" << active_repairs_.size() << ",\"cancelResult\":";
  if (cancel_result_) {
    out << "{\"packetId\":" << cancel_result_->first << ",\"status\":\"" << cancel_result_->second << "\"}";
  } else {
    out << "null";
  }
  out << ",\"repairRetired\":[";
  for (size_t i = 0; i < retired_repairs_.size(); ++i) {
    const RetiredRepair& r = retired_repairs_[i];
    // A retired repair reports 0 physical bytes as a constant. Its charged bytes count as probe
    // bytes when it has a cluster: 1,000 bytes give 1,000 for cluster 3 and 0 for cluster -1.
    out << (i ? "," : "") << "{\"packetId\":" << r.attempt.packet_id << ",\"frameId\":" << r.attempt.frame_id
        << ",\"originalPacketId\":" << r.attempt.original_id << ",\"originalSsrc\":" << r.attempt.original_ssrc
        << ",\"originalRtpSequenceNumber\":" << r.attempt.original_sequence
        << ",\"originalExpiryTimeUs\":" << r.attempt.original_expiry_us << ",\"timeUs\":" << r.at_us << ",\"reason\":\""
        << r.reason << "\",\"enqueueProjectedIpBytes\":" << r.attempt.ip_size
        << ",\"pacerChargedIpBytes\":" << r.ip_bytes << ",\"probeClusterId\":" << r.cluster
        << ",\"pacerChargedProbeBytes\":" << (r.cluster >= 0 ? r.ip_bytes : 0) << ",\"physicalIpBytes\":0}";
  }
  out << "],\"nackRequests\":[";
  for (size_t i = 0; i < nack_requests_.size(); ++i) {
    out << (i ? "," : "") << "{\"mediaSsrc\":" << nack_requests_[i].media_ssrc << ",\"lostRtpSequenceNumbers\":[";
    for (size_t j = 0; j < nack_requests_[i].lost.size(); ++j) out << (j ? "," : "") << nack_requests_[i].lost[j];
    out << "]}";
  }
  out << "],\"rawRtcpResult\":";
  if (raw_rtcp_result_) {
    // Acceptance decides status and reason together. The null is bare while the deferral reason
    // carries its own quotes, so the key before them must not add any.
    out << "{\"status\":\"" << (raw_rtcp_result_->accepted ? "accepted" : "deferred")
        << "\",\"readerObservedAtUs\":" << raw_rtcp_result_->arrival_us << ",\"commandProcessingTimeUs\":" << time_us
        << ",\"reason\":" << (raw_rtcp_result_->accepted ? "null" : "\"unregistered-received-wire-identity\"")
        << ",\"unregisteredReceivedSequenceNumbers\":[";
    for (size_t i = 0; i < raw_rtcp_result_->unregistered.size(); ++i) {
      out << (i ? "," : "") << raw_rtcp_result_->unregistered[i];
    }
    out << "]}";
  } else {
    out << "null";
  }
  out << ",\"pendingEmissions\":" << pending_.size() << ",\"rawRtcpBlocks\":" << raw_rtcp_blocks_
      << ",\"rawTwccBlocks\":" << raw_twcc_blocks_ << ",\"emissions\":[";
  for (size_t i = 0; i < emissions_.size(); ++i) {
    const Emission& e = emissions_[i];
    // The RTP size is header plus payload plus padding, and the pacer charge adds the transport
    // overhead in force when the reply is written. For example, 20 + 942 + 0 gives 962, and an
    // overhead of 38 makes 1,000. The test Flow class reads stampedRtpBytes back to build its
    // completion line.
    const int64_t stamped = e.header_bytes + e.payload_bytes + e.padding_bytes;
    out << (i ? "," : "") << "{\"emissionId\":" << e.emission_id << ",\"packetId\":" << e.packet_id
        << ",\"frameId\":" << e.frame_id << ",\"sizeIpBytes\":" << e.ip_size << ",\"type\":" << e.kind
        << ",\"originalPacketId\":" << e.original_id << ",\"originalSsrc\":" << e.original_ssrc
        << ",\"originalRtpSequenceNumber\":" << e.original_sequence
        << ",\"originalExpiryTimeUs\":" << e.repair_deadline_us << ",\"templateId\":";
    // A negative template or permit id means there is none and is written as null.
    OptionalInt(out, e.template_id >= 0 ? std::optional<int64_t>(e.template_id) : std::nullopt);
    out << ",\"optionalPermitId\":";
    OptionalInt(out, e.permit_id >= 0 ? std::optional<int64_t>(e.permit_id) : std::nullopt);
    out << ",\"emittedAtUs\":" << time_us << ",\"stampedRtpBytes\":" << stamped
        << ",\"rtpHeaderBytes\":" << e.header_bytes << ",\"rtpPaddingBytes\":" << e.padding_bytes
        << ",\"rtpPayloadBytes\":" << e.payload_bytes << ",\"enqueueProjectedIpBytes\":" << e.ip_size
        << ",\"pacerChargedIpBytes\":" << stamped + transport_overhead_ << ",\"pacingInfo\":";
    Pacing(out, e.info);
    out << '}';
  }
  out << ']';
}

// Counters and the network controller's estimators, then the feedback.
void Session::WriteEstimators(std::ostream& out) {
  out << ",\"controllerSentCalls\":" << controller_sent_calls_
      << ",\"controllerFeedbackCalls\":" << controller_feedback_calls_ << ",\"rcState\":";
  const webrtc::AimdRateControl& rate_control = controller_->delay_based_bwe().rate_control();
  // One test decides both the name of the increase state and whether the two capacity keys hold
  // numbers.
  const bool has_capacity = rate_control.link_capacity().has_estimate();
  // The key is already written, and no default case exists, so a new state needs its own case or
  // rcState would have no value.
  switch (rate_control.state()) {
    case webrtc::RateControlState::kRcHold: out << "\"hold\""; break;
    case webrtc::RateControlState::kRcIncrease:
      out << (has_capacity ? "\"increase_additive\"" : "\"increase_multiplicative\"");
      break;
    case webrtc::RateControlState::kRcDecrease: out << "\"decrease\""; break;
  }
  out << ",\"linkCapacityBps\":";
  if (has_capacity) {
    out << rate_control.link_capacity().estimate().bps()
        << ",\"linkCapacityUpperBps\":" << rate_control.link_capacity().UpperBound().bps();
  } else {
    out << "null,\"linkCapacityUpperBps\":null";
  }
  out << ",\"ackedBps\":";
  const std::optional<webrtc::DataRate> acked = controller_->acknowledged_bitrate_estimator().bitrate();
  OptionalInt(out, acked ? std::optional<int64_t>(acked->bps()) : std::nullopt);
  out << ",\"alr\":" << Bool(controller_->alr_detector().GetApplicationLimitedRegionStartTime().has_value())
      << ",\"probeActive\":" << Bool(probe_ && probe_->state() == ProbeTransaction::State::kOpen)
      << ",\"lastProbeBps\":";
  // Negative stands for no result here and becomes null, whereas controllerEvents prints the raw
  // number.
  OptionalInt(out, events_.probe_bps >= 0 ? std::optional<int64_t>(events_.probe_bps) : std::nullopt);
  out << ",\"lastProbeFailure\":";
  OptionalInt(out, events_.probe_failure >= 0 ? std::optional<int64_t>(events_.probe_failure) : std::nullopt);
  out << ",\"adapterOutstandingBytes\":" << adapter_.GetOutstandingData().bytes() << ",\"normalizedFeedback\":";
  if (normalized_feedback_) {
    out << "{\"feedbackTimeUs\":" << normalized_feedback_->feedback_time.us()
        << ",\"dataInFlightBytes\":" << normalized_feedback_->data_in_flight.bytes() << ",\"packets\":[";
    for (size_t i = 0; i < normalized_feedback_->packet_feedbacks.size(); ++i) {
      const webrtc::PacketResult& p = normalized_feedback_->packet_feedbacks[i];
      out << (i ? "," : "") << "{\"sent\":";
      WriteSent(out, p.sent_packet);
      out << ",\"receiveTimeUs\":";
      // A packet reported as not received has no finite arrival time, so null marks it.
      OptionalInt(out, p.IsReceived() ? std::optional<int64_t>(p.receive_time.us()) : std::nullopt);
      out << ",\"reportedLostForFirstTime\":" << Bool(p.reported_lost_for_first_time)
          << ",\"reportedRecoveredForFirstTime\":" << Bool(p.reported_recovered_for_first_time)
          << ",\"ambiguousReceiveTime\":" << Bool(p.ambiguous_receive_time);
      if (p.rtp_info) {
        out << ",\"ssrc\":" << p.rtp_info->ssrc << ",\"rtpSequenceNumber\":" << p.rtp_info->rtp_sequence_number
            << ",\"isRetransmission\":" << Bool(p.rtp_info->is_retransmission);
      }
      out << '}';
    }
    out << "]}";
  } else {
    out << "null";
  }
}

// One row of the loss-based estimator's state, rate-limited.
void Session::WriteLossState(std::ostream& out, int64_t time_us) {
  if (loss_rows_written_ >= kMaxLossStateRows) return;
  // The first row passes because no earlier time is stored. After a row at 1,000,000, a command at
  // 1,099,999 is skipped and one at 1,100,000 is written.
  if (last_loss_row_us_ && time_us - *last_loss_row_us_ < kLossStateSpacingUs) return;
  // Counting before printing numbers the rows from 1, so the last permitted row is 1,800.
  ++loss_rows_written_;
  last_loss_row_us_ = time_us;
  out << ",\"lossState\":{\"atUs\":" << time_us << ",\"row\":" << loss_rows_written_;
  for (const webrtc::StateField& field : webrtc::GoogCcStatePrinter::Read(*controller_)) {
    out << ",\"" << field.key << "\":";
    // The value's type is tested in turn, and what is neither bool nor integer is taken as a
    // double. Another type added to the variant would make std::get throw unless it gets its own
    // branch.
    if (const bool* flag = std::get_if<bool>(&field.value)) {
      out << Bool(*flag);
    } else if (const int64_t* integer = std::get_if<int64_t>(&field.value)) {
      out << *integer;
    } else {
      // JSON has no NaN or infinity.
      const double number = std::get<double>(field.value);
      out << (std::isfinite(number) ? number : 0.0);
    }
  }
  out << '}';
}

// Written when this command recorded rows, or when rows were first dropped.
void Session::WriteTimingRows(std::ostream& out) {
  // If drops go from 0 to 5 with no rows, one object with an empty rows list announces them; a
  // later rise to 9 without rows stays silent until rows appear again.
  if (!transitions_.rows.empty() || (transitions_.dropped != 0 && written_transitions_dropped_ == 0)) {
    out << ",\"probeTransitions\":{\"total\":" << transitions_.total << ",\"dropped\":" << transitions_.dropped
        << ",\"rows\":[";
    for (size_t i = 0; i < transitions_.rows.size(); ++i) {
      const probe_transitions::Row& r = transitions_.rows[i];
      out << (i ? "," : "") << "{\"reason\":\"" << r.reason << "\",\"id\":" << r.cluster_id << ",\"atUs\":" << r.time_us
          << ",\"nextUs\":" << r.next_probe_time_us << ",\"maxDelayUs\":" << r.max_probe_delay_us
          << ",\"targetBps\":" << r.send_bitrate_bps << ",\"minBytes\":" << r.min_bytes
          << ",\"sentBytes\":" << r.sent_bytes << ",\"minProbes\":" << r.min_probes
          << ",\"sentProbes\":" << r.sent_probes << '}';
    }
    out << "]}";
    // Stored on each write, so drops already reported beside rows are not announced again on their
    // own.
    written_transitions_dropped_ = transitions_.dropped;
  }
  // Estimates follow the same rule with their own mark, so either object can appear without the
  // other.
  if (!estimates_.rows.empty() || (estimates_.dropped != 0 && written_estimates_dropped_ == 0)) {
    out << ",\"probeEstimates\":{\"total\":" << estimates_.total << ",\"dropped\":" << estimates_.dropped
        << ",\"rows\":[";
    for (size_t i = 0; i < estimates_.rows.size(); ++i) {
      const probe_estimates::Row& r = estimates_.rows[i];
      out << (i ? "," : "") << "{\"outcome\":\"" << r.outcome << "\",\"id\":" << r.cluster_id
          << ",\"packets\":" << r.num_probes << ",\"firstSendUs\":" << r.first_send_us
          << ",\"lastSendUs\":" << r.last_send_us << ",\"firstReceiveUs\":" << r.first_receive_us
          << ",\"lastReceiveUs\":" << r.last_receive_us << ",\"firstSendSeq\":" << r.first_send_seq
          << ",\"lastSendSeq\":" << r.last_send_seq << ",\"firstReceiveSeq\":" << r.first_receive_seq
          << ",\"lastReceiveSeq\":" << r.last_receive_seq << ",\"totalBytes\":" << r.size_total
          << ",\"lastSendBytes\":" << r.size_last_send << ",\"firstReceiveBytes\":" << r.size_first_receive
          << ",\"sendBps\":" << r.send_rate_bps << ",\"receiveBps\":" << r.receive_rate_bps << '}';
    }
    out << "]}";
    written_estimates_dropped_ = estimates_.dropped;
  }
}

}  // namespace tavric_googcc
