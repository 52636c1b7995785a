// The reply is read in one pass over nlohmann's event interface: no document
// is built for the members the record names; each lands in its field as its
// token arrives. A member the record does not name is cut out of the reply's
// text as written (the lexer has checked it) and becomes a JSON value only
// when someone looks at it.
//
// The rules are those of a reader over the whole document: inside nested
// objects a repeated member counts with its last value (a bad first value is
// forgiven by a good later one, and a later one replaces a nested record or
// list as a whole); at the top a repeated named member fails the reply, and
// since nothing can replace it there, any bad value fails it at once.
#include "googcc/src/lib/response.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tavric_googcc {

namespace {

// The order members are kept in: by length, then by the first eight bytes as
// one word, then byte by byte; most keys are told apart by the first two.
uint64_t Head8(std::string_view key) {
  uint64_t head = 0;
  for (size_t i = 0; i < key.size() && i < 8; ++i) head |= uint64_t{static_cast<uint8_t>(key[i])} << (8 * (7 - i));
  return head;
}
bool KeyBefore(std::string_view a, uint64_t a_head, std::string_view b, uint64_t b_head) {
  if (a.size() != b.size()) return a.size() < b.size();
  if (a_head != b_head) return a_head < b_head;
  return a < b;
}

}  // namespace

// What the reader needs of a reply's other members while it reads.
struct OtherMembersReader {
  static void keep_text(OtherMembers& members, std::shared_ptr<const std::string> reply) {
    members.reply_ = std::move(reply);
    members.entries_.reserve(96);
  }
  // `key` points into the reply's text when `in_text`, else it is copied.
  static void add(OtherMembers& members, std::string_view key, bool in_text, std::string_view text) {
    OtherMembers::Entry& entry = members.entries_.emplace_back();
    entry.text = text;
    if (in_text) {
      entry.member.first = key;
    } else {
      entry.owned_key = std::make_shared<const std::string>(key);
      entry.member.first = *entry.owned_key;
    }
    entry.head = Head8(entry.member.first);
  }
  // Into key order, the last of a repeated key kept.
  static void settle(OtherMembers& members) {
    auto& entries = members.entries_;
    const size_t n = entries.size();
    if (n < 2) return;
    std::vector<uint32_t> order(n);
    for (uint32_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&entries](uint32_t a, uint32_t b) {
      const auto& x = entries[a];
      const auto& y = entries[b];
      if (KeyBefore(x.member.first, x.head, y.member.first, y.head)) return true;
      if (KeyBefore(y.member.first, y.head, x.member.first, x.head)) return false;
      return a < b;
    });
    std::vector<OtherMembers::Entry> sorted;
    sorted.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const auto& at = entries[order[i]];
      if (i + 1 < n) {
        const auto& next = entries[order[i + 1]];
        if (next.head == at.head && next.member.first == at.member.first) continue;
      }
      sorted.push_back(std::move(entries[order[i]]));
    }
    entries = std::move(sorted);
  }
};

const OtherMembers::Member& OtherMembers::value_of(const Entry& entry) {
  if (!entry.read) {
    entry.member.second = nlohmann::json::parse(entry.text, nullptr, /*allow_exceptions=*/false);
    entry.read = true;
  }
  return entry.member;
}

const OtherMembers::Entry* OtherMembers::lower_bound(std::string_view key) const {
  const uint64_t head = Head8(key);
  return std::lower_bound(
      entries_.data(), entries_.data() + entries_.size(), key,
      [head](const Entry& e, std::string_view k) { return KeyBefore(e.member.first, e.head, k, head); });
}

OtherMembers::const_iterator OtherMembers::begin() const { return const_iterator(entries_.data()); }
OtherMembers::const_iterator OtherMembers::end() const { return const_iterator(entries_.data() + entries_.size()); }

OtherMembers::const_iterator OtherMembers::find(std::string_view key) const {
  const Entry* at = lower_bound(key);
  if (at == entries_.data() + entries_.size() || at->member.first != key) return end();
  return const_iterator(at);
}

bool OtherMembers::contains(std::string_view key) const { return find(key) != end(); }

