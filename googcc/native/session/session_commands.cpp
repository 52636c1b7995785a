// The controller side of the text command line: parsing, the session-state
// checks of every command, and the write-start, completion and raw RTCP
// commands.
#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "googcc/native/feedback/rtcp_packet.h"
#include "googcc/native/feedback/transport_feedback.h"
#include "googcc/native/reports/nack.h"
#include "googcc/native/reports/report_block.h"
#include "googcc/native/session/controller_session.h"
#include "googcc/native/session/session_internal.h"

namespace tavric_googcc {

using session_internal::Fail;
using session_internal::Int128;
using session_internal::MetaOf;

using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::RtpPacketToSend;
using webrtc::TimeDelta;
using webrtc::Timestamp;

namespace {

// Accepts both letter cases and returns -1 for any other character. RawRtcp checks for that before
// it combines two digits, so a bad digit never ends up in a byte.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Whitespace-separated decimal fields; a failed read sticks, like a stream.
class Session::Reader {
 public:
  // Splits the whole line up front. The tokens are views into the caller's text, not copies, so
  // the line must outlive the reader; command() keeps it alive as its own parameter.
  explicit Reader(std::string_view line) {
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && IsSpace(line[i])) ++i;
      const size_t start = i;
      while (i < line.size() && !IsSpace(line[i])) ++i;
      if (i > start) tokens_.push_back(line.substr(start, i - start));
    }
  }

  // Hands out a raw token without touching failed_, so a missing one shows only as nullopt.
  // RawRtcp therefore tests its hex token separately, as RequireFields would not notice that it is
  // absent.
  std::optional<std::string_view> Token() {
    if (next_ >= tokens_.size()) return std::nullopt;
    return tokens_[next_++];
  }

  // Once a read has failed, this one and all later ones return zero and consume nothing. Callers
  // can read a run of fields and check once, but must call RequireFields or failed() before acting
  // on any value, since a zero may stand for a missing field.
  template <typename T>
  T Read() {
    T value{};
    if (failed_) return value;
    if (next_ >= tokens_.size()) {
      failed_ = true;
      return value;
    }
    const std::string_view token = tokens_[next_++];
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    // The number must fill its token: "12x" stops early and fails, as do a leading plus sign, a
    // value too large for T, and a minus sign when T is unsigned.
    if (ec != std::errc() || end != token.data() + token.size()) {
      failed_ = true;
      return T{};
    }
    return value;
  }
  int64_t I64() { return Read<int64_t>(); }
  int32_t I32() { return Read<int32_t>(); }
  uint64_t U64() { return Read<uint64_t>(); }

  bool failed() const { return failed_; }
  bool HasMore() const { return next_ < tokens_.size(); }
  void RequireFields() const {
    if (failed_) Fail("malformed command fields");
  }

 private:
  // Compares characters directly, so splitting does not depend on the locale and char values below
  // zero need no cast.
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
  std::vector<std::string_view> tokens_;
  size_t next_ = 0;
  bool failed_ = false;
};

// Runs at the start of a command rather than at its end, so whatever a failed command had gathered
// is dropped before the next one. It covers only results meant for one reply; pending writes,
// retained originals, the probe and the permit live across commands and must not be cleared here.
void Session::ClearPerCommand() {
  update_ = {};
  emissions_.clear();
  sends_.clear();
  discards_.clear();
  probe_events_.clear();
  padding_events_.clear();
  returned_ids_.clear();
  retired_repairs_.clear();
  nack_requests_.clear();
  probe_requests_.clear();
  cancel_result_.reset();
  raw_rtcp_result_.reset();
  normalized_feedback_.reset();
  loss_update_.reset();
  rtt_update_us_.reset();
  accepted_blocks_.clear();
  rtt_witness_.reset();
  write_start_accepted_.reset();
  retired_original_.reset();
  updated_target_ = false;
  updated_pacer_ = false;
  loss_provided_ = false;
  rtt_provided_ = false;
  overhead_learned_now_ = false;
  transitions_.rows.clear();
  estimates_.rows.clear();
}

// Runs one command from text to reply: parse the header, move the clock, do the housekeeping that
// is due, dispatch, retire again, apply the gathered update, then build the output. Handlers rely
// on this order and do not advance time or retire queued repairs themselves.
std::string Session::command(const std::string& line) {
  ClearPerCommand();
  // Declared outside the if so that the sinks stay in place until the function returns, which
  // covers the handlers, Apply and Output.
  std::optional<probe_transitions::ScopedSink> transitions;
  std::optional<probe_estimates::ScopedSink> estimates;
  if (timing_) {
    transitions.emplace(&transitions_);
    estimates.emplace(&estimates_);
  }
  Reader reader(line);
  const std::optional<std::string_view> letter_token = reader.Token();
  const int64_t time_us = reader.I64();
  if (!letter_token || reader.failed()) Fail("malformed command header");
  const std::string letter(*letter_token);
  if (letter == "C") {
    Configure(reader, time_us);
  } else {
    if (!configured_) Fail("config required first");
    // Equal times are allowed, so several commands may share one microsecond; only a step
    // backwards is refused.
    if (time_us < last_time_us_) Fail("out-of-order sender event");
    // The clock moves by the difference and before any other work, because the handlers and the
    // controller calls take their time from clock_.
    clock_.AdvanceTimeMicroseconds(time_us - last_time_us_);
    last_time_us_ = time_us;
    // Repairs and probes whose time ran out since the last command are dealt with first, so the
    // handler does not act on them as if they were still live.
    RetireQueued();
    ServiceProbeDeadline();
    Dispatch(letter, reader, time_us);
  }
  reader.RequireFields();
  // The second pass catches what the handler itself made due. CancelRepair only sets a flag, and
  // an enqueued repair may already be past its expiry; both leave the queue here and appear in the
  // same reply.
  if (letter != "C") RetireQueued();
  // Only the handler knows how many fields its command takes, so leftovers can be recognised only
  // once it has run. An enqueue that announces one packet but lists two ends here.
  if (reader.HasMore()) Fail("trailing command fields");
  // The update is moved out and the member reset to a defined empty value before Apply runs, so
  // Apply does not work on an argument that is also session state.
  const webrtc::NetworkControlUpdate update = std::move(update_);
  update_ = {};
  Apply(update);
  return Output(letter, time_us);
}

