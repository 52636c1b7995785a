#include "googcc/src/lib/response.h"

#include <set>
#include <stdexcept>

namespace tavric_googcc {

namespace {

using nlohmann::json;

struct BadReply : std::runtime_error {
  BadReply() : std::runtime_error("reply breaks the contract") {}
};

const json& Field(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) throw BadReply();
  return *it;
}
uint64_t U64(const json& value) {
  if (!value.is_number_unsigned()) throw BadReply();
  return value.get<uint64_t>();
}
int64_t I64(const json& value) {
  if (!value.is_number_integer()) throw BadReply();
  if (value.is_number_unsigned() && value.get<uint64_t>() > kNativeMax) throw BadReply();
  return value.get<int64_t>();
}
template <typename T>
T Narrow(int64_t value) {
  if (value < std::numeric_limits<T>::min() || value > static_cast<int64_t>(std::numeric_limits<T>::max())) {
    throw BadReply();
  }
  return static_cast<T>(value);
}
std::string Text(const json& value) {
  if (!value.is_string()) throw BadReply();
  return value.get<std::string>();
}
bool Bool(const json& value) {
  if (!value.is_boolean()) throw BadReply();
  return value.get<bool>();
}
const json& List(const json& value) {
  if (!value.is_array()) throw BadReply();
  return value;
}
std::optional<int64_t> OptionalI64(const json& value) {
  if (value.is_null()) return std::nullopt;
  return I64(value);
}

ProbePacingInfo Pacing(const json& o) {
  return {.probe_cluster_id = I64(Field(o, "probeClusterId")),
          .probe_cluster_min_probes = I64(Field(o, "probeClusterMinProbes")),
          .probe_cluster_min_bytes = I64(Field(o, "probeClusterMinBytes")),
          .probe_cluster_bytes_sent = I64(Field(o, "probeClusterBytesSent")),
          .send_bitrate_bps = I64(Field(o, "sendBitrateBps"))};
}

constexpr const char* kNamed[] = {"event",
                                  "timeUs",
                                  "encoderTargetBps",
                                  "actualPacerBps",
                                  "queuePackets",
                                  "queueBytes",
                                  "pendingEmissions",
                                  "nextSendTimeUs",
                                  "nextProbeDeadlineUs",
                                  "retiredOriginal",
                                  "writeStartAccepted",
                                  "probeRequests",
                                  "probeEvents",
                                  "paddingEvents",
                                  "returnedEmissionIds",
                                  "emissions",
                                  "sends",
                                  "discardedPackets",
                                  "repairRetired",
                                  "cancelResult",
                                  "rawRtcpResult",
                                  "nackRequests",
                                  "discardedPacketIds"};

void ReadRecords(const json& o, Response& r);

// The scalar keys, probe requests and events.
void Read(const json& o, Response& r) {
  r.event = Text(Field(o, "event"));
  r.time_us = U64(Field(o, "timeUs"));
  r.encoder_target_bps = U64(Field(o, "encoderTargetBps"));
  r.actual_pacer_bps = U64(Field(o, "actualPacerBps"));
  r.queue_packets = U64(Field(o, "queuePackets"));
  r.queue_bytes = U64(Field(o, "queueBytes"));
  r.pending_emissions = U64(Field(o, "pendingEmissions"));
  if (const auto it = o.find("nextSendTimeUs"); it != o.end()) r.next_send_time_us = OptionalI64(*it);
  for (const auto& [key, slot] : {std::pair{"nextProbeDeadlineUs", &r.next_probe_deadline_us},
                                  std::pair{"retiredOriginal", &r.retired_original}}) {
    if (const auto it = o.find(key); it != o.end() && !it->is_null()) *slot = U64(*it);
  }
  if (const auto it = o.find("writeStartAccepted"); it != o.end() && !it->is_null()) r.write_start_accepted = Bool(*it);
  if (const auto it = o.find("probeRequests"); it != o.end()) {
    for (const json& p : List(*it)) {
      r.probe_requests.push_back({.id = Narrow<int32_t>(I64(Field(p, "id"))),
                                  .requested_at_us = U64(Field(p, "requestedAtUs")),
                                  .target_bps = I64(Field(p, "targetBps")),
                                  .duration_us = U64(Field(p, "durationUs")),
                                  .min_delta_us = U64(Field(p, "minDeltaUs")),
                                  .count = Narrow<int32_t>(I64(Field(p, "count")))});
    }
  }
  if (const auto it = o.find("probeEvents"); it != o.end()) {
    for (const json& e : List(*it)) {
      r.probe_events.push_back({.id = Narrow<int32_t>(I64(Field(e, "id"))),
                                .state = Text(Field(e, "state")),
                                .physical_bytes = U64(Field(e, "physicalBytes")),
                                .at_us = U64(Field(e, "atUs"))});
    }
  }
  if (const auto it = o.find("paddingEvents"); it != o.end()) {
    for (const json& e : List(*it)) {
      r.padding_events.push_back(
          {.id = I64(Field(e, "id")), .state = Text(Field(e, "state")), .at_us = U64(Field(e, "atUs"))});
    }
  }
  if (const auto it = o.find("returnedEmissionIds"); it != o.end()) {
    for (const json& id : List(*it)) r.returned_emission_ids.push_back(U64(id));
  }
  ReadRecords(o, r);
}

// The per-command record lists, then every key the record does not name.
void ReadRecords(const json& o, Response& r) {
  for (const json& e : List(Field(o, "emissions"))) {
    Emission m;
    m.emission_id = U64(Field(e, "emissionId"));
    m.packet_id = I64(Field(e, "packetId"));
    m.frame_id = I64(Field(e, "frameId"));
    m.size_ip_bytes = I64(Field(e, "sizeIpBytes"));
    m.type = U64(Field(e, "type"));
    m.original_packet_id = I64(Field(e, "originalPacketId"));
    m.original_ssrc = I64(Field(e, "originalSsrc"));
    m.original_rtp_sequence_number = I64(Field(e, "originalRtpSequenceNumber"));
    m.original_expiry_time_us = I64(Field(e, "originalExpiryTimeUs"));
    m.template_id = OptionalI64(Field(e, "templateId"));
    m.optional_permit_id = OptionalI64(Field(e, "optionalPermitId"));
    m.emitted_at_us = I64(Field(e, "emittedAtUs"));
    m.stamped_rtp_bytes = I64(Field(e, "stampedRtpBytes"));
    m.rtp_header_bytes = I64(Field(e, "rtpHeaderBytes"));
    m.rtp_padding_bytes = I64(Field(e, "rtpPaddingBytes"));
    m.rtp_payload_bytes = I64(Field(e, "rtpPayloadBytes"));
    m.enqueue_projected_ip_bytes = I64(Field(e, "enqueueProjectedIpBytes"));
    m.pacer_charged_ip_bytes = I64(Field(e, "pacerChargedIpBytes"));
    m.pacing_info = Pacing(Field(e, "pacingInfo"));
    r.emissions.push_back(m);
  }
  for (const json& s : List(Field(o, "sends"))) {
    r.sends.push_back({.packet_id = I64(Field(s, "packetId")),
                       .sequence_number = I64(Field(s, "sequenceNumber")),
                       .size_ip_bytes = I64(Field(s, "sizeIpBytes")),
                       .type = I64(Field(s, "type")),
                       .physical_send_time_us = I64(Field(s, "physicalSendTimeUs")),
                       .rtp_sequence_number = I64(Field(s, "rtpSequenceNumber")),
                       .rtp_timestamp = I64(Field(s, "rtpTimestamp")),
                       .ssrc = I64(Field(s, "ssrc")),
                       .pacer_charged_ip_bytes = I64(Field(s, "pacerChargedIpBytes")),
                       .pacing_info = Pacing(Field(s, "pacingInfo"))});
  }
  for (const json& d : List(Field(o, "discardedPackets"))) {
    r.discarded_packets.push_back({.packet_id = I64(Field(d, "packetId")),
                                   .size_ip_bytes = I64(Field(d, "sizeIpBytes")),
                                   .type = I64(Field(d, "type"))});
  }
  for (const json& x : List(Field(o, "repairRetired"))) {
    r.repair_retired.push_back({.packet_id = I64(Field(x, "packetId")),
                                .frame_id = I64(Field(x, "frameId")),
                                .original_packet_id = I64(Field(x, "originalPacketId")),
                                .original_ssrc = I64(Field(x, "originalSsrc")),
                                .original_rtp_sequence_number = I64(Field(x, "originalRtpSequenceNumber")),
                                .original_expiry_time_us = I64(Field(x, "originalExpiryTimeUs")),
                                .time_us = I64(Field(x, "timeUs")),
                                .reason = Text(Field(x, "reason")),
                                .enqueue_projected_ip_bytes = I64(Field(x, "enqueueProjectedIpBytes")),
                                .pacer_charged_ip_bytes = I64(Field(x, "pacerChargedIpBytes")),
                                .physical_ip_bytes = I64(Field(x, "physicalIpBytes"))});
  }
  if (const auto it = o.find("cancelResult"); it != o.end() && !it->is_null()) {
    r.cancel_result = Cancellation{.packet_id = I64(Field(*it, "packetId")), .status = Text(Field(*it, "status"))};
  }
  if (const auto it = o.find("rawRtcpResult"); it != o.end() && !it->is_null()) {
    FeedbackDisposition d;
    const std::string status = Text(Field(*it, "status"));
    if (status == "accepted") {
      d.status = FeedbackStatus::kAccepted;
    } else if (status == "deferred") {
      d.status = FeedbackStatus::kDeferred;
    } else {
      throw BadReply();
    }
    d.reader_observed_at_us = U64(Field(*it, "readerObservedAtUs"));
    d.command_processing_time_us = U64(Field(*it, "commandProcessingTimeUs"));
    if (const auto reason = it->find("reason"); reason != it->end() && !reason->is_null()) d.reason = Text(*reason);
    for (const json& n : List(Field(*it, "unregisteredReceivedSequenceNumbers"))) {
      d.unregistered_received_sequence_numbers.push_back(Narrow<uint16_t>(I64(n)));
    }
    r.raw_rtcp_result = std::move(d);
  }
  for (const json& n : List(Field(o, "nackRequests"))) {
    Nack nack{.media_ssrc = Narrow<uint32_t>(I64(Field(n, "mediaSsrc")))};
    for (const json& s : List(Field(n, "lostRtpSequenceNumbers"))) {
      nack.lost_rtp_sequence_numbers.push_back(Narrow<uint16_t>(I64(s)));
    }
    r.nack_requests.push_back(std::move(nack));
  }
  for (const json& id : List(Field(o, "discardedPacketIds"))) r.discarded_packet_ids.push_back(U64(id));
  const std::set<std::string_view> named(std::begin(kNamed), std::end(kNamed));
  for (const auto& [key, value] : o.items()) {
    if (!named.contains(key)) r.other[key] = value;
  }
}

}  // namespace

std::optional<Response> Response::parse(std::string_view text) {
  static const std::set<std::string_view> kNamedKeys(std::begin(kNamed), std::end(kNamed));
  std::set<std::string> seen;
  bool repeated = false;
  // Only the reply's own keys are checked: a repeated key the record names
  // would hide which value the controller meant; others keep their last value.
  const json::parser_callback_t check = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) {
      const std::string key = parsed.get<std::string>();
      if (kNamedKeys.contains(key) && !seen.insert(key).second) repeated = true;
    }
    return true;
  };
  try {
    const json object = json::parse(text, check);
    if (repeated || !object.is_object()) return std::nullopt;
    Response response;
    Read(object, response);
    return response;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tavric_googcc