const nlohmann::json& OtherMembers::at(std::string_view key) const {
  const const_iterator found = find(key);
  if (found == end()) throw std::out_of_range("reply has no member " + std::string(key));
  return found->second;
}

nlohmann::json& OtherMembers::operator[](std::string_view key) {
  const Entry* at = lower_bound(key);
  const auto index = static_cast<size_t>(at - entries_.data());
  if (at != entries_.data() + entries_.size() && at->member.first == key) {
    (void)value_of(*at);
    return entries_[index].member.second;
  }
  Entry entry;
  entry.owned_key = std::make_shared<const std::string>(key);
  entry.member.first = *entry.owned_key;
  entry.head = Head8(key);
  entry.read = true;
  return entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(index), std::move(entry))->member.second;
}

bool OtherMembers::operator==(const OtherMembers& other) const {
  return std::equal(begin(), end(), other.begin(), other.end(),
                    [](const Member& a, const Member& b) { return a.first == b.first && a.second == b.second; });
}

namespace {

using nlohmann::json;

// Walks the reply for the lexer. The lexer keeps its own copy, moved in
// from the one it was given; each copy or move names itself in `live`, so
// the last one made (the lexer's) tells how far the lexer has read, and a
// member can be cut out of the text as written without any work a character.
class Cursor {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  Cursor() = default;
  Cursor(const char* at, const Cursor** live) : at_(at), live_(live) { enlist(); }
  Cursor(const Cursor& other) : at_(other.at_), live_(other.live_) { enlist(); }
  Cursor& operator=(const Cursor& other) {
    at_ = other.at_;
    live_ = other.live_;
    enlist();
    return *this;
  }
  ~Cursor() = default;

  reference operator*() const { return *at_; }
  Cursor& operator++() {
    ++at_;
    return *this;
  }
  Cursor operator++(int) {
    Cursor before = *this;
    ++at_;
    return before;
  }
  bool operator==(const Cursor& other) const { return at_ == other.at_; }
  const char* at() const { return at_; }

