// Reading controller replies into `Response`: the bridge's reader (nlohmann)
// beside simdjson On-Demand filling the same record from the same bytes. The
// replies are the recorded session transcript's, read in turn; each
// iteration reads all of them. Run both with --benchmark_repetitions and
// compare the medians: the reader's goal is at most 1.0x simdjson. Beside
// them, nlohmann's event interface over the same replies with a handler that
// does nothing: the floor any reader built on nlohmann's lexer stands on.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "googcc/src/lib/response.h"

namespace {

using nlohmann::json;
using tavric_googcc::Response;
namespace od = simdjson::ondemand;

// The transcript is read once, on the first call, and kept for the life of the program. Callers
// hold references into the static vector, and its order is the order of the lines in the file.
const std::vector<std::string>& Replies() {
  static const std::vector<std::string> replies = [] {
    std::vector<std::string> out;
    std::ifstream in(TAVRIC_GOOGCC_TRANSCRIPT);
    std::string line;
    while (std::getline(in, line)) {
      // Only lines marked "< " are replies; the two marker characters are cut off, so "< {}" is
      // kept as "{}". Other lines are dropped.
      if (line.starts_with("< ")) out.push_back(line.substr(2));
    }
    // A file that cannot be opened yields no lines and ends here too. Past this point the list is
    // never empty, which the division by replies.size() in PrintInterleavedRatio relies on.
    if (out.empty()) throw std::runtime_error("no replies in " TAVRIC_GOOGCC_TRANSCRIPT);
    return out;
  }();
  return replies;
}

// simdjson may read a little past the end of its input, so each reply is copied into a string with
// the spare bytes it needs. The copies are made once, outside the timed loops. Entry i here is
// entry i of Replies(), and SameRecords pairs the two by that index.
const std::vector<simdjson::padded_string>& PaddedReplies() {
  static const std::vector<simdjson::padded_string> padded = [] {
    std::vector<simdjson::padded_string> out;
    for (const std::string& r : Replies()) out.emplace_back(r);
    return out;
  }();
  return padded;
}

// Builds a nlohmann value from an On-Demand value by recursion. On-Demand moves forward through
// the text and a value can be consumed only once, so each child is fully converted before the loop
// steps to the next one. A malformed part throws simdjson_error out of every level, up to
// OnDemandFill.
json ToJson(od::value value) {
  switch (value.type()) {
    case od::json_type::object: {
      json object = json::object();
      // The key is copied into a std::string because the unescaped view points into the parser's
      // own buffer. If a key occurs twice, the later value replaces the earlier one.
      for (auto field : value.get_object()) object[std::string(field.unescaped_key().value())] = ToJson(field.value());
      return object;
    }
    case od::json_type::array: {
      json array = json::array();
      for (auto element : value.get_array()) array.push_back(ToJson(element.value()));
      return array;
    }
    case od::json_type::number:
      // simdjson reports unsigned only for integers too large for int64: 5 comes out signed,
      // 9223372036854775808 unsigned, 0.5 as a double. nlohmann stores a parsed 5 as unsigned, but
      // its equality compares integers by value, so the two still match in SameRecords.
      switch (value.get_number_type()) {
        case od::number_type::unsigned_integer: return value.get_uint64().value();
        case od::number_type::signed_integer: return value.get_int64().value();
        default: return value.get_double().value();
      }
    case od::json_type::string: return std::string(value.get_string().value());
    case od::json_type::boolean: return value.get_bool().value();
    case od::json_type::null: break;
  }
  // A JSON null leaves the switch and becomes a nlohmann null here.
  return nullptr;
}

// Takes every event and keeps nothing.
struct NoWork {
  // Returning true tells nlohmann to go on with the next event; a false from any handler would
  // stop the parse early and make the measured floor too low.
  bool null() { return true; }
  bool boolean(bool /*b*/) { return true; }
  bool number_integer(int64_t /*n*/) { return true; }
  bool number_unsigned(uint64_t /*n*/) { return true; }
  bool number_float(double /*n*/, const std::string& /*text*/) { return true; }
  bool string(std::string& /*s*/) { return true; }
  bool binary(json::binary_t& /*b*/) { return true; }
  bool start_object(size_t /*n*/) { return true; }
  bool key(std::string& /*k*/) { return true; }
  bool end_object() { return true; }
  bool start_array(size_t /*n*/) { return true; }
  bool end_array() { return true; }
  // Returning false ends the parse at the first error, and sax_parse then returns false.
  bool parse_error(size_t /*at*/, const std::string& /*token*/, const nlohmann::detail::exception& /*e*/) {
    return false;
  }
};

// The lexer has already unescaped strings and converted numbers when it calls the handler, so that
// work is part of the time measured. The result is true only if the whole reply is valid JSON.
bool LexOnly(const std::string& reply) {
  NoWork handler;
  return json::sax_parse(reply.data(), reply.data() + reply.size(), &handler);
}

int64_t I64(od::value v) { return v.get_int64().value(); }
// As I64, but for the uint64 range: -1 throws here.
uint64_t U64(od::value v) { return v.get_uint64().value(); }
std::optional<int64_t> OptionalI64(od::value v) {
  // Null has to be tested first, since I64 would throw on it. The test does not use up a value
  // that is not null.
  if (v.is_null()) return std::nullopt;
  return I64(v);
}

// Keys may come in any order, and a field whose key is absent keeps its default.
tavric_googcc::ProbePacingInfo Pacing(od::value v) {
  tavric_googcc::ProbePacingInfo p;
  for (auto f : v.get_object()) {
    const std::string_view k = f.unescaped_key().value();
    // The value is read before the key is looked at, so every member of this object must be an
    // integer, even one whose key matches no branch.
    const int64_t x = I64(f.value());
    if (k == "probeClusterId")
      p.probe_cluster_id = x;
    else if (k == "probeClusterMinProbes")
      p.probe_cluster_min_probes = x;
    else if (k == "probeClusterMinBytes")
      p.probe_cluster_min_bytes = x;
    else if (k == "probeClusterBytesSent")
      p.probe_cluster_bytes_sent = x;
    else if (k == "sendBitrateBps")
      p.send_bitrate_bps = x;
  }
  return p;
}

// A key that matches no branch is passed over: its value is left unread and the iteration skips
// it. Only templateId and optionalPermitId accept null; a null under any other listed key throws
// and fails the reply.
tavric_googcc::Emission ReadEmission(od::value v) {
  tavric_googcc::Emission m;
  for (auto f : v.get_object()) {
    const std::string_view k = f.unescaped_key().value();
    od::value x = f.value();
    if (k == "emissionId")
      m.emission_id = U64(x);
    else if (k == "packetId")
      m.packet_id = I64(x);
    else if (k == "frameId")
      m.frame_id = I64(x);
    else if (k == "sizeIpBytes")
      m.size_ip_bytes = I64(x);
    else if (k == "type")
      m.type = U64(x);
    else if (k == "originalPacketId")
      m.original_packet_id = I64(x);
    else if (k == "originalSsrc")
      m.original_ssrc = I64(x);
    else if (k == "originalRtpSequenceNumber")
      m.original_rtp_sequence_number = I64(x);
    else if (k == "originalExpiryTimeUs")
      m.original_expiry_time_us = I64(x);
    else if (k == "templateId")
      m.template_id = OptionalI64(x);
    else if (k == "optionalPermitId")
      m.optional_permit_id = OptionalI64(x);
    else if (k == "emittedAtUs")
      m.emitted_at_us = I64(x);
    else if (k == "stampedRtpBytes")
      m.stamped_rtp_bytes = I64(x);
    else if (k == "rtpHeaderBytes")
      m.rtp_header_bytes = I64(x);
    else if (k == "rtpPaddingBytes")
      m.rtp_padding_bytes = I64(x);
    else if (k == "rtpPayloadBytes")
      m.rtp_payload_bytes = I64(x);
    else if (k == "enqueueProjectedIpBytes")
      m.enqueue_projected_ip_bytes = I64(x);
    else if (k == "pacerChargedIpBytes")
      m.pacer_charged_ip_bytes = I64(x);
    else if (k == "pacingInfo")
      m.pacing_info = Pacing(x);
  }
  return m;
}

// Works as ReadEmission does, and shares Pacing for the nested object, which must be read to its
// end before the next field is taken.
tavric_googcc::Sent ReadSent(od::value v) {
  tavric_googcc::Sent s;
  for (auto f : v.get_object()) {
    const std::string_view k = f.unescaped_key().value();
    od::value x = f.value();
    if (k == "packetId")
      s.packet_id = I64(x);
    else if (k == "sequenceNumber")
      s.sequence_number = I64(x);
    else if (k == "sizeIpBytes")
      s.size_ip_bytes = I64(x);
    else if (k == "type")
      s.type = I64(x);
    else if (k == "physicalSendTimeUs")
      s.physical_send_time_us = I64(x);
    else if (k == "rtpSequenceNumber")
      s.rtp_sequence_number = I64(x);
    else if (k == "rtpTimestamp")
      s.rtp_timestamp = I64(x);
    else if (k == "ssrc")
      s.ssrc = I64(x);
    else if (k == "pacerChargedIpBytes")
      s.pacer_charged_ip_bytes = I64(x);
    else if (k == "pacingInfo")
      s.pacing_info = Pacing(x);
  }
  return s;
}

void ReadRawRtcp(od::value v, Response& r) {
  // A null result leaves the field in the record as it was.
  if (v.is_null()) return;
  // Filled on the side and moved into the record at the end, so an error halfway leaves no partial
  // disposition there.
  tavric_googcc::FeedbackDisposition d;
  for (auto f : v.get_object()) {
    const std::string_view k = f.unescaped_key().value();
    od::value x = f.value();
    if (k == "status") {
      // "accepted" has no assignment and leaves the status at its default. Any other unlisted word
      // throws std::runtime_error, which is not a simdjson_error and so passes through
      // OnDemandFill's handler.
      const std::string_view s = x.get_string().value();
      if (s == "deferred")
        d.status = tavric_googcc::FeedbackStatus::kDeferred;
      else if (s != "accepted")
        throw std::runtime_error("status");
    } else if (k == "readerObservedAtUs") {
      d.reader_observed_at_us = U64(x);
    } else if (k == "commandProcessingTimeUs") {
      d.command_processing_time_us = U64(x);
    } else if (k == "reason") {
      if (!x.is_null()) d.reason = std::string(x.get_string().value());
    } else if (k == "unregisteredReceivedSequenceNumbers") {
      // The cast keeps the low 16 bits of each number, so 65537 would be stored as 1.
      for (auto n : x.get_array())
        d.unregistered_received_sequence_numbers.push_back(static_cast<uint16_t>(U64(n.value())));
    }
  }
  r.raw_rtcp_result = std::move(d);
}

// The probe requests and the probe and padding events; false for other keys.
bool ReadProbeLists(std::string_view k, od::value x, Response& r) {
  // Each list is appended to the record in reply order. Within an entry, unknown keys are skipped
  // and absent ones keep their defaults.
  if (k == "probeRequests") {
    for (auto e : x.get_array()) {
      tavric_googcc::probe::ProbeRequest p;
      for (auto f : e.get_object()) {
        const std::string_view pk = f.unescaped_key().value();
        od::value v = f.value();
        if (pk == "id")
          p.id = static_cast<int32_t>(I64(v));
        else if (pk == "requestedAtUs")
          p.requested_at_us = U64(v);
        else if (pk == "targetBps")
          p.target_bps = I64(v);
        else if (pk == "durationUs")
          p.duration_us = U64(v);
        else if (pk == "minDeltaUs")
          p.min_delta_us = U64(v);
        else if (pk == "count")
          p.count = static_cast<int32_t>(I64(v));
      }
      r.probe_requests.push_back(p);
    }
  } else if (k == "probeEvents") {
    for (auto e : x.get_array()) {
      tavric_googcc::probe::ProbeEvent p;
      for (auto f : e.get_object()) {
        const std::string_view pk = f.unescaped_key().value();
        od::value v = f.value();
        if (pk == "id")
          p.id = static_cast<int32_t>(I64(v));
        else if (pk == "state")
          p.state = std::string(v.get_string().value());
        else if (pk == "physicalBytes")
          p.physical_bytes = U64(v);
        else if (pk == "atUs")
          p.at_us = U64(v);
      }
      r.probe_events.push_back(std::move(p));
    }
  } else if (k == "paddingEvents") {
    for (auto e : x.get_array()) {
      tavric_googcc::probe::PaddingEvent p;
      for (auto f : e.get_object()) {
        const std::string_view pk = f.unescaped_key().value();
        od::value v = f.value();
        if (pk == "id")
          p.id = I64(v);
        else if (pk == "state")
          p.state = std::string(v.get_string().value());
        else if (pk == "atUs")
          p.at_us = U64(v);
      }
      r.padding_events.push_back(std::move(p));
    }
  } else {
    // Nothing has been read from x on this path. That matters because ReadNamed goes on to consume
    // the same value in a later branch.
    return false;
  }
  return true;
}

// The top-level keys the record names, as the bridge's reader takes them;
// every other key is kept as a JSON value.
void ReadNamed(std::string_view k, od::value x, Response& r) {
  // At most one branch consumes x. A new key needs its branch before the final else, or its value
  // lands in r.other instead.
  if (k == "event")
    r.event = std::string(x.get_string().value());
  else if (k == "timeUs")
    r.time_us = U64(x);
  else if (k == "encoderTargetBps")
    r.encoder_target_bps = U64(x);
  else if (k == "actualPacerBps")
    r.actual_pacer_bps = U64(x);
  else if (k == "queuePackets")
    r.queue_packets = U64(x);
  else if (k == "queueBytes")
    r.queue_bytes = U64(x);
  else if (k == "pendingEmissions")
    r.pending_emissions = U64(x);
  else if (k == "nextSendTimeUs")
    r.next_send_time_us = OptionalI64(x);
  else if (k == "nextProbeDeadlineUs") {
    // Null is skipped, so the field stays as the fresh record had it; U64 would throw on null.
    if (!x.is_null()) r.next_probe_deadline_us = U64(x);
  } else if (k == "retiredOriginal") {
    if (!x.is_null()) r.retired_original = U64(x);
  } else if (k == "writeStartAccepted") {
    if (!x.is_null()) r.write_start_accepted = x.get_bool().value();
  } else if (ReadProbeLists(k, x, r)) {
    // The call in the condition has already stored the list, so nothing is left to do.
    return;
  } else if (k == "returnedEmissionIds") {
    for (auto e : x.get_array()) r.returned_emission_ids.push_back(U64(e.value()));
  } else if (k == "emissions") {
    for (auto e : x.get_array()) r.emissions.push_back(ReadEmission(e.value()));
  } else if (k == "sends") {
    for (auto e : x.get_array()) r.sends.push_back(ReadSent(e.value()));
  } else if (k == "discardedPackets") {
    for (auto e : x.get_array()) {
      tavric_googcc::Discard d;
      for (auto f : e.get_object()) {
        const std::string_view pk = f.unescaped_key().value();
        // As in Pacing, the value is read as an integer before the key is matched.
        const int64_t v = I64(f.value());
        if (pk == "packetId")
          d.packet_id = v;
        else if (pk == "sizeIpBytes")
          d.size_ip_bytes = v;
        else if (pk == "type")
          d.type = v;
      }
      r.discarded_packets.push_back(d);
    }
  } else if (k == "repairRetired") {
    for (auto e : x.get_array()) (void)ToJson(e.value());  // none in the recording
  } else if (k == "cancelResult") {
    if (!x.is_null()) {
      tavric_googcc::Cancellation c;
      for (auto f : x.get_object()) {
        const std::string_view pk = f.unescaped_key().value();
        // The value is fetched inside the branch that matches, because the two keys hold different
        // types and a value can be read only once.
        if (pk == "packetId")
          c.packet_id = I64(f.value());
        else if (pk == "status")
          c.status = std::string(f.value().get_string().value());
      }
      r.cancel_result = std::move(c);
    }
  } else if (k == "rawRtcpResult") {
    ReadRawRtcp(x, r);
  } else if (k == "nackRequests") {
    for (auto e : x.get_array()) {
      tavric_googcc::Nack n;
      // The SSRC is narrowed to 32 bits and each lost sequence number to 16, and the numbers keep
      // their order in the reply.
      for (auto f : e.get_object()) {
        const std::string_view pk = f.unescaped_key().value();
        if (pk == "mediaSsrc")
          n.media_ssrc = static_cast<uint32_t>(U64(f.value()));
        else if (pk == "lostRtpSequenceNumbers")
          for (auto s : f.value().get_array())
            n.lost_rtp_sequence_numbers.push_back(static_cast<uint16_t>(U64(s.value())));
      }
      r.nack_requests.push_back(std::move(n));
    }
  } else if (k == "discardedPacketIds") {
    for (auto e : x.get_array()) r.discarded_packet_ids.push_back(U64(e.value()));
  } else {
    // The key is copied because its view dies when the parser takes its next reply. SameRecords
    // compares this map, so a key that only one of the readers knows by name shows up as a
    // difference.
    r.other[std::string(k)] = ToJson(x);
  }
}

// The record must be fresh: lists are appended to and nulls do not clear earlier values. On false
// it may be partly filled, because On-Demand finds many errors only when it reaches them. The
// parser can be reused from reply to reply and keeps its buffers, but it serves one document at a
// time.
bool OnDemandFill(od::parser& parser, const simdjson::padded_string& text, Response& r) {
  try {
    od::document doc = parser.iterate(text);
    for (auto field : doc.get_object()) ReadNamed(field.unescaped_key().value(), field.value(), r);
    return true;
  } catch (const simdjson::simdjson_error&) {
    return false;
  }
}

// One iteration parses every reply once, so the reported time is for the whole set; divide it by
// the "replies" counter for one reply. A failed parse is not checked here, since main has already
// run SameRecords.
void BM_ResponseParse(benchmark::State& state) {
  const auto& replies = Replies();
  size_t bytes = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    for (const std::string& reply : replies) {
      std::optional<Response> r = Response::parse(reply);
      benchmark::DoNotOptimize(r);
      bytes += reply.size();
    }
  }
  // The byte count is summed over all iterations, as the library expects when it works out bytes
  // per second.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["replies"] = static_cast<double>(replies.size());
}

