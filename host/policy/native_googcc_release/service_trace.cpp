/*
 * Keeps rows in a fixed ring and copies the whole ring when a controller response shows a probe
 * that ended badly. A response enters through Trace::response, which records its own row, then the
 * feedback rows, and only then looks for triggers, so a frozen copy includes the output that
 * caused it. Fields are read from loosely typed JSON through helpers that yield nothing on a
 * missing or mistyped value. Entries that cannot be read are mostly counted as unknown rather than
 * guessed at. Nothing is serialised for the log until the destructor runs.
 */
#include "host/policy/native_googcc_release/service_trace.h"

#include <utility>

#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::native_googcc_release::service_trace {

namespace {

constexpr std::string_view kTarget = "tavric_host::native_googcc_release::service_trace";

using Json = nlohmann::ordered_json;

// Keeps the key in the row with a JSON null, so an unmeasured value differs from a measured zero.
template <typename T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The to_json overloads are picked by std::visit on the row's type. The ordered JSON type keeps
// keys in insertion order, so the order of the assignments is the order in the text.
Json to_json(const WriteRow& r) {
  Json j{{"kind", "Write"}};
  j["wire_turn_begin"] = or_null(r.wire_turn_begin);
  j["wire_turn_acquired"] = or_null(r.wire_turn_acquired);
  j["begin"] = r.begin;
  j["end"] = r.end;
  j["emission"] = r.emission;
  j["packet"] = r.packet;
  j["released"] = r.released;
  j["start_processed"] = r.start_processed;
  j["complete_processed"] = r.complete_processed;
  j["physical"] = or_null(r.physical);
  j["physical_complete"] = r.physical_complete;
  j["writer_returned"] = or_null(r.writer_returned);
  // Parsed so that the object nests in the row instead of appearing as an escaped string. With
  // exceptions turned off, malformed text gives a discarded value and does not throw.
  j["polls"] = r.polls ? Json::parse(*r.polls, nullptr, false) : Json(nullptr);
  j["sequence"] = or_null(r.sequence);
  j["cluster"] = or_null(r.cluster);
  return j;
}
Json to_json(const CommandRow& r) {
  Json j{{"kind", "Command"}};
  j["request"] = r.request;
  j["processed"] = r.processed;
  j["returned"] = r.returned;
  j["event"] = r.event;
  j["ready"] = r.ready;
  j["due"] = or_null(r.due);
  return j;
}
Json to_json(const BatchRow& r) {
  Json j{{"kind", "Batch"}};
  j["at"] = r.at;
  j["begin"] = r.begin;
  j["ready"] = r.ready;
  return j;
}
Json to_json(const FeedbackRow& r) {
  Json j{{"kind", "Feedback"}};
  j["processed"] = r.processed;
  j["feedback"] = r.feedback;
  j["sequence"] = r.sequence;
  j["cluster"] = r.cluster;
  j["sent"] = r.sent;
  j["received"] = or_null(r.received);
  j["bytes"] = r.bytes;
  return j;
}
Json to_json(const ResponseRow& r) {
  Json j{{"kind", "Response"}};
  j["execution_cpu_ns"] = or_null(r.execution_cpu_ns);
  j["submitted"] = or_null(r.submitted);
  j["execution_finished"] = or_null(r.execution_finished);
  j["processed"] = r.processed;
  j["observed"] = r.observed;
  j["event"] = r.event;
  j["ready"] = r.ready;
  j["emissions"] = r.emissions;
  j["due"] = or_null(r.due);
  return j;
}

// Gives null both for a value that is not an object and for an absent key, so lookups can be
// chained without checking types first. The pointer refers into j and lives no longer than it.
const nlohmann::json* member(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  const auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}
// The library's integer test also accepts unsigned numbers, so one above INT64_MAX is refused here
// before the conversion could change its value. A null pointer gives no value, which lets the
// result of member be passed straight in.
std::optional<std::int64_t> integer(const nlohmann::json* j) {
  if (j == nullptr || !j->is_number_integer()) return std::nullopt;
  if (j->is_number_unsigned() && j->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return j->get<std::int64_t>();
}
// Numbers may be held as signed or unsigned depending on how the JSON was built. A signed 900
// reads as 900, while -1 gives no value instead of wrapping to a huge one.
std::optional<std::uint64_t> unsigned_integer(const nlohmann::json* j) {
  if (j == nullptr || !j->is_number_integer()) return std::nullopt;
  if (j->is_number_unsigned()) return j->get<std::uint64_t>();
  const auto v = j->get<std::int64_t>();
  return v < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
}
const nlohmann::json* extra(const tavric_googcc::Response& output, const std::string& key) {
  const auto it = output.other.find(key);
  return it == output.other.end() ? nullptr : &it->second;
}

}  // namespace

std::string row_json(const Row& row) {
  return std::visit([](const auto& r) { return to_json(r).dump(); }, row);
}

// Compares the whole text, so an unset variable, "true" or "01" all leave the trace off.
std::unique_ptr<Trace> Trace::enabled() {
  if (platform::env::read("TAVRIC_NATIVE_GOOGCC_TIMING").text() != std::optional<std::string_view>("1")) {
    return nullptr;
  }
  return std::make_unique<Trace>();
}

// The dump replaces invalid UTF-8 instead of throwing, because an exception leaving a destructor
// would end the process.
Trace::~Trace() {
  for (const Snapshot& witness : witnesses_) {
    Json rows = Json::array();
    for (const Row& row : witness.rows) {
      rows.push_back(std::visit([](const auto& r) { return to_json(r); }, row));
    }
    const std::string text = rows.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The overwritten and unknown counts are those at the time of the freeze, while
    // evicted_snapshots is the final total and so is the same on each witness line.
    TAVRIC_INFO(kTarget, "native GoogCC service witness", {"trigger_us", witness.trigger_us},
                {"reason", witness.reason}, {"cluster", witness.cluster},
                {"overwritten_rows", witness.overwritten_rows}, {"unknown", witness.unknown},
                {"evicted_snapshots", evicted_}, {"rows", text});
  }
  TAVRIC_INFO(kTarget, "native GoogCC service witness summary",
              {"retained_snapshots", std::uint64_t{witnesses_.size()}}, {"evicted_snapshots", evicted_},
              {"overwritten_rows", overwritten_}, {"unknown", unknown_});
}

// After 600 rows count_ stays at 512, overwritten_ is 88 and write_ is 600 mod 512 = 88, the slot
// of the oldest row left.
void Trace::record(const Row& row) {
  if (count_ < kRing) {
    ++count_;
  } else {
    ++overwritten_;
  }
  ring_[write_] = row;
  write_ = (write_ + 1) % kRing;
}

void Trace::response(const tavric_googcc::Response& output, std::optional<std::uint64_t> submitted_us,
                     std::optional<std::uint64_t> finished_us) {
  // The CPU time is kept only when the controller marks it valid. The event is stored as the first
  // byte of its name, so "T" becomes 84 and an empty name 0.
  record(ResponseRow{.execution_cpu_ns = output.timing.cpu_valid ? std::optional(output.timing.cpu_ns) : std::nullopt,
                     .submitted = submitted_us,
                     .execution_finished = finished_us,
                     .processed = output.time_us,
                     .observed = output.timing.finished_us,
                     .event = output.event.empty() ? std::uint8_t{0} : static_cast<std::uint8_t>(output.event[0]),
                     .ready = output.queue_packets,
                     .emissions = output.emissions.size(),
                     .due = output.next_send_time_us});
  if (const auto* feedback = extra(output, "normalizedFeedback")) feedback_rows(*feedback, output.time_us);
  if (const auto* transitions = extra(output, "probeTransitions")) late_abandons(*transitions);
  if (const auto* events = extra(output, "controllerEvents")) estimate_rejected(*events);
}

// Records a row for each probe packet whose fields can all be read. Feedback without a packets
// array is passed over without touching the unknown count.
void Trace::feedback_rows(const nlohmann::json& feedback, std::uint64_t processed) {
  const auto* packets = member(feedback, "packets");
  if (packets == nullptr || !packets->is_array()) return;
  const auto feedback_time = integer(member(feedback, "feedbackTimeUs"));
  for (const auto& packet : *packets) {
    const auto* sent = member(packet, "sent");
    const auto* pacing = sent ? member(*sent, "pacingInfo") : nullptr;
    const auto cluster = integer(pacing ? member(*pacing, "probeClusterId") : nullptr);
    // A packet whose cluster cannot be read might have been a probe, so it counts as unknown; a
    // readable negative cluster is skipped without counting.
    if (!cluster) {
      ++unknown_;
      continue;
    }
    if (*cluster < 0) continue;  // not a probe packet
    const auto* received = member(packet, "receiveTimeUs");
    // Dereferencing sent is valid here, since a cluster could only be read through a non-null
    // sent.
    const auto sequence = integer(member(*sent, "sequenceNumber"));
    const auto sent_at = integer(member(*sent, "sendTimeUs"));
    const auto bytes = integer(member(*sent, "sizeIpBytes"));
    // An explicit null is a valid answer and is recorded as no receive time. A missing key or a
    // value that is not an integer makes the packet unknown.
    const bool received_ok = received != nullptr && (received->is_null() || integer(received));
    if (!received_ok || !sequence || !sent_at || !bytes || !feedback_time) {
      ++unknown_;
      continue;
    }
    record(FeedbackRow{.processed = processed,
                       .feedback = *feedback_time,
                       .sequence = *sequence,
                       .cluster = *cluster,
                       .sent = *sent_at,
                       .received = received->is_null() ? std::nullopt : integer(received),
                       .bytes = *bytes});
  }
}

// Freezes one witness per late abandon. Other reasons are ignored, and a late abandon without a
// usable time or id only raises the unknown count.
void Trace::late_abandons(const nlohmann::json& transitions) {
  const auto* rows = member(transitions, "rows");
  if (rows == nullptr || !rows->is_array()) return;
  for (const auto& row : *rows) {
    const auto* reason = member(row, "reason");
    if (reason == nullptr || !reason->is_string() || reason->get<std::string>() != "late-abandon") continue;
    const auto at = unsigned_integer(member(row, "atUs"));
    const auto id = integer(member(row, "id"));
    if (!at || !id) {
      ++unknown_;
      continue;
    }
    freeze(*at, "late-abandon", *id);
  }
}

void Trace::estimate_rejected(const nlohmann::json& events) {
  const auto at = integer(member(events, "probeAtUs"));
  const auto id = integer(member(events, "probeId"));
  const auto failure = integer(member(events, "probeFailure"));
  if (!at || !id || !failure || *at < 0 || *failure < 0) return;
  // The same failure can be reported by successive outputs, so the id and time of the last one
  // frozen are remembered and a repeat is dropped. Only the latest pair is held.
  const std::pair key(*id, *at);
  if (last_rejected_ == key) return;
  last_rejected_ = key;
  freeze(static_cast<std::uint64_t>(*at), "estimate-rejected", *id);
}

std::vector<Row> Trace::rows() const {
  std::vector<Row> out;
  out.reserve(count_);
  // In a full ring the next slot to write holds the oldest row; before that the rows start at slot
  // 0. With 600 recorded, reading starts at slot 88, which holds the 89th row.
  const std::size_t first = count_ == kRing ? write_ : 0;
  for (std::size_t i = 0; i < count_; ++i) out.push_back(ring_[(first + i) % kRing]);
  return out;
}

// The rows are copied, so later recording cannot change a witness. At the limit the oldest witness
// makes room for the new one.
void Trace::freeze(std::uint64_t trigger_us, std::string reason, std::int64_t cluster) {
  Snapshot witness{.rows = rows(),
                   .reason = std::move(reason),
                   .trigger_us = trigger_us,
                   .cluster = cluster,
                   .overwritten_rows = overwritten_,
                   .unknown = unknown_};
  if (witnesses_.size() == kWitnesses) {
    witnesses_.pop_front();
    ++evicted_;
  }
  witnesses_.push_back(std::move(witness));
}

}  // namespace tavric_host::native_googcc_release::service_trace