 private:
  void enlist() {
    if (live_ != nullptr) *live_ = this;
  }
  const char* at_ = nullptr;
  const Cursor** live_ = nullptr;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Far deeper than any reply the controller writes (five levels), shallow
// enough that copying or comparing a kept value cannot exhaust a stack.
constexpr size_t kMaxDepth = 64;

// One scalar token as the lexer hands it over.
struct Value {
  enum class Kind : uint8_t { kNull, kBool, kSigned, kUnsigned, kFloat, kString };
  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t signed_value = 0;
  uint64_t unsigned_value = 0;
  double float_value = 0;
  std::string* text = nullptr;
};

// Conversions into a field; false when the value does not fit the field.
bool ToU64(Value& v, uint64_t& out) {
  if (v.kind != Value::Kind::kUnsigned) return false;
  out = v.unsigned_value;
  return true;
}
bool ToI64(Value& v, int64_t& out) {
  if (v.kind == Value::Kind::kSigned) {
    out = v.signed_value;
    return true;
  }
  if (v.kind != Value::Kind::kUnsigned || v.unsigned_value > kNativeMax) return false;
  out = static_cast<int64_t>(v.unsigned_value);
  return true;
}
template <typename T>
bool ToNarrow(Value& v, T& out) {
  int64_t wide = 0;
  if (!ToI64(v, wide) || wide < std::numeric_limits<T>::min() ||
      wide > static_cast<int64_t>(std::numeric_limits<T>::max())) {
    return false;
  }
  out = static_cast<T>(wide);
  return true;
}
bool ToText(Value& v, std::string& out) {
  if (v.kind != Value::Kind::kString) return false;
  out = std::move(*v.text);
  return true;
}
bool ToBool(Value& v, bool& out) {
  if (v.kind != Value::Kind::kBool) return false;
  out = v.boolean;
  return true;
}
// Null leaves the field empty; anything else converts as the plain field.
template <typename T, bool (*Plain)(Value&, T&)>
bool ToNullable(Value& v, std::optional<T>& out) {
  if (v.kind == Value::Kind::kNull) {
    out.reset();
    return true;
  }
  T plain{};
  if (!Plain(v, plain)) return false;
  out = std::move(plain);
  return true;
}
bool ToStatus(Value& v, FeedbackStatus& out) {
  if (v.kind != Value::Kind::kString) return false;
  if (*v.text == "accepted") {
    out = FeedbackStatus::kAccepted;
  } else if (*v.text == "deferred") {
    out = FeedbackStatus::kDeferred;
  } else {
    return false;
  }
  return true;
}
// An optional record given as null.
template <typename T>
bool ToAbsent(Value& v, std::optional<T>& out) {
  if (v.kind != Value::Kind::kNull) return false;
  out.reset();
  return true;
}

template <typename T>
struct MemberOf;
template <typename C, typename M>
struct MemberOf<M C::*> {
  using Class = C;
  using Type = M;
};
template <auto Member>
auto& MemberAt(void* record) {
  return static_cast<typename MemberOf<decltype(Member)>::Class*>(record)->*Member;
}

template <auto Member, auto Convert>
bool Store(void* record, Value& v) {
  return Convert(v, MemberAt<Member>(record));
}
template <typename Element, auto Convert>
bool Append(void* list, Value& v) {
  Element element{};
  if (!Convert(v, element)) return false;
  static_cast<std::vector<Element>*>(list)->push_back(std::move(element));
  return true;
}
// A nested record or list starts over: a repeated member replaces it whole.
template <auto Member>
void* Fresh(void* record) {
  auto& member = MemberAt<Member>(record);
  member = {};
  return &member;
}
template <auto Member>
void* Emplace(void* record) {
  return &MemberAt<Member>(record).emplace();
}
template <typename Element>
void* EmplaceBack(void* list) {
  return &static_cast<std::vector<Element>*>(list)->emplace_back();
}

struct Layout;

// A key's first eight bytes as one word: most members a record does not hold
// differ from each it does in length or there, so one compare settles them.
constexpr uint64_t Head(std::string_view key) {
  uint64_t head = 0;
  for (size_t i = 0; i < key.size() && i < 8; ++i) head |= uint64_t{static_cast<uint8_t>(key[i])} << (8 * i);
  return head;
}

enum class Shape : uint8_t { kScalar, kRecord, kRecordList, kScalarList };

// One member a record names.
struct Field {
  std::string_view key;
  uint64_t head = 0;
  Shape shape = Shape::kScalar;
  bool required = true;
  // A scalar value into the record (for a kRecord only null may fit).
  bool (*store)(void* record, Value& v) = nullptr;
  // kScalarList: an element appended to the list.
  bool (*append)(void* list, Value& v) = nullptr;
  // A nested record or list opens: the address it is read into.
  void* (*open)(void* record) = nullptr;
  // kRecordList: a new element of the list.
  void* (*element)(void* list) = nullptr;
  const Layout* nested = nullptr;
};

struct Layout {
  // Longer than any member a record names.
  static constexpr size_t kLongest = 40;

  std::span<const Field> fields;
  uint32_t required = 0;
  // By key length, the members of that length: a reply's top level holds
  // about three members no record names for each it does, and most of those
  // differ in length from all but one or two.
  std::array<uint32_t, kLongest + 1> of_length{};