// Reads the same unpadded strings as BM_ResponseParse, so the difference between the two is the
// cost of filling the record.
void BM_NlohmannLexOnly(benchmark::State& state) {
  const auto& replies = Replies();
  size_t bytes = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    for (const std::string& reply : replies) {
      benchmark::DoNotOptimize(LexOnly(reply));
      bytes += reply.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_SimdjsonOnDemandFill(benchmark::State& state) {
  const auto& replies = PaddedReplies();
  // The parser lives outside the loop, so its buffers are allocated early and then reused. The
  // Response is built inside, so its construction and destruction are timed, as they are for
  // Response::parse.
  od::parser parser;
  size_t bytes = 0;
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the loop variable only paces the benchmark
    for (const simdjson::padded_string& reply : replies) {
      Response r;
      const bool ok = OnDemandFill(parser, reply, r);
      benchmark::DoNotOptimize(ok);
      benchmark::DoNotOptimize(r);
      // The size of a padded string leaves out the padding, so the throughput counts the same
      // bytes as the other benchmarks.
      bytes += reply.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Both readers must fill the same record, or the comparison means nothing.
bool SameRecords() {
  od::parser parser;
  const auto& replies = Replies();
  for (size_t i = 0; i < replies.size(); ++i) {
    const std::optional<Response> a = Response::parse(replies[i]);
    // A new record for each reply, as OnDemandFill requires.
    Response b;
    if (!a || !OnDemandFill(parser, PaddedReplies()[i], b)) return false;
    // Emissions and sends are compared by count, the rest of this list by value. The first
    // difference ends the check.
    if (a->encoder_target_bps != b.encoder_target_bps || a->emissions.size() != b.emissions.size() ||
        a->sends.size() != b.sends.size() || a->other != b.other || a->next_send_time_us != b.next_send_time_us) {
      return false;
    }
  }
  return true;
}

// Wall time in seconds for the given number of calls in a row, from a clock that never steps back.
template <typename F>
double SecondsFor(F&& read, int rounds) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) read();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Interleaved rounds, one of each in turn, so drift in the machine's load
// falls on both; the medians' ratio is the figure against the goal.
void PrintInterleavedRatio() {
  const auto& replies = Replies();
  const auto& padded = PaddedReplies();
  // One parser serves every sample, so after the first pass its buffers are already large enough.
  od::parser parser;
  const auto reader = [&] {
    for (const std::string& reply : replies) {
      std::optional<Response> r = Response::parse(reply);
      benchmark::DoNotOptimize(r);
    }
  };
  const auto ondemand = [&] {
    for (const simdjson::padded_string& reply : padded) {
      Response r;
      benchmark::DoNotOptimize(OnDemandFill(parser, reply, r));
      benchmark::DoNotOptimize(r);
    }
  };
  const auto lex = [&] {
    for (const std::string& reply : replies) benchmark::DoNotOptimize(LexOnly(reply));
  };
  // An odd count makes the element at kSamples / 2, index 15 of 0 to 30, the exact median. Each
  // sample makes 20 passes over the replies, so that it is long beside the clock's own resolution.
  constexpr int kSamples = 31;
  constexpr int kRounds = 20;
  std::vector<double> a, b, c;
  for (int i = 0; i < kSamples; ++i) {
    a.push_back(SecondsFor(reader, kRounds));
    b.push_back(SecondsFor(ondemand, kRounds));
    c.push_back(SecondsFor(lex, kRounds));
  }
  // Each series is sorted by itself, which breaks the pairing of samples; the printed ratio is one
  // median over another, not a median of ratios.
  for (auto* v : {&a, &b, &c}) std::sort(v->begin(), v->end());
  // Turns the seconds of one sample into microseconds per reply. With 100 replies the factor is
  // 1e6 / (20 * 100) = 500, so a sample of 0.004 s prints as 2.00.
  const double per_reply = 1e6 / (kRounds * static_cast<double>(replies.size()));
  const double ra = a[kSamples / 2], rb = b[kSamples / 2], rc = c[kSamples / 2];
  // Above 1.0x the reader is the slower one: 2.0 against 1.6 us prints 1.25x.
  std::printf(
      "interleaved medians over %d samples: reader %.2f us/reply, simdjson On-Demand %.2f us/reply, "
      "ratio %.2fx (goal <= 1.0x); nlohmann's lexer alone %.2f us/reply (%.2fx simdjson)\n",
      kSamples, ra * per_reply, rb * per_reply, ra / rb, rc * per_reply, rc / rb);
}

}  // namespace

BENCHMARK(BM_ResponseParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimdjsonOnDemandFill)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannLexOnly)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Runs before any timing, and also loads both sets of replies, so neither the file nor the
  // padding copies are touched for the first time in a benchmark.
  if (!SameRecords()) {
    std::fprintf(stderr, "the two readers fill different records\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Takes its own samples, so it prints whatever benchmarks the command line selected.
  PrintInterleavedRatio();
  return 0;
}