// Takes the fields in a fixed order. For example, "C 0 50000000 100000 100000000 0 38 1200 1 1111
// 0" means time 0, start 50 Mbps, minimum 100 kbps, maximum 100 Mbps, policy 0, overhead 38, MTU
// 1200, one owned SSRC (1111) and playout 0.
void Session::Configure(Reader& reader, int64_t time_us) {
  const int64_t start = reader.I64();
  const int64_t min = reader.I64();
  const int64_t max = reader.I64();
  const int32_t policy = reader.I32();
  const int64_t overhead = reader.I64();
  const int64_t mtu = reader.I64();
  const int32_t count = reader.I32();
  reader.RequireFields();
  // The count is bounded before the loop trusts it. Zero is valid and leaves no owned SSRC, in
  // which case WalkRtcp counts every report block as ignored.
  if (count < 0 || count > 8) Fail("invalid owned SSRC registration");
  std::set<uint32_t> owned;
  for (int32_t i = 0; i < count; ++i) {
    const int64_t ssrc = reader.I64();
    // Checked on each turn, as a failed read returns 0, which would otherwise be registered as a
    // valid SSRC.
    reader.RequireFields();
    // The range test comes before the cast to 32 bits, so a large value cannot wrap onto another
    // SSRC. The insert reports a duplicate through its second member.
    if (ssrc < 0 || ssrc > 0xFFFFFFFFLL || !owned.insert(static_cast<uint32_t>(ssrc)).second) {
      Fail("invalid owned SSRC");
    }
  }
  const int32_t playout = reader.I32();
  reader.RequireFields();
  if (playout < 0 || playout > 1) Fail("invalid playout configuration");
  owned_ssrcs_ = std::move(owned);
  playout_ = playout;
  if (configured_) Fail("duplicate config");
  if (time_us < 0 || min < 0 || min > start || start > max) Fail("invalid config");
  if (time_us < last_time_us_) Fail("out-of-order sender event");
  stream_policy_ = policy;
  transport_overhead_ = overhead;
  // Keeps the configured value, since Completion overwrites transport_overhead_ with the measured
  // one after the first successful write.
  initial_overhead_ = overhead;
  ip_mtu_ = mtu;
  start_bps_ = start;
  min_bps_ = min;
  max_bps_ = max;
  last_time_us_ = time_us;
  // Receives only the time, so the rates, sizes and policy have to be in their members before this
  // call.
  ConfigureComponents(time_us);
  // Set last: if anything above fails, the session still counts as unconfigured and refuses the
  // other commands.
  configured_ = true;
}