  template <size_t N>
  constexpr explicit Layout(const Field (&table)[N]) : fields(table) {
    static_assert(N <= 32, "one bit a member");
    for (size_t i = 0; i < N; ++i) {
      if (table[i].required) required |= 1U << i;
      if (table[i].key.size() > kLongest) throw "member key longer than the length table";
      of_length[table[i].key.size()] |= 1U << i;
    }
  }
  const Field* find(std::string_view key) const {
    if (key.size() > kLongest) return nullptr;
    const uint64_t head = Head(key);
    for (uint32_t candidates = of_length[key.size()]; candidates != 0; candidates &= candidates - 1) {
      const Field& f = fields[static_cast<size_t>(std::countr_zero(candidates))];
      if (f.head == head && f.key == key) return &f;
    }
    return nullptr;
  }
  uint32_t bit(const Field* f) const { return 1U << static_cast<uint32_t>(f - fields.data()); }
};

template <auto Member, auto Convert>
constexpr Field Scalar(std::string_view key, bool required = true) {
  return {
      .key = key, .head = Head(key), .shape = Shape::kScalar, .required = required, .store = &Store<Member, Convert>};
}
template <auto Member>
constexpr Field Record(std::string_view key, const Layout& layout) {
  return {.key = key, .head = Head(key), .shape = Shape::kRecord, .open = &Fresh<Member>, .nested = &layout};
}
template <auto Member>
constexpr Field OptionalRecord(std::string_view key, const Layout& layout) {
  using Optional = typename MemberOf<decltype(Member)>::Type;
  return {.key = key,
          .head = Head(key),
          .shape = Shape::kRecord,
          .required = false,
          .store = &Store<Member, &ToAbsent<typename Optional::value_type>>,
          .open = &Emplace<Member>,
          .nested = &layout};
}
template <auto Member>
constexpr Field RecordList(std::string_view key, const Layout& layout, bool required = true) {
  using Element = typename MemberOf<decltype(Member)>::Type::value_type;
  return {.key = key,
          .head = Head(key),
          .shape = Shape::kRecordList,
          .required = required,
          .open = &Fresh<Member>,
          .element = &EmplaceBack<Element>,
          .nested = &layout};
}
template <auto Member, auto Convert>
constexpr Field ScalarList(std::string_view key, bool required = true) {
  using Element = typename MemberOf<decltype(Member)>::Type::value_type;
  return {.key = key,
          .head = Head(key),
          .shape = Shape::kScalarList,
          .required = required,
          .append = &Append<Element, Convert>,
          .open = &Fresh<Member>};
}

using probe::PaddingEvent;
using probe::ProbeEvent;
using probe::ProbeRequest;

constexpr auto kI64 = &ToI64;
constexpr auto kU64 = &ToU64;
constexpr auto kText = &ToText;
constexpr auto kOptionalI64 = &ToNullable<int64_t, &ToI64>;

constexpr Field kPacingFields[] = {
    Scalar<&ProbePacingInfo::probe_cluster_id, kI64>("probeClusterId"),
    Scalar<&ProbePacingInfo::probe_cluster_min_probes, kI64>("probeClusterMinProbes"),
    Scalar<&ProbePacingInfo::probe_cluster_min_bytes, kI64>("probeClusterMinBytes"),
    Scalar<&ProbePacingInfo::probe_cluster_bytes_sent, kI64>("probeClusterBytesSent"),
    Scalar<&ProbePacingInfo::send_bitrate_bps, kI64>("sendBitrateBps"),
};
constexpr Layout kPacing(kPacingFields);

constexpr Field kEmissionFields[] = {
    Scalar<&Emission::emission_id, kU64>("emissionId"),
    Scalar<&Emission::packet_id, kI64>("packetId"),
    Scalar<&Emission::frame_id, kI64>("frameId"),
    Scalar<&Emission::size_ip_bytes, kI64>("sizeIpBytes"),
    Scalar<&Emission::type, kU64>("type"),
    Scalar<&Emission::original_packet_id, kI64>("originalPacketId"),
    Scalar<&Emission::original_ssrc, kI64>("originalSsrc"),
    Scalar<&Emission::original_rtp_sequence_number, kI64>("originalRtpSequenceNumber"),
    Scalar<&Emission::original_expiry_time_us, kI64>("originalExpiryTimeUs"),
    Scalar<&Emission::template_id, kOptionalI64>("templateId"),
    Scalar<&Emission::optional_permit_id, kOptionalI64>("optionalPermitId"),
    Scalar<&Emission::emitted_at_us, kI64>("emittedAtUs"),
    Scalar<&Emission::stamped_rtp_bytes, kI64>("stampedRtpBytes"),
    Scalar<&Emission::rtp_header_bytes, kI64>("rtpHeaderBytes"),
    Scalar<&Emission::rtp_padding_bytes, kI64>("rtpPaddingBytes"),
    Scalar<&Emission::rtp_payload_bytes, kI64>("rtpPayloadBytes"),
    Scalar<&Emission::enqueue_projected_ip_bytes, kI64>("enqueueProjectedIpBytes"),
    Scalar<&Emission::pacer_charged_ip_bytes, kI64>("pacerChargedIpBytes"),
    Record<&Emission::pacing_info>("pacingInfo", kPacing),
};
constexpr Layout kEmission(kEmissionFields);

constexpr Field kSentFields[] = {
    Scalar<&Sent::packet_id, kI64>("packetId"),
    Scalar<&Sent::sequence_number, kI64>("sequenceNumber"),
    Scalar<&Sent::size_ip_bytes, kI64>("sizeIpBytes"),
    Scalar<&Sent::type, kI64>("type"),
    Scalar<&Sent::physical_send_time_us, kI64>("physicalSendTimeUs"),
    Scalar<&Sent::rtp_sequence_number, kI64>("rtpSequenceNumber"),
    Scalar<&Sent::rtp_timestamp, kI64>("rtpTimestamp"),
    Scalar<&Sent::ssrc, kI64>("ssrc"),
    Scalar<&Sent::pacer_charged_ip_bytes, kI64>("pacerChargedIpBytes"),
    Record<&Sent::pacing_info>("pacingInfo", kPacing),
};
constexpr Layout kSent(kSentFields);

constexpr Field kDiscardFields[] = {
    Scalar<&Discard::packet_id, kI64>("packetId"),
    Scalar<&Discard::size_ip_bytes, kI64>("sizeIpBytes"),
    Scalar<&Discard::type, kI64>("type"),
};
constexpr Layout kDiscard(kDiscardFields);

constexpr Field kRepairRetiredFields[] = {
    Scalar<&RepairRetired::packet_id, kI64>("packetId"),
    Scalar<&RepairRetired::frame_id, kI64>("frameId"),
    Scalar<&RepairRetired::original_packet_id, kI64>("originalPacketId"),
    Scalar<&RepairRetired::original_ssrc, kI64>("originalSsrc"),
    Scalar<&RepairRetired::original_rtp_sequence_number, kI64>("originalRtpSequenceNumber"),
    Scalar<&RepairRetired::original_expiry_time_us, kI64>("originalExpiryTimeUs"),
    Scalar<&RepairRetired::time_us, kI64>("timeUs"),
    Scalar<&RepairRetired::reason, kText>("reason"),
    Scalar<&RepairRetired::enqueue_projected_ip_bytes, kI64>("enqueueProjectedIpBytes"),
    Scalar<&RepairRetired::pacer_charged_ip_bytes, kI64>("pacerChargedIpBytes"),
    Scalar<&RepairRetired::physical_ip_bytes, kI64>("physicalIpBytes"),
};
constexpr Layout kRepairRetired(kRepairRetiredFields);

constexpr Field kCancellationFields[] = {
    Scalar<&Cancellation::packet_id, kI64>("packetId"),
    Scalar<&Cancellation::status, kText>("status"),
};
constexpr Layout kCancellation(kCancellationFields);

constexpr Field kDispositionFields[] = {
    Scalar<&FeedbackDisposition::status, &ToStatus>("status"),
    Scalar<&FeedbackDisposition::reader_observed_at_us, kU64>("readerObservedAtUs"),
    Scalar<&FeedbackDisposition::command_processing_time_us, kU64>("commandProcessingTimeUs"),
    Scalar<&FeedbackDisposition::reason, &ToNullable<std::string, &ToText>>("reason", false),
    ScalarList<&FeedbackDisposition::unregistered_received_sequence_numbers, &ToNarrow<uint16_t>>(
        "unregisteredReceivedSequenceNumbers"),
};
constexpr Layout kDisposition(kDispositionFields);

constexpr Field kNackFields[] = {
    Scalar<&Nack::media_ssrc, &ToNarrow<uint32_t>>("mediaSsrc"),
    ScalarList<&Nack::lost_rtp_sequence_numbers, &ToNarrow<uint16_t>>("lostRtpSequenceNumbers"),
};
constexpr Layout kNack(kNackFields);

constexpr Field kProbeRequestFields[] = {
    Scalar<&ProbeRequest::id, &ToNarrow<int32_t>>("id"),
    Scalar<&ProbeRequest::requested_at_us, kU64>("requestedAtUs"),
    Scalar<&ProbeRequest::target_bps, kI64>("targetBps"),
    Scalar<&ProbeRequest::duration_us, kU64>("durationUs"),
    Scalar<&ProbeRequest::min_delta_us, kU64>("minDeltaUs"),
    Scalar<&ProbeRequest::count, &ToNarrow<int32_t>>("count"),
};
constexpr Layout kProbeRequest(kProbeRequestFields);

constexpr Field kProbeEventFields[] = {
    Scalar<&ProbeEvent::id, &ToNarrow<int32_t>>("id"),
    Scalar<&ProbeEvent::state, kText>("state"),
    Scalar<&ProbeEvent::physical_bytes, kU64>("physicalBytes"),
    Scalar<&ProbeEvent::at_us, kU64>("atUs"),
};
constexpr Layout kProbeEvent(kProbeEventFields);

constexpr Field kPaddingEventFields[] = {
    Scalar<&PaddingEvent::id, kI64>("id"),
    Scalar<&PaddingEvent::state, kText>("state"),
    Scalar<&PaddingEvent::at_us, kU64>("atUs"),
};
constexpr Layout kPaddingEvent(kPaddingEventFields);

constexpr Field kResponseFields[] = {
    Scalar<&Response::event, kText>("event"),
    Scalar<&Response::time_us, kU64>("timeUs"),
    Scalar<&Response::encoder_target_bps, kU64>("encoderTargetBps"),
    Scalar<&Response::actual_pacer_bps, kU64>("actualPacerBps"),
    Scalar<&Response::queue_packets, kU64>("queuePackets"),
    Scalar<&Response::queue_bytes, kU64>("queueBytes"),
    Scalar<&Response::pending_emissions, kU64>("pendingEmissions"),
    Scalar<&Response::next_send_time_us, kOptionalI64>("nextSendTimeUs", false),
    Scalar<&Response::next_probe_deadline_us, &ToNullable<uint64_t, &ToU64>>("nextProbeDeadlineUs", false),
    Scalar<&Response::retired_original, &ToNullable<uint64_t, &ToU64>>("retiredOriginal", false),
    Scalar<&Response::write_start_accepted, &ToNullable<bool, &ToBool>>("writeStartAccepted", false),
    RecordList<&Response::probe_requests>("probeRequests", kProbeRequest, false),
    RecordList<&Response::probe_events>("probeEvents", kProbeEvent, false),
    RecordList<&Response::padding_events>("paddingEvents", kPaddingEvent, false),
    ScalarList<&Response::returned_emission_ids, kU64>("returnedEmissionIds", false),
    RecordList<&Response::emissions>("emissions", kEmission),
    RecordList<&Response::sends>("sends", kSent),
    RecordList<&Response::discarded_packets>("discardedPackets", kDiscard),
    RecordList<&Response::repair_retired>("repairRetired", kRepairRetired),
    OptionalRecord<&Response::cancel_result>("cancelResult", kCancellation),
    OptionalRecord<&Response::raw_rtcp_result>("rawRtcpResult", kDisposition),
    RecordList<&Response::nack_requests>("nackRequests", kNack),
    ScalarList<&Response::discarded_packet_ids, kU64>("discardedPacketIds"),
};
constexpr Layout kResponse(kResponseFields);

// Receives the lexer's events; returning false stops the parse.
class Reader {
 public:
  // `text` is the reply the lexer reads; `live` names the lexer's cursor.
  Reader(Response& response, std::string_view text, const Cursor* const& live)
      : response_(response), text_(text), live_(live) {
    frames_.reserve(8);
  }

