/*
 * Keeps a record of each packet sent, keyed by its 16-bit transport sequence number, and uses the
 * records and a probe tally to judge whether sending has caught up. sent() charges the packet to a
 * probe, evicts old records and stores the new one; failed_write() takes the charges back. Repair
 * packets need two more steps: register_repair_packet() announces an identity, and
 * bind_repair_packet() moves it onto the record, so it has to come after sent(). Feedback on
 * repairs queues up until drained. Nothing here locks, so callers must serialise access.
 */
#include "host/policy/native_rtp_feedback/send_book.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/log/log.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::native_rtp_feedback {
namespace {

constexpr std::string_view kBookTarget = "tavric_host::native_rtp_feedback";

// Lets a book be built and dropped with or without a current runtime; inside one, the instants
// follow the runtime's clock.
Instant runtime_or_steady_now() {
  return platform::runtime::Handle::try_current() ? platform::runtime::now() : std::chrono::steady_clock::now();
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A missing timestamp equals just another missing one here, whereas bind_repair_packet() treats it
// as a wildcard.
bool same_timestamp(const RepairPacketRegistration& r, std::optional<std::uint32_t> timestamp) {
  return r.has_timestamp == timestamp.has_value() && (!r.has_timestamp || r.timestamp == *timestamp);
}

}  // namespace

// These strings go into the replay records as "class", so renaming one changes what offline
// readers see.
std::string_view name_of(PhysicalClass c) noexcept {
  switch (c) {
    case PhysicalClass::Original: return "Original";
    case PhysicalClass::Rtx: return "Rtx";
    case PhysicalClass::Fec: return "Fec";
    case PhysicalClass::Filler: return "Filler";
    case PhysicalClass::Audio: return "Audio";
  }
  return "Unknown";
}

// Time to send `bytes` at the given rate plus 2 ms, but at least 20 ms. 1,200 bytes at 300,000 bps
// take 32 ms, giving 34 ms; at 1,000,000 bps they take 9.6 ms, and 11.6 ms is raised to 20 ms. A
// rate of 0 gives the floor instead of dividing by zero.
Duration ProbeTally::tail_interval(std::uint64_t bytes, std::uint32_t rate_bps) {
  constexpr Duration kFloor = std::chrono::milliseconds(20);
  if (rate_bps == 0) return kFloor;
  const native_fec::Bits ns =
      static_cast<native_fec::Bits>(bytes) * 8U * 1'000'000'000U / rate_bps + 2'000'000U;  // + 2 ms
  // A tiny rate can give more nanoseconds than Duration holds, so the result saturates instead of
  // overflowing in the cast.
  if (ns > static_cast<native_fec::Bits>(std::numeric_limits<Duration::rep>::max())) return Duration::max();
  return std::max(Duration(static_cast<Duration::rep>(ns)), kFloor);
}

SendBook::SendBook() : SendBook(runtime_or_steady_now()) {}

SendBook::SendBook(Instant now) {
  if (NativeReplayLog::enabled()) replay_.emplace(now);
}

SendBook::~SendBook() {
  if (replay_) replay_->finish("session-drop", runtime_or_steady_now());
}

std::uint64_t SendBook::class_bytes(PhysicalClass c) const noexcept {
  const auto i = static_cast<std::size_t>(c);
  // Classes with an index of 4 or more have no counter: they read 0 here, and add_class_bytes()
  // ignores them.
  return i < 4 ? class_bytes_[i] : 0;
}

void SendBook::add_class_bytes(PhysicalClass c, std::uint64_t bytes) noexcept {
  const auto i = static_cast<std::size_t>(c);
  if (i < 4) class_bytes_[i] += bytes;
}

void SendBook::set_probe_window(Instant start, Instant end, std::uint32_t probe_id, std::uint32_t rate_bps) {
  probe_window_ = ProbeWindow{.start = start, .end = end, .id = probe_id, .rate_bps = rate_bps};
}

void SendBook::clear_probe_window() { probe_window_.reset(); }

// The id check keeps the late end of an old probe from closing the window of a newer one.
void SendBook::clear_probe_window_if(std::uint32_t probe_id) {
  if (probe_window_ && probe_window_->id == probe_id) probe_window_.reset();
}

const Sent* SendBook::record(std::uint16_t twcc_seq) const {
  const auto it = records_.find(twcc_seq);
  return it == records_.end() ? nullptr : &it->second;
}

// The pointer leads into records_, so it must not be kept across calls that can erase the record,
// such as sent() or failed_write().
Sent* SendBook::record(std::uint16_t twcc_seq) {
  const auto it = records_.find(twcc_seq);
  return it == records_.end() ? nullptr : &it->second;
}

// Decides which probe a packet counts towards (rec.probe) and which tally pays for a filler
// (rec.cost_booked_to). The two can differ, and both are stored so that failed_write() can undo
// exactly what was added. Probe id 0 means none.
void SendBook::charge_probe(Instant now, bool filler, std::uint64_t bytes, Sent& rec) {
  const std::uint32_t current_id = probe_window_ ? probe_window_->id : 0;
  const std::uint32_t current_rate = probe_window_ ? probe_window_->rate_bps : 0;
  rec.cost_probe = filler ? write.filler_cost_probe : 0;
  if (filler) {
    filler_written_.packets += 1;
    filler_written_.bytes += bytes;
  }
  std::uint32_t p = 0;
  const bool in_window = probe_window_ && probe_window_->start <= now && now < probe_window_->end;
  // The window includes its start and excludes its end. Ordinary packets join whichever probe's
  // window is open; filler joins if it was bought for that same probe.
  if (!(filler && rec.cost_probe != current_id) && in_window) p = current_id;
  if (p != 0) {
    if (p == tally_.probe_id) {
      tally_.sent_packets += 1;
      tally_.sent_bytes += bytes;
      tally_.max_packet_bytes = std::max(tally_.max_packet_bytes, bytes);
    } else {
      // The first packet of a different probe replaces the whole tally, so the counts of the
      // previous probe end here.
      tally_ = ProbeTally{
          .sent_packets = 1, .sent_bytes = bytes, .max_packet_bytes = bytes, .probe_id = p, .rate_bps = current_rate};
    }
    tally_.last_sent_at = now;
    rec.probe = p;
    rec.probe_rate_bps = current_rate;
    if (filler) {
      tally_.booked_bytes += bytes;
      rec.cost_booked_to = p;
    }
  } else if (rec.cost_probe != 0) {
    // Filler sent outside its own probe's window is still paid for, by whichever tally exists.
    // With window and tally on probe 5, a filler bought for probe 4 keeps rec.probe at 0 but adds
    // its bytes to tally 5 and sets cost_booked_to to 5.
    if (tally_.probe_id != 0) {
      tally_.booked_bytes += bytes;
      rec.cost_booked_to = tally_.probe_id;
    } else {
      // A tally opened this way holds a cost but no sent packets and no last_sent_at, a state
      // caught_up() has to allow for.
      tally_ = ProbeTally{.booked_bytes = bytes, .probe_id = rec.cost_probe, .rate_bps = current_rate};
      rec.cost_booked_to = rec.cost_probe;
    }
  }
}

void SendBook::evict(Instant now) {
  // Using >= leaves room for the entry sent() is about to append. Age is strict: a record exactly
  // kRecordLife old stays.
  while (!send_order_.empty() &&
         (send_order_.size() >= kSendOrderLimit || now - send_order_.front().second > kRecordLife)) {
    const auto [seq, at] = send_order_.front();
    send_order_.pop_front();
    // The number may have been reused since: only the record written at
    // this instant goes.
    const auto it = records_.find(seq);
    // The lookup can also miss, since failed_write() erases the record but leaves its entry in
    // send_order_.
    if (it != records_.end() && it->second.sent_at == at) records_.erase(it);
  }
}

std::uint64_t SendBook::sent(Instant now, std::uint16_t twcc_seq, PhysicalClass klass, bool filler,
                             std::uint64_t rtp_bytes) {
  // Negative feedback stored under this number concerns an earlier packet and must not be pinned
  // on the new one.
  std::erase_if(negatives_, [&](const NegativeRepairFeedback& n) { return n.transport_seq == twcc_seq; });
  Sent rec{.sent_at = now, .network_bytes = rtp_bytes + srtp_bytes + transport_bytes, .filler = filler, .klass = klass};
  // Must come before the insert below, which stores a copy of rec; probe fields set later would be
  // lost.
  charge_probe(now, filler, rec.network_bytes, rec);
  evict(now);
  platform::runtime::assert_that(ordinal_ != std::numeric_limits<std::uint64_t>::max(),
                                 "native RTP send ordinal exhausted");
  // Sequence numbers repeat after 65,536 packets; the ordinal does not, so it tells apart two
  // sends that share a number.
  rec.ordinal = ordinal_++;
  records_.insert_or_assign(twcc_seq, rec);
  send_order_.emplace_back(twcc_seq, now);
  if (replay_) {
    replay_->record(now, "send",
                    nlohmann::json{{"class", name_of(klass)},
                                   {"cost_booked_to", rec.cost_booked_to},
                                   {"cost_probe", rec.cost_probe},
                                   {"filler", filler},
                                   {"network_bytes", rec.network_bytes},
                                   {"ordinal", rec.ordinal},
                                   {"probe", rec.probe},
                                   {"probe_rate_bps", probe_window_ ? probe_window_->rate_bps : 0},
                                   {"seq", twcc_seq},
                                   {"srtp_bytes", srtp_bytes},
                                   {"transport_bytes", transport_bytes}});
  }
  return rec.ordinal;
}

void SendBook::set_transport_bytes(std::uint64_t bytes) {
  if (bytes == transport_bytes) return;
  const std::uint64_t was = transport_bytes;
  transport_bytes = bytes;
  // Logged once a priced overhead exists. The new value applies to packets recorded from now on,
  // while the price stays as it was.
  if (priced_transport) {
    TAVRIC_INFO("tavric_host::native_rtp_feedback", "native route overhead changed", {"transport_bytes", bytes},
                {"was", was}, {"priced_transport", *priced_transport});
  }
}

// Reverses the counts sent() made for a packet whose write failed. An unknown number changes no
// counts, but the capture is dropped either way.
void SendBook::failed_write(std::uint16_t twcc_seq) {
  const auto it = records_.find(twcc_seq);
  if (it != records_.end()) {
    const Sent& rec = it->second;
    if (rec.filler) {
      filler_written_.packets = saturating_sub(filler_written_.packets, 1);
      filler_written_.bytes = saturating_sub(filler_written_.bytes, rec.network_bytes);
    }
    // If a newer probe has replaced the tally, this packet's bytes are no longer in it and must
    // not be subtracted. The test for 0 keeps a packet outside any probe from matching an empty
    // tally.
    if (tally_.probe_id != 0 && rec.probe == tally_.probe_id) {
      tally_.sent_packets = saturating_sub(tally_.sent_packets, 1);
      tally_.sent_bytes = saturating_sub(tally_.sent_bytes, rec.network_bytes);
    }
    if (tally_.probe_id != 0 && rec.cost_booked_to == tally_.probe_id) {
      tally_.booked_bytes = saturating_sub(tally_.booked_bytes, rec.network_bytes);
    }
    records_.erase(it);
  }
  capture_.reset();
}

void SendBook::drop_old_registrations(Instant now) {
  std::erase_if(registrations_, [&](const RepairPacketRegistration& r) { return now - r.registered_at > kRecordLife; });
}

bool SendBook::register_repair_packet(Instant now, PhysicalClass klass, std::uint16_t seq, std::uint32_t ssrc,
                                      std::optional<std::uint32_t> timestamp, const RepairIdentity& identity) {
  // Originals may be announced without a timestamp, RTX may not. A refusal here is not counted in
  // registrations_refused, unlike the two below.
  if (klass != identity.klass || (klass != PhysicalClass::Original && klass != PhysicalClass::Rtx) ||
      (klass == PhysicalClass::Rtx && !timestamp)) {
    return false;
  }
  drop_old_registrations(now);
  const auto same = std::find_if(registrations_.begin(), registrations_.end(), [&](const RepairPacketRegistration& r) {
    return r.klass == klass && r.seq == seq && r.ssrc == ssrc && same_timestamp(r, timestamp);
  });
  if (same != registrations_.end()) {
    // One packet announced twice: neither announcement can be told apart
    // from the other, so both go.
    registrations_.erase(same);
    counters_.registrations_refused += 1;
    return false;
  }
  // When full, the newcomer is refused and the earlier announcements stay; expired ones were
  // removed above.
  if (registrations_.size() >= kRegistrationLimit) {
    counters_.registrations_refused += 1;
    return false;
  }
  registrations_.push_back(RepairPacketRegistration{.has_timestamp = timestamp.has_value(),
                                                    .timestamp = timestamp.value_or(0),
                                                    .registered_at = now,
                                                    .identity = identity,
                                                    .ssrc = ssrc,
                                                    .seq = seq,
                                                    .klass = klass});
  return true;
}

void SendBook::cancel_repair_packet(PhysicalClass klass, std::uint16_t seq, std::uint32_t ssrc,
                                    std::optional<std::uint32_t> timestamp, const RepairIdentity& identity) {
  const auto it = std::find_if(registrations_.begin(), registrations_.end(), [&](const RepairPacketRegistration& r) {
    // Comparing the identity as well keeps a cancel from removing an announcement made for a
    // different repair of the same packet.
    return r.klass == klass && r.seq == seq && r.ssrc == ssrc && same_timestamp(r, timestamp) && r.identity == identity;
  });
  if (it != registrations_.end()) registrations_.erase(it);
}

void SendBook::bind_repair_packet(Instant now, std::uint16_t twcc_seq, PhysicalClass klass, std::uint32_t ssrc,
                                  std::uint16_t seq, std::uint32_t timestamp) {
  drop_old_registrations(now);
  // Takes the oldest match, as registrations are appended in order.
  const auto it = std::find_if(registrations_.begin(), registrations_.end(), [&](const RepairPacketRegistration& r) {
    return r.klass == klass && r.seq == seq && r.ssrc == ssrc && (!r.has_timestamp || r.timestamp == timestamp);
  });
  if (it == registrations_.end()) return;
  // Copied first, because the erase invalidates the iterator.
  const RepairIdentity identity = it->identity;
  registrations_.erase(it);
  Sent* rec = record(twcc_seq);
  // The registration is already used up at this point, so binding before sent() has stored the
  // record loses the identity.
  if (rec == nullptr) return;
  rec->repair = Sent::Repair{.identity = identity, .physical_seq = seq};
  TAVRIC_TRACE(kBookTarget, "native repair physical send bound to TWCC", {"token", identity.obligation},
               {"attempt", identity.attempt}, {"osn", identity.osn}, {"physical_seq", seq}, {"transport_seq", twcc_seq},
               {"send_ordinal", rec->ordinal}, {"class", name_of(klass)});
}

void SendBook::push_repair_event(const RepairFeedbackEvent& event) {
  // When the queue is full the new event is dropped and counted, and no wakeup is sent for it.
  if (events_.size() >= kEventLimit) {
    counters_.repair_events_dropped += 1;
    return;
  }
  events_.push_back(event);
  TAVRIC_TRACE(kBookTarget, "native repair physical feedback observed", {"obligation", event.obligation},
               {"attempt", event.attempt}, {"source", event.source}, {"osn", event.osn},
               {"class", name_of(event.klass)}, {"transport_seq", event.transport_seq},
               {"physical_seq", event.physical_seq}, {"received", event.received});
  if (event.klass == PhysicalClass::Rtx) repair_wakeup->notify_one();
}

std::vector<RepairFeedbackEvent> SendBook::drain_repair_events(Instant /*now*/) {
  std::vector<RepairFeedbackEvent> out(events_.begin(), events_.end());
  events_.clear();
  return out;
}

bool SendBook::has_due_repair_event(const RepairIdentity& identity, Instant /*now*/) const {
  return std::any_of(events_.begin(), events_.end(), [&](const RepairFeedbackEvent& e) {
    // The attempt is not compared, so feedback on any attempt of the same obligation, source and
    // osn counts.
    return e.obligation == identity.obligation && e.source == identity.source && e.osn == identity.osn;
  });
}

void SendBook::begin_capture(std::uint64_t key, std::uint32_t ssrc, std::uint32_t rtp_timestamp) {
  capture_key_ = key;
  capture_ssrc_ = ssrc;
  capture_timestamp_ = rtp_timestamp;
  // Replaces any capture still open, discarding what it had gathered.
  capture_.emplace();
}

// Tells whether the one filler paid for by the tallied probe, but sent outside it, may be
// overlooked. caught_up() must have checked the tally's instants first, as they are dereferenced
// here. `outstanding` is filled in whatever the answer.
bool SendBook::tail_filler_excused(Duration tail, std::size_t& outstanding) const {
  const Sent* tail_filler = nullptr;
  outstanding = 0;
  for (const auto& [seq, rec] : records_) {
    if (rec.filler && rec.cost_probe == tally_.probe_id && rec.probe == 0) {
      outstanding += 1;
      tail_filler = &rec;
    }
  }
  if (outstanding != 1 || tally_.covered_packets != tally_.sent_packets) return false;
  const Instant last_sent = *tally_.last_sent_at;
  // With the last probe packet sent at 100 ms and a tail of 20 ms, coverage must reach a packet
  // sent at 80 ms or later, and the filler must have gone out between 100 and 120 ms.
  return *tally_.last_covered_sent_at + tail >= last_sent && tail_filler->sent_at >= last_sent &&
         tail_filler->sent_at <= last_sent + tail;
}

// True when no record aged min_age or more still stands in the way. Younger records are ignored,
// and old ones are forgiven just where the finished probe's tally accounts for them.
bool SendBook::caught_up(Instant now, Duration min_age) const {
  if (records_.empty()) return true;
  const auto old_enough = [&](const Sent& rec) { return now - rec.sent_at >= min_age; };
  // Without a probe that was both sent and covered there is nothing to excuse a record, so a
  // single old one means not caught up.
  if (!tally_.last_sent_at || !tally_.last_covered_sent_at || !tally_.last_covered_at) {
    return std::none_of(records_.begin(), records_.end(), [&](const auto& kv) { return old_enough(kv.second); });
  }
  const Duration tail = ProbeTally::tail_interval(tally_.max_packet_bytes, tally_.rate_bps);
  std::size_t outstanding = 0;
  const bool excused = tail_filler_excused(tail, outstanding);
  const bool probe_current = probe_window_ && probe_window_->id == tally_.probe_id;
  // With a tail of 20 ms and the last send at 100 ms, coverage up to 75 ms falls short (95 < 100),
  // while 85 ms is enough.
  const bool tail_uncovered = *tally_.last_covered_sent_at + tail < *tally_.last_sent_at;
  for (const auto& [seq, rec] : records_) {
    if (!old_enough(rec)) continue;
    // While the tallied probe's window is still set, or its tail is uncovered, no old record is
    // forgiven.
    if (probe_current || tail_uncovered) return false;
    // The probe's own packets are forgiven if no stray filler is outstanding; a stray filler is
    // forgiven by the stricter test above.
    const bool tallied_write = rec.probe == tally_.probe_id && outstanding == 0;
    const bool excused_filler = rec.probe == 0 && rec.cost_probe == tally_.probe_id && excused;
    if (!tallied_write && !excused_filler) return false;
  }
  return true;
}

}  // namespace tavric_host::native_rtp_feedback