// Each branch reads its own fields and checks them before changing state. Z has an empty body on
// purpose of timing alone: the retirement and probe deadline passes in command() do its work.
void Session::Dispatch(const std::string& letter, Reader& reader, int64_t time_us) {
  if (letter == "OD" || letter == "O") {
    AdmitPermit(reader, time_us, letter == "OD");
  } else if (letter == "G") {
    AdmitProbe(reader, time_us);
  } else if (letter == "J") {
    // The switch is refused once a packet has been sent or is waiting for its completion, because
    // debt and probe accounting follow different rules in probe mode.
    if (probe_mode_ || physical_success_seen_ || !pending_.empty()) {
      Fail("probe ownership must switch before physical release");
    }
    probe_mode_ = true;
    // Only the prober forgets these clusters. Their configurations stay in pending_clusters_,
    // where AdmitProbe finds them and hands them to the pacer one at a time.
    for (const auto& [id, config] : pending_clusters_) pacer_->prober().RemoveProbeCluster(id);
    allow_probe_without_media_ = true;
    pacer_->SetAllowProbeWithoutMediaPacket(true);
  } else if (letter == "Q") {
    const int64_t permit = reader.I64();
    reader.RequireFields();
    if (permit < 0) Fail("invalid padding retirement identity");
    RetirePadding(permit, "withdrawn");
  } else if (letter == "V") {
    const int32_t probe = reader.I32();
    reader.RequireFields();
    if (probe < 0) Fail("invalid probe abort identity");
    AbortActiveProbe(probe);
  } else if (letter == "Z") {
  } else if (letter == "H") {
    const int32_t flag = reader.I32();
    reader.RequireFields();
    if (flag < 0 || flag > 1) Fail("invalid recovery padding state");
    SetRecoveryPaddingBlocked(flag == 1);
  } else if (letter == "B") {
    const int32_t flag = reader.I32();
    reader.RequireFields();
    if (flag < 0 || flag > 1) Fail("invalid probe-without-media setting");
    allow_probe_without_media_ = flag == 1;
    pacer_->SetAllowProbeWithoutMediaPacket(allow_probe_without_media_);
  } else if (letter == "S") {
    WriteStart(reader);
  } else if (letter == "W") {
    Completion(reader, time_us);
  } else if (letter == "D") {
    RetireOriginal(reader);
  } else if (letter == "K") {
    CancelRepair(reader);
  } else if (letter == "X") {
    RawRtcp(reader, time_us);
  } else if (letter == "E") {
    Enqueue(reader);
  } else if (letter == "T") {
    Tick();
  } else if (letter == "F") {
    // Feedback, round-trip times and loss reach the controller only through raw RTCP (command X),
    // so F, R and L are recognised but always refused.
    Fail("synthetic feedback prohibited in live adapter");
  } else if (letter == "P") {
    // The field must be present and numeric, but its value is not used; the queue data comes from
    // the pacer itself.
    reader.I64();
    reader.RequireFields();
    // The handler is given the current queue time before the controller runs, so that an update
    // made from this interval is judged against the present queue.
    handler_.SetPacerQueue(pacer_->ExpectedQueueTime());
    Merge(controller_->OnProcessInterval({.at_time = clock_.CurrentTime(), .pacer_queue = pacer_->QueueSizeData()}));
  } else if (letter == "R") {
    Fail("synthetic RTT prohibited in live adapter");
  } else if (letter == "L") {
    Fail("synthetic loss prohibited in live adapter");
  } else if (letter == "Y") {
    const int64_t min = reader.I64();
    const int64_t max = reader.I64();
    reader.RequireFields();
    if (min < 0 || max < 1 || min > max || max > 0xFFFFFFFFLL) Fail("invalid target constraints");
    // The new limits are applied at once, so the process interval below already runs with them in
    // force.
    Apply(controller_->OnTargetRateConstraints({.at_time = clock_.CurrentTime(),
                                                .min_data_rate = DataRate::BitsPerSec(min),
                                                .max_data_rate = DataRate::BitsPerSec(max)}));
    handler_.SetPacerQueue(pacer_->ExpectedQueueTime());
    Merge(controller_->OnProcessInterval({.at_time = clock_.CurrentTime(), .pacer_queue = pacer_->QueueSizeData()}));
  } else if (letter == "U") {
    const int64_t a = reader.I64();
    const int64_t b = reader.I64();
    const int64_t c = reader.I64();
    reader.RequireFields();
    webrtc::StreamsConfig config;
    config.at_time = clock_.CurrentTime();
    config.min_total_allocated_bitrate = DataRate::BitsPerSec(a);
    config.max_total_allocated_bitrate = DataRate::BitsPerSec(b);
    config.max_padding_rate = DataRate::BitsPerSec(c);
    Merge(controller_->OnStreamsConfig(config));
  } else if (letter == "A") {
    const int32_t available = reader.I32();
    reader.RequireFields();
    // An active probe and a live permit are ended before the controller hears that the network is
    // gone. A permit already marked retired is left alone, so it is not retired twice.
    if (available == 0) {
      if (probe_) AbortActiveProbe(probe_->cluster_id());
      if (permit_ && !permit_->retired) RetirePadding(permit_->id, "unavailable");
    }
    handler_.SetNetworkAvailability(available != 0);
    Merge(controller_->OnNetworkAvailability({.at_time = clock_.CurrentTime(), .network_available = available != 0}));
  } else {
    Fail("unknown command");
  }
}