  bool null() { return scalar(Value{}); }
  bool boolean(bool b) { return scalar(Value{.kind = Value::Kind::kBool, .boolean = b}); }
  bool number_integer(int64_t n) { return scalar(Value{.kind = Value::Kind::kSigned, .signed_value = n}); }
  bool number_unsigned(uint64_t n) { return scalar(Value{.kind = Value::Kind::kUnsigned, .unsigned_value = n}); }
  bool number_float(double n, const std::string& /*text*/) {
    return scalar(Value{.kind = Value::Kind::kFloat, .float_value = n});
  }
  bool string(std::string& s) { return scalar(Value{.kind = Value::Kind::kString, .text = &s}); }
  bool binary(json::binary_t& /*bytes*/) { return false; }
  bool start_object(size_t /*size*/) { return open(true); }
  bool start_array(size_t /*size*/) { return open(false); }
  bool key(std::string& key);
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(size_t /*at*/, const std::string& /*token*/, const nlohmann::detail::exception& /*error*/) {
    return false;
  }

  // The whole reply was one object that met every rule.
  bool complete() const { return complete_; }

 private:
  enum class Kind : uint8_t { kRecord, kRecordList, kScalarList };
  struct Frame {
    Kind kind = Kind::kRecord;
    const Layout* layout = nullptr;  // the record's, or a record list's element's
    const Field* field = nullptr;    // a record: the member its last key named; a list: the list's own
    void* target = nullptr;          // the record or the list
    uint32_t seen = 0, bad = 0;      // a record's members, by bit
    bool failed = false;             // a list: an element did not fit
  };

  size_t depth() const { return frames_.size() + skipping_ + kept_depth_; }
  bool at_top() const { return frames_.size() == 1; }
  bool scalar(Value v);
  bool open(bool object);
  bool open_member(Frame& frame, bool object);
  bool close();
  bool settle(const Field* field, bool ok);
  void keep_from(const std::string& key);
  void kept_until(const char* end);

  Response& response_;
  // How far the lexer has read.
  const char* reached() const { return live_->at(); }

  std::string_view text_;
  const Cursor* const& live_;
  std::vector<Frame> frames_;
  // Open values inside a skipped member.
  size_t skipping_ = 0;
  // A top-level member the record does not name, whose value is being read:
  // its key, where its text begins and its open objects and arrays.
  // The key is the reply's text as written where that spells it; else (an
  // escape in it) the lexer's decoded copy, which its next token overwrites.
  bool keeping_ = false;
  bool kept_in_text_ = false;
  std::string_view kept_written_;
  std::string kept_decoded_;
  const char* kept_begin_ = nullptr;
  size_t kept_depth_ = 0;
  bool complete_ = false;
};

// The member a record frame's next value belongs to is settled: a record's
// bad member fails the reply at the top, and is remembered below it, where a
// repeated member may still replace it.
bool Reader::settle(const Field* field, bool ok) {
  Frame& frame = frames_.back();
  const uint32_t bit = frame.layout->bit(field);
  frame.seen |= bit;
  if (ok) {
    frame.bad &= ~bit;
    return true;
  }
  frame.bad |= bit;
  return !at_top();
}

// The lexer has just read `key`'s closing quote: the key as written ends
// there, and its value starts after the colon.
void Reader::keep_from(const std::string& key) {
  const char* const begin = text_.data();
  const char* const end = begin + text_.size();
  const char* const quote = reached() - 1;
  const auto before = static_cast<size_t>(quote - begin);
  kept_written_ = key.size() <= before ? std::string_view(quote - key.size(), key.size()) : std::string_view();
  kept_in_text_ = kept_written_.data() != nullptr && kept_written_ == key;
  if (!kept_in_text_) kept_decoded_ = key;
  const char* at = reached();
  while (at < end && IsSpace(*at)) ++at;
  if (at < end && *at == ':') ++at;
  while (at < end && IsSpace(*at)) ++at;
  kept_begin_ = at;
  keeping_ = true;
}

// The kept value's text ends at `end`.
void Reader::kept_until(const char* end) {
  OtherMembersReader::add(response_.other, kept_in_text_ ? kept_written_ : std::string_view(kept_decoded_),
                          kept_in_text_, std::string_view(kept_begin_, static_cast<size_t>(end - kept_begin_)));
  keeping_ = false;
}

bool Reader::scalar(Value v) {
  if (skipping_ > 0) return true;
  if (keeping_) {
    if (kept_depth_ > 0) return true;
    const char* end = reached();
    // A number ends where the lexer saw the character after it.
    if (v.kind == Value::Kind::kSigned || v.kind == Value::Kind::kUnsigned || v.kind == Value::Kind::kFloat) {
      while (end > kept_begin_ && (end[-1] < '0' || end[-1] > '9')) --end;
    }
    kept_until(end);
    return true;
  }
  if (frames_.empty()) return false;  // the reply is not an object
  Frame& frame = frames_.back();
  switch (frame.kind) {
    case Kind::kRecord:
      if (frame.field == nullptr) return true;  // a nested member no record names
      return settle(frame.field, frame.field->store != nullptr && frame.field->store(frame.target, v));
    case Kind::kScalarList:
      if (!frame.failed) frame.failed = !frame.field->append(frame.target, v);
      return true;
    case Kind::kRecordList: frame.failed = true; return true;
  }
  return false;
}

bool Reader::open(bool object) {
  if (depth() >= kMaxDepth) return false;
  if (skipping_ > 0) {
    ++skipping_;
    return true;
  }
  if (keeping_) {
    ++kept_depth_;
    return true;
  }
  if (frames_.empty()) {
    if (!object || complete_) return false;
    frames_.push_back({.kind = Kind::kRecord, .layout = &kResponse, .target = &response_});
    return true;
  }
  Frame& frame = frames_.back();
  if (frame.kind == Kind::kRecord) return open_member(frame, object);
  if (frame.kind == Kind::kRecordList && object && !frame.failed) {
    frames_.push_back({.kind = Kind::kRecord, .layout = frame.layout, .target = frame.field->element(frame.target)});
    return true;
  }
  frame.failed = true;
  skipping_ = 1;
  return true;
}

bool Reader::open_member(Frame& frame, bool object) {
  const Field* field = frame.field;
  if (field == nullptr) {  // a nested member no record names
    skipping_ = 1;
    return true;
  }
  const bool fits = object ? field->shape == Shape::kRecord
                           : field->shape == Shape::kRecordList || field->shape == Shape::kScalarList;
  if (!fits) {
    skipping_ = 1;
    return settle(field, false);
  }
  void* target = field->open(frame.target);
  if (object) {
    frames_.push_back({.kind = Kind::kRecord, .layout = field->nested, .target = target});
  } else {
    frames_.push_back({.kind = field->shape == Shape::kRecordList ? Kind::kRecordList : Kind::kScalarList,
                       .layout = field->nested,
                       .field = field,
                       .target = target});
  }
  return true;
}

bool Reader::key(std::string& key) {
  if (skipping_ > 0 || keeping_) return true;
  Frame& frame = frames_.back();
  frame.field = frame.layout->find(key);
  if (!at_top()) return true;
  if (frame.field == nullptr) {
    keep_from(key);
    return true;
  }
  // A repeated named member would hide which value the controller meant.
  return (frame.seen & frame.layout->bit(frame.field)) == 0;
}

bool Reader::close() {
  if (skipping_ > 0) {
    --skipping_;
    return true;
  }
  if (keeping_) {
    if (--kept_depth_ == 0) kept_until(reached());
    return true;
  }
  const Frame done = frames_.back();
  frames_.pop_back();
  const bool ok = done.kind == Kind::kRecord
                      ? done.bad == 0 && (done.seen & done.layout->required) == done.layout->required
                      : !done.failed;
  if (frames_.empty()) {
    complete_ = ok;
    return ok;
  }
  Frame& parent = frames_.back();
  if (parent.kind == Kind::kRecord) return settle(parent.field, ok);
  if (!ok) parent.failed = true;
  return true;
}

}  // namespace

std::optional<Response> Response::parse(std::string_view text) {
  Response response;
  auto reply = std::make_shared<const std::string>(text);
  OtherMembersReader::keep_text(response.other, reply);
  const Cursor* live = nullptr;
  Reader reader(response, *reply, live);
  try {
    if (!json::sax_parse(Cursor(reply->data(), &live), Cursor(reply->data() + reply->size(), nullptr), &reader) ||
        !reader.complete()) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  OtherMembersReader::settle(response.other);
  return response;
}

}  // namespace tavric_googcc