// Reads twelve fields per packet and passes each packet to the pacer as soon as it has been
// checked, so the packets enter in line order. A count of zero is valid and does nothing.
void Session::Enqueue(Reader& reader) {
  const uint64_t count = reader.U64();
  reader.RequireFields();
  if (count > 100'000) Fail("enqueue too large");
  for (uint64_t i = 0; i < count; ++i) {
    const int64_t packet_id = reader.I64();
    const int64_t frame_id = reader.I64();
    const int64_t original_id = reader.I64();
    const int64_t ip_size = reader.I64();
    const int32_t type = reader.I32();
    const int64_t ssrc = reader.I64();
    const int32_t key = reader.I32();
    const int32_t first = reader.I32();
    const int32_t third = reader.I32();
    const int64_t original_ssrc = reader.I64();
    const int64_t original_sequence = reader.I64();
    const int64_t expiry = reader.I64();
    // Needed for every record: failed reads return zeros, and a record of zeros would pass the
    // range check below.
    reader.RequireFields();
    // SSRCs and flags outside their wire range would be truncated silently.
    if (type < 0 || type > 5 || type == 2 || ssrc < 0 || ssrc > 0xFFFFFFFFLL || key < 0 || key > 1 || first < 0 ||
        first > 1 || third < 0 || third > 1) {
      Fail("invalid enqueue contract/type");
    }
    pacer_->EnqueuePacket(MakePacket(packet_id, frame_id, original_id, ip_size, type, ssrc,
                                     {key == 1, first == 1, third == 1}, original_ssrc, original_sequence, expiry));
  }
}

// Lets the pacer release what is due, then brings the active probe into line with the prober.
void Session::Tick() {
  pacer_->ProcessPackets();
  if (!probe_) return;
  const int32_t cluster = probe_->cluster_id();
  // Once the prober has dropped the cluster, no further packets will be released for it, so the
  // transaction stops expecting emissions. This must come before the state is examined, as closing
  // may be what makes the purge below apply.
  if (!pacer_->prober().HasProbeCluster(cluster)) probe_->CloseEmissions();
  if (probe_->state() == ProbeTransaction::State::kAborted) {
    AbortProbeEmissions(cluster);
  } else if (probe_->emissions_closed()) {
    PurgeOrphanPadding(cluster);
  }
  ReportProbeState();
}

namespace {

// Takes the reader as auto so that this free function need not name the nested Reader type. It
// checks nothing; both callers call RequireFields straight after it.
PaddingTemplate ReadTemplate(auto& reader) {
  PaddingTemplate t;
  t.template_id = reader.I64();
  t.original_id = reader.I64();
  t.media_ssrc = reader.I64();
  t.original_sequence = reader.I64();
  t.rtx_ssrc = reader.I64();
  t.stamped_header_bytes = reader.I64();
  t.payload_bytes = reader.I64();
  t.max_padding_bytes = reader.I64();
  t.expires_us = reader.I64();
  return t;
}

}  // namespace

// Turns a cluster the controller asked for earlier into the one active probe, with a padding
// template to fill it. A probe and a padding permit exclude each other, and the template must stay
// valid at least until the deadline.
void Session::AdmitProbe(Reader& reader, int64_t time_us) {
  const int32_t cluster = reader.I32();
  const int64_t deadline = reader.I64();
  const int64_t cap = reader.I64();
  const PaddingTemplate t = ReadTemplate(reader);
  reader.RequireFields();
  const auto config = pending_clusters_.find(cluster);
  if (!probe_mode_ || probe_ || permit_ || config == pending_clusters_.end() || deadline < 0 ||
      t.expires_us < deadline || t.template_id < 0 || t.original_id < 0 || t.stamped_header_bytes != 20 ||
      t.payload_bytes < 3 || t.max_padding_bytes != 0 || t.payload_bytes + transport_overhead_ + 20 > ip_mtu_) {
    Fail("invalid finite template admission");
  }
  if (!TemplateOriginalRetained(t)) Fail("template original no longer retained");
  // Copied, because the map entry is erased below while the pacer still needs the configuration.
  const webrtc::ProbeClusterConfig probe = config->second;
  // Rate times duration gives bits times a million, so dividing by 8,000,000 yields bytes, and the
  // added half rounds to nearest. At 900,000 bps for 15,000 us the exact value is 1,687.5, which
  // becomes 1,688. The 128-bit product keeps high rates from overflowing.
  const int64_t target_bytes = static_cast<int64_t>(
      (static_cast<Int128>(probe.target_data_rate.bps()) * probe.target_duration.us() + 4'000'000) / 8'000'000);
  probe_.emplace(cluster, deadline, cap, target_bytes, probe.target_data_rate.bps(), probe.target_probe_count);
  probe_template_ = t;
  pending_clusters_.erase(config);
  if (deadline <= time_us) {
    // The sender reckons the deadline from its own clock, and this thread stamps the command when it starts it: on a
    // loaded machine that can come after the deadline. Such a probe can send nothing, so it ends at once as aborted
    // (the sender hears it as a probe event, as it does one aborted at its deadline) and the session goes on.
    AbortActiveProbe(cluster);
    return;
  }
  pacer_->CreateProbeClusters(std::span<const webrtc::ProbeClusterConfig>(&probe, 1));
}

// Admits one padding permit at a time. Permit ids must rise strictly, so an id cannot be used
// again even after its permit has ended.
void Session::AdmitPermit(Reader& reader, int64_t time_us, bool immediate) {
  const int64_t permit = reader.I64();
  const int64_t deadline = reader.I64();
  const PaddingTemplate t = ReadTemplate(reader);
  reader.RequireFields();
  if (!probe_mode_ || probe_ || permit_ || permit <= last_permit_id_ || deadline < 0 || t.expires_us < deadline ||
      t.template_id < 0 || t.original_id < 0 || t.stamped_header_bytes != 20 || t.payload_bytes < 3 ||
      t.max_padding_bytes != 0 || t.payload_bytes + transport_overhead_ + 20 > ip_mtu_) {
    Fail("invalid optional padding permit");
  }
  if (!TemplateOriginalRetained(t)) Fail("optional template original no longer retained");
  // Recorded before the deadline is looked at, so a permit that arrives too late still uses up its
  // id.
  last_permit_id_ = permit;
  // A deadline equal to the current time already counts as passed. That is an ordinary outcome,
  // reported as an "expired" event, and permit_ stays empty so that the next permit can be
  // admitted.
  if (time_us < deadline) {
    permit_ = Permit{.id = permit, .expiry_us = deadline, .padding_template = t, .purpose3 = immediate};
    if (immediate) pacer_->keepalive_requested = true;
  } else {
    padding_events_.push_back({.id = permit, .state = "expired", .at_us = time_us});
  }
}

// Dependents are treated differently: an active repair blocks the retirement, whereas a probe or
// permit built on this original is ended to make way for it.
void Session::RetireOriginal(Reader& reader) {
  const int64_t original = reader.I64();
  reader.RequireFields();
  if (original < 0) Fail("invalid original retirement identity");
  if (!retained_.contains(original)) Fail("unknown or retired original identity");
  for (const auto& [id, attempt] : active_repairs_) {
    if (attempt->original_id == original) Fail("original still owned by repair attempt");
  }
  // Both are ended before the original is erased, so neither is left with a template whose
  // original has gone.
  if (probe_ && probe_template_ && probe_template_->original_id == original) AbortActiveProbe(probe_->cluster_id());
  if (permit_ && !permit_->retired && permit_->padding_template.original_id == original) {
    RetirePadding(permit_->id, "parent-retired");
  }
  retained_.erase(original);
  retired_original_ = original;
}

// Does not take the packet out of the queue. It marks the attempt, and the retirement pass that
// follows in command() removes it, which makes "queued-retired" true by the time the reply is
// built.
void Session::CancelRepair(Reader& reader) {
  const int64_t repair = reader.I64();
  reader.RequireFields();
  if (repair < 0) Fail("invalid repair cancellation identity");
  const auto it = active_repairs_.find(repair);
  // Covers ids never seen as well as repairs already retired or whose write is over. It is an
  // answer, not an error, so cancelling the same repair twice is harmless to the session.
  if (it == active_repairs_.end()) {
    cancel_result_ = {repair, "unknown"};
  } else if (it->second->emitted) {
    cancel_result_ = {repair, "already-emitted"};
  } else {
    it->second->cancel_requested = true;
    cancel_result_ = {repair, "queued-retired"};
  }
}

// --- write-start and completion ----------------------------------------------------

void Session::WriteStart(Reader& reader) {
  const int64_t emission_id = reader.I64();
  const int64_t wire = reader.I64();
  reader.RequireFields();
  if (wire < 0 || wire >= 65536) Fail("invalid write-start identity");
  // A started write must be known and not started before. The exception is an emission remembered
  // as returned: its start is accepted, but no write is bound to it.
  const auto it = pending_.find(emission_id);
  const bool bindable = it != pending_.end() && !it->second.write_started;
  if (!bindable && !remembered_returned_.contains(emission_id)) Fail("unknown or duplicate write-start");
  // The mode is entered by the first write-start and must cover the session from its first sent
  // packet, because Completion checks sequence numbers differently in each mode.
  if (!write_start_mode_ && physical_success_seen_) Fail("write-start mode must precede first physical success");
  const auto sequence = static_cast<uint16_t>(wire);
  // The cast makes the successor of 65535 equal 0, so the wrap counts as contiguous.
  if (last_wire_sequence_ && static_cast<uint16_t>(*last_wire_sequence_ + 1) != sequence) {
    Fail("writer allocation sequence is not contiguous");
  }
  write_start_mode_ = true;
  // Updated even when nothing is bound, since the writer has used the number and its next one must
  // follow it.
  last_wire_sequence_ = sequence;
  if (!bindable) {
    write_start_accepted_ = false;
    return;
  }
  // After a full wrap of 65,536 numbers, an old write could still be waiting under the same
  // number; binding a second one would make its feedback ambiguous.
  if (wire_owner_.contains(sequence)) Fail("wire sequence still owned by pending write");
  PendingWrite& write = it->second;
  if (probe_ && probe_->HasReservation(emission_id) && !probe_->Announce(emission_id, now_us())) {
    Fail("invalid probe physical entry");
  }
  write.write_started = true;
  write.wire_sequence = sequence;
  wire_owner_[sequence] = emission_id;
  // The debt is charged when the write starts. Completion therefore charges a successful write
  // only if it had not been started.
  pacer_->CommitPacketDebt(write.packet.get());
  write_start_accepted_ = true;
}

// Ends one emission, sent or not. All checks against the pending write come first, then the
// success or failure branch, and lastly the parts common to both: repair, pending entry, probe and
// permit.
void Session::Completion(Reader& reader, int64_t time_us) {
  const int64_t emission_id = reader.I64();
  const int32_t result = reader.I32();
  const int64_t tseq = reader.I64();
  const int64_t network_bytes = reader.I64();
  const int64_t send_us = reader.I64();
  const int64_t stamped = reader.I64();
  const int64_t rtp_sequence = reader.I64();
  const int64_t rtp_timestamp = reader.I64();
  const int64_t ssrc = reader.I64();
  if (reader.failed()) Fail("incomplete physical completion");
  // A failed write has no real RTP identity and may carry placeholders, so its fields are not
  // checked.
  if (result != 0 && (rtp_sequence < 0 || rtp_sequence > 65535 || rtp_timestamp < 0 || rtp_timestamp > 0xFFFFFFFFLL ||
                      ssrc < 0 || ssrc > 0xFFFFFFFFLL)) {
    Fail("invalid actual RTP identity");
  }
  if (send_us < 0 || send_us > time_us) Fail("physical send timestamp outside observed interval");
  const auto it = pending_.find(emission_id);
  // The lines below use the entry without another test, so they depend on Fail not returning.
  if (it == pending_.end()) Fail("unknown or duplicate emission completion");
  PendingWrite& write = it->second;
  if (send_us < write.emitted_at_us) Fail("physical write predates pacer emission");
  if (result < 0 || result > 1) Fail("invalid completion result");
  RtpPacketToSend& packet = *write.packet;
  PacketMeta* meta = MetaOf(packet);
  // A copy, as it is still needed after the pending entry has been erased.
  const Emission emission = write.emission;
  const int32_t cluster = emission.info.probe_cluster_id;
  const bool probe_reserved = probe_ && probe_->HasReservation(emission_id);

  if (result == 1) {
    // The size reported by the writer must equal what was released, and the rest is network
    // overhead: 1,038 bytes on the network for 1,000 stamped gives 38, within the permitted 1 to
    // 256.
    const auto released = static_cast<int64_t>(packet.headers_size() + packet.payload_size() + packet.padding_size());
    if (stamped != released || network_bytes - stamped < 1 || network_bytes - stamped > 256) {
      Fail("invalid measured stamped RTP/network cost");
    }
    if (write_start_mode_ && (!write.write_started || tseq != write.wire_sequence)) {
      Fail("physical completion differs from write-start");
    }
    if (tseq < 0 || tseq >= 65536) Fail("invalid actual transport sequence");
    const int64_t overhead = network_bytes - stamped;
    // The first successful write fixes the overhead for the session, replacing the configured
    // figure here and in the pacer. Any later write that measures a different value fails.
    if (!learned_overhead_) {
      learned_overhead_ = overhead;
      overhead_learned_now_ = true;
      transport_overhead_ = overhead;
      pacer_->SetTransportOverhead(DataSize::Bytes(overhead));
    } else if (*learned_overhead_ != overhead) {
      Fail("negotiated overhead changed within session");
    }
    const auto sequence = static_cast<uint16_t>(tseq);
    // The actual identity is written into the packet before it goes to the adapter, which must
    // register it under the number that feedback will name.
    packet.SetSequenceNumber(static_cast<uint16_t>(rtp_sequence));
    packet.SetTimestamp(static_cast<uint32_t>(rtp_timestamp));
    packet.SetSsrc(static_cast<uint32_t>(ssrc));
    packet.set_transport_sequence_number(sequence);
    // Only kinds 0 and 4 are kept as originals for later repairs and templates. RetireOriginal
    // frees their places, so a session that does not retire them reaches the limit.
    if (emission.kind == 0 || emission.kind == 4) {
      if (retained_.size() >= kMaxRetainedOriginals) Fail("retained original history limit (4096)");
      if (retained_.contains(emission.packet_id)) Fail("duplicate completed original packetId");
      retained_[emission.packet_id] = {.ssrc = ssrc,
                                       .sequence = rtp_sequence,
                                       .capture_time_us = packet.capture_time().us(),
                                       .physical_send_us = send_us,
                                       .padding_kind = emission.kind == 4};
    }
    adapter_.AddPacket(packet, emission.info, static_cast<size_t>(overhead), clock_.CurrentTime());
    // The adapter takes whole milliseconds, so 12,345 us becomes 12 ms. The exact time is kept in
    // retained_ and sends_.
    webrtc::SentPacketInfo sent_info(sequence, send_us / 1000);
    sent_info.info.included_in_feedback = true;
    sent_info.info.included_in_allocation = true;
    sent_info.info.packet_size_bytes = static_cast<size_t>(network_bytes);
    std::optional<webrtc::SentPacket> sent = adapter_.ProcessSentPacket(sent_info);
    if (!sent) Fail("completion not accepted");
    // Without write-starts there is no contiguity check, so each transport number may be used only
    // once in the session.
    if (!write_start_mode_) {
      if (wire_used_.test(sequence)) Fail("wire TWCC reused in bounded session");
      wire_used_.set(sequence);
    }
    wire_registered_.set(sequence);
    if (cluster >= 0) {
      wire_probe_cluster_[sequence] = cluster;
    } else {
      // After a wrap the number may still be linked to an old probe; without the erase, feedback
      // for this packet would be taken for that probe's.
      wire_probe_cluster_.erase(sequence);
    }
    if (write.write_started) {
      wire_owner_.erase(write.wire_sequence);
    } else {
      pacer_->CommitPacketDebt(&packet);
    }
    physical_success_seen_ = true;
    ++controller_sent_calls_;
    Merge(controller_->OnSentPacket(*sent));
    outstanding_bytes_ = adapter_.GetOutstandingData().bytes();
    sends_.push_back({.emission = emission,
                      .transport_sequence = tseq,
                      .physical_send_us = send_us,
                      .rtp_sequence = rtp_sequence,
                      .rtp_timestamp = rtp_timestamp,
                      .ssrc = ssrc,
                      .sent = *sent});
  } else {
    // Only in probe mode, and only for a write that had not started, is the charge given back;
    // otherwise a failed write still counts as debt.
    if (probe_mode_ && !write.write_started) {
      pacer_->RefundPacketDebt(&packet);
    } else {
      pacer_->CommitPacketDebt(&packet);
    }
    if (write.write_started) wire_owner_.erase(write.wire_sequence);
    discards_.push_back({.packet_id = emission.packet_id, .ip_size = emission.ip_size, .kind = emission.kind});
  }
  // The physical write is over, written or not: its repair attempt can no
  // longer be cancelled or expire, so it stops counting against the active
  // table and no longer pins its original.
  if (meta != nullptr && meta->repair) active_repairs_.erase(meta->repair->packet_id);
  // write and packet refer to the erased entry, so the code below may use only the copies taken
  // earlier.
  pending_.erase(it);
  if (probe_reserved) {
    probe_->Complete(emission_id, result == 1, send_us);
    if (probe_->state() == ProbeTransaction::State::kAborted) AbortProbeEmissions(probe_->cluster_id());
    ReportProbeState();
  } else if (probe_ && probe_->cluster_id() == cluster) {
    ReportProbeState();
  }
  if (emission.permit_id >= 0) FinishPadding(emission.permit_id, result == 1);
}

// --- raw RTCP ----------------------------------------------------------------------

// What one compound datagram holds, before anything of it is applied.
struct Session::RtcpWalk {
  std::vector<NackRequest> nacks;
  std::vector<webrtc::rtcp::ReportBlock> owned_blocks;
  int64_t ignored_blocks = 0;
  std::vector<webrtc::rtcp::TransportFeedback> feedbacks;
  // If this is not empty, RawRtcp applies nothing of the datagram.
  std::vector<uint16_t> unregistered;
  bool probe_feedback = false;
  // Counts every RTCP block, including types that the walk skips.
  int64_t blocks = 0;
};

// Decodes a datagram, walks it completely, and only then applies it. Session counters, NACKs,
// report blocks and feedback all wait until the walk has succeeded.
void Session::RawRtcp(Reader& reader, int64_t time_us) {
  const int64_t arrival = reader.I64();
  const int64_t compact_ntp = reader.I64();
  const std::optional<std::string_view> hex = reader.Token();
  reader.RequireFields();
  if (!hex) Fail("malformed command fields");
  // A compact NTP of -1 means that no time is given, which turns off the round-trip calculation.
  // The limit of 524,288 digits corresponds to 262,144 bytes.
  if (arrival < 0 || arrival > time_us || compact_ntp < -1 || compact_ntp > 0xFFFFFFFFLL || hex->empty() ||
      hex->size() % 2 != 0 || hex->size() > 524'288) {
    Fail("invalid RTCP timestamp/hex size");
  }
  std::vector<uint8_t> bytes(hex->size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int hi = HexValue((*hex)[2 * i]);
    const int lo = HexValue((*hex)[2 * i + 1]);
    if (hi < 0 || lo < 0) Fail("invalid RTCP hex");
    bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  RtcpWalk walk = WalkRtcp(bytes, time_us);
  raw_rtcp_result_ =
      RawRtcpResult{.accepted = walk.unregistered.empty(), .arrival_us = arrival, .unregistered = walk.unregistered};
  // Not an error: the reply lists the numbers still waited for, and since nothing has been
  // applied, the same datagram can be submitted again without being counted twice.
  if (!walk.unregistered.empty()) return;
  raw_rtcp_blocks_ += walk.blocks;
  raw_twcc_blocks_ += static_cast<int64_t>(walk.feedbacks.size());
  // Feedback on the active probe that no longer had a reason to wait, yet found the probe
  // incomplete, ends it before the controller sees that feedback.
  if (walk.probe_feedback && probe_ && probe_->state() != ProbeTransaction::State::kComplete) {
    probe_->Abort();
    AbortProbeEmissions(probe_->cluster_id());
    ReportProbeState();
  }
  nack_requests_ = std::move(walk.nacks);
  ApplyReportBlocks(walk, compact_ntp, time_us);
  for (const webrtc::rtcp::TransportFeedback& feedback : walk.feedbacks) {
    std::optional<webrtc::TransportPacketsFeedback> result =
        adapter_.ProcessTransportFeedback(feedback, clock_.CurrentTime());
    if (result) {
      ++controller_feedback_calls_;
      Apply(controller_->OnTransportPacketsFeedback(*result));
      // With several feedback blocks in one datagram, each reaches the controller but only the
      // last result is kept for the reply.
      normalized_feedback_ = std::move(result);
    }
  }
  // Read after all the feedback, so the congestion test uses the final outstanding amount and any
  // window set on the way.
  outstanding_bytes_ = adapter_.GetOutstandingData().bytes();
  if (congestion_window_) pacer_->SetCongested(outstanding_bytes_ >= congestion_window_->bytes());
}

Session::RtcpWalk Session::WalkRtcp(const std::vector<uint8_t>& bytes, int64_t time_us) {
  RtcpWalk walk;
  const uint8_t* cursor = bytes.data();
  const uint8_t* const end = bytes.data() + bytes.size();
  while (cursor < end) {
    webrtc::rtcp::CommonHeader header;
    if (!header.Parse(cursor, static_cast<size_t>(end - cursor))) Fail("malformed RTCP");
    ++walk.blocks;
    if (header.type() == webrtc::rtcp::Rtpfb::kPacketType && header.fmt() == webrtc::rtcp::Nack::kFeedbackMessageType) {
      webrtc::rtcp::Nack nack;
      if (!nack.Parse(header)) Fail("malformed NACK");
      if (nack.packet_ids().size() > 4096 || walk.nacks.size() >= 256) Fail("bounded NACK request count exceeded");
      walk.nacks.push_back({.media_ssrc = nack.media_ssrc(), .lost = nack.packet_ids()});
    } else if (header.type() == 201 || header.type() == 200) {
      // Report blocks start after the sender's SSRC in a receiver report (4 bytes), and after the
      // SSRC plus 20 bytes of sender information in a sender report.
      const size_t offset = header.type() == 201 ? 4 : 24;
      const size_t count = header.count();
      // The first test keeps the unsigned subtraction in the second from wrapping. A receiver
      // report with two blocks needs at least 4 + 48 = 52 payload bytes.
      if (header.payload_size_bytes() < offset || count * 24 > header.payload_size_bytes() - offset) {
        Fail("malformed receiver report blocks");
      }
      for (size_t i = 0; i < count; ++i) {
        webrtc::rtcp::ReportBlock block;
        if (!block.Parse(header.payload() + offset + i * 24, 24)) Fail("malformed report block");
        if (owned_ssrcs_.contains(block.source_ssrc())) {
          walk.owned_blocks.push_back(block);
        } else {
          ++walk.ignored_blocks;
        }
      }
    } else if (header.type() == webrtc::rtcp::Rtpfb::kPacketType &&
               header.fmt() == webrtc::rtcp::TransportFeedback::kFeedbackMessageType) {
      webrtc::rtcp::TransportFeedback feedback;
      if (!feedback.Parse(header)) Fail("malformed TWCC");
      feedback.ForAllPackets([&](uint16_t sequence, TimeDelta delta) {
        // An infinite delta marks a packet reported as not received, which needs no matching
        // write.
        if (!delta.IsPlusInfinity()) CheckFeedbackRegistration(sequence, time_us, walk);
      });
      walk.feedbacks.push_back(std::move(feedback));
    }
    cursor = header.NextPacket();
  }
  return walk;
}

// A received number whose write is not yet confirmed, or that belongs to a
// probe still in flight, makes the whole datagram wait.
void Session::CheckFeedbackRegistration(uint16_t sequence, int64_t time_us, RtcpWalk& walk) const {
  // The number must wait if its write has started but not completed, or if it is unknown while
  // some write is pending and might turn out to own it. With nothing pending, an unknown number is
  // let through, as waiting could not resolve it.
  if (wire_owner_.contains(sequence) || (!wire_registered_.test(sequence) && !pending_.empty())) {
    walk.unregistered.push_back(sequence);
    return;
  }
  const auto probe_packet = wire_probe_cluster_.find(sequence);
  if (!probe_mode_ || !probe_ || probe_packet == wire_probe_cluster_.end() ||
      probe_packet->second != probe_->cluster_id() || probe_->state() == ProbeTransaction::State::kComplete) {
    return;
  }
  // While the probe is open, has reservations and is before its deadline, its feedback is held
  // back. In any other unfinished state it is let through and flagged for RawRtcp.
  if (probe_->state() == ProbeTransaction::State::kOpen && probe_->open_reservations() > 0 &&
      time_us < probe_->deadline_us()) {
    walk.unregistered.push_back(sequence);
  } else {
    walk.probe_feedback = true;
  }
}

void Session::ApplyReportBlocks(const RtcpWalk& walk, int64_t compact_ntp, int64_t time_us) {
  rr_owned_blocks_ += static_cast<int64_t>(walk.owned_blocks.size());
  rr_ignored_blocks_ += walk.ignored_blocks;
  std::optional<int64_t> rtt_us;
  int64_t expected_delta = 0;
  int64_t lost_delta = 0;
  if (!walk.owned_blocks.empty()) ++rr_report_calls_;
  for (const webrtc::rtcp::ReportBlock& block : walk.owned_blocks) {
    accepted_blocks_.push_back({.source_ssrc = block.source_ssrc(),
                                .extended_highest = block.extended_high_seq_num(),
                                .last_sr = block.last_sr(),
                                .delay_since_last_sr = block.delay_since_last_sr(),
                                .cumulative_lost = block.cumulative_lost()});
    const auto previous = rr_last_.find(block.source_ssrc());
    // The first report for an SSRC only sets the baseline. From then on, a highest number going
    // from 1,000 to 1,100 with losses going from 5 to 8 adds 100 expected and 3 lost, so 97
    // received.
    if (previous != rr_last_.end()) {
      expected_delta += static_cast<int64_t>(block.extended_high_seq_num()) - previous->second.first;
      lost_delta += static_cast<int64_t>(block.cumulative_lost()) - previous->second.second;
    }
    rr_last_[block.source_ssrc()] = {block.extended_high_seq_num(), block.cumulative_lost()};
    // A last_sr of zero means that the peer has not yet received a sender report, so there is
    // nothing to measure against.
    if (compact_ntp != -1 && block.last_sr() != 0) {
      // Unsigned 32-bit arithmetic in units of 1/65,536 second, so the result stays right when the
      // compact clock wraps.
      const uint32_t interval = static_cast<uint32_t>(compact_ntp) - (block.last_sr() + block.delay_since_last_sr());
      // A short positive interval converts exactly, so that only the rounding
      // to whole milliseconds decides whether a round trip is reported; the
      // helper's 1 ms floor is kept for intervals that read as negative.
      const int64_t helper = interval < 0x80000000U ? static_cast<int64_t>(interval) * 1'000'000 / 65'536
                                                    : webrtc::CompactNtpRttToTimeDelta(interval).us();
      // Rounds to the nearest millisecond: an interval of 3,277 gives 50,003 us and then 50,000,
      // while an interval of 32 gives 488 us and then 0.
      const int64_t rounded = (helper + 500) / 1000 * 1000;
      rtt_witness_ = RttWitness{.source_ssrc = block.source_ssrc(),
                                .compact_ntp = static_cast<uint32_t>(compact_ntp),
                                .last_sr = block.last_sr(),
                                .delay_since_last_sr = block.delay_since_last_sr(),
                                .interval = interval,
                                .helper_rtt_us = helper,
                                .rounded_rtt_us = rounded};
      // With several usable blocks, the last one decides the round trip passed to the controller.
      rtt_us = helper;
    }
  }
  // No report is made when nothing was expected or nothing arrived. last_loss_report_us_ then
  // stays put, so the next report covers a longer interval.
  if (expected_delta != 0 && expected_delta - lost_delta > 0) {
    webrtc::TransportLossReport report;
    report.receive_time = clock_.CurrentTime();
    report.start_time = Timestamp::Micros(last_loss_report_us_);
    report.end_time = clock_.CurrentTime();
    report.packets_lost_delta = lost_delta;
    report.packets_received_delta = expected_delta - lost_delta;
    loss_update_ = LossUpdate{.lost = lost_delta,
                              .received = report.packets_received_delta,
                              .start_us = last_loss_report_us_,
                              .end_us = time_us};
    Apply(controller_->OnTransportLossReport(report));
    ++rr_loss_calls_;
    loss_provided_ = true;
    last_loss_report_us_ = time_us;
  }
  if (rtt_us) {
    const int64_t rounded = (*rtt_us + 500) / 1000 * 1000;
    // A round trip that rounds to zero is not passed on, though rtt_witness_ still records how it
    // was reached.
    if (rounded != 0) {
      rtt_update_us_ = rounded;
      Apply(controller_->OnRoundTripTimeUpdate(
          {.receive_time = clock_.CurrentTime(), .round_trip_time = TimeDelta::Micros(rounded), .smoothed = false}));
      ++rr_rtt_calls_;
      rtt_provided_ = true;
    }
  }
}

}  // namespace tavric_googcc
