// The repair handle's side of a carrier outage: holes from the carrier's
// report, the lane pump's key bookkeeping, and the viewer's outage reports.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "host/viewer_feedback/dc_repair/lane_handle.h"  // IWYU pragma: associated
#include "platform/log/log.h"

namespace tavric_host::dc_repair {
namespace {

// Target name on the log record that observe_outage writes for each replay decision.
constexpr std::string_view kTarget = "tavric_host::dc_repair";
// Exact size of a chunk that carries a unit's header and no body. observe_outage skips anything
// shorter or longer, so its fixed-offset reads stay within the chunk.
constexpr std::size_t kRepairChunkBytes = kChunkHeaderBytes + kUnitHeaderBytes;

// Reads `width` bytes from `at` as a big-endian number: 00 00 00 07 gives 7. The result holds four
// bytes, and there is no bounds check, so the caller must have checked the length first.
std::uint32_t be(std::span<const std::uint8_t> b, std::size_t at, std::size_t width) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8U) | b[at + i];
  return v;
}

// The early return keeps a passed deadline from becoming a huge unsigned number. The cast drops
// part milliseconds, so 700.9 ms left is logged as 700.
std::uint64_t whole_ms_left(platform::runtime::Instant deadline, platform::runtime::Instant now) {
  if (deadline <= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
}

}  // namespace

// Works in two passes. Under the state mutex it matches chunks to retained units and copies out
// what it needs; then, with the mutex released, it consults the ledger, opens a hole and asks for
// a replay for each unit. A closed handle or a lane that isn't L4R2 ignores the report.
void LaneHandle::observe_outage(std::span<const std::vector<std::uint8_t>> abandoned, bool skip) {
  if (skip) return;
  struct Request {
    Ticket ticket;
    platform::runtime::Instant deadline;
    std::vector<std::uint16_t> indexes;
  };
  std::vector<Request> requests;
  {
    std::lock_guard lock(state_mutex_);
    if (closed_ || version_ != Version::L4R2) return;
    // Groups chunks by unit. The set sorts and removes duplicates, which admission needs because
    // it refuses lists that aren't strictly increasing: chunks 4, 2, 4 become {2, 4}.
    std::map<std::uint32_t, std::set<std::uint16_t>> missing;
    for (const std::vector<std::uint8_t>& chunk : abandoned) {
      const std::span<const std::uint8_t> c(chunk);
      // Only an L4R2 chunk of a unit's header alone names a unit by itself.
      if (c.size() != kRepairChunkBytes || be(c, 8, 4) != kMagicL4R2) continue;
      // The chunk's sequence is at offset 0, its index at 4 and its count at 6, all big-endian.
      // The unit header's magic, checked above, is at 8.
      const std::uint32_t seq = be(c, 0, 4);
      const auto index = static_cast<std::uint16_t>(be(c, 4, 2));
      const auto count = static_cast<std::uint16_t>(be(c, 6, 2));
      const RetainedUnit* unit = units_.find_wire(wire_generation_, seq);
      if (!unit || !unit->bytes) continue;
      const std::span<const std::uint8_t> bytes(*unit->bytes);
      const auto header = read_unit_header(bytes);
      // The sequence alone doesn't prove a match. The reported unit header must equal the retained
      // one byte for byte, and index and count must fit the unit's real chunk count.
      if (!header || !std::ranges::equal(bytes.first(kUnitHeaderBytes), c.subspan(kChunkHeaderBytes)) ||
          header->magic != kMagicL4R2 || index >= count || chunk_count(Version::L4R2, bytes) != count) {
        continue;
      }
      missing[seq].insert(index);
    }
    for (const auto& entry : missing) {
      const std::uint32_t seq = entry.first;
      const std::set<std::uint16_t>& indexes = entry.second;
      const RetainedUnit* unit = units_.find_seq(seq);
      if (!unit) continue;
      // The repair window runs from staging, not from the report: a unit staged 300 ms ago has 700
      // ms left. A sum that can't be represented drops the unit.
      const auto deadline = platform::runtime::checked_add(unit->staged_at, std::chrono::seconds(1));
      if (!deadline) continue;
      requests.push_back(Request{.ticket = unit->ticket,
                                 .deadline = *deadline,
                                 .indexes = std::vector<std::uint16_t>(indexes.begin(), indexes.end())});
    }
  }
  for (Request& r : requests) {
    const auto status = ledger_status(r.ticket.fid);
    // Only the unit at exactly the acknowledged frame is skipped here. One below it goes on, and
    // the request path refuses it as Acknowledged: with 10 acknowledged, frame 10 stops here and
    // frame 9 does not.
    if (!status || !status->handed || status->acked_fid == r.ticket.fid) continue;
    {
      std::lock_guard lock(state_mutex_);
      // The mutex was free while the ledger was read, so the lane may have closed, or changed
      // revision or generation, since the ticket was copied.
      if (closed_ || status->repair_revision != repair_revision_ || r.ticket.wire_generation != wire_generation_) {
        continue;
      }
    }
    {
      const auto recovery = outage_.lock();
      // The hole must exist before the request is made: admission looks it up to tell
      // AbandonedBudget from Budget. If recovery doesn't take the hole, no replay is asked for.
      if (!recovery->add(r.ticket.wire_generation, r.ticket.seq, r.ticket.fid, r.deadline)) continue;
    }
    // Asked with no handle mutex held: the request path takes them itself.
    ReplayStart started = request_ ? request_(r.ticket, r.indexes) : request(r.ticket, r.indexes);
    const Refusal* refusal = std::get_if<Refusal>(&started);
    TAVRIC_INFO(kTarget, "carrier outage application decision", {"sid", r.ticket.sid}, {"epoch", r.ticket.epoch},
                {"lane_inc", r.ticket.lane_inc}, {"wire_generation", r.ticket.wire_generation}, {"seq", r.ticket.seq},
                {"fid", r.ticket.fid}, {"repair_admitted", refusal == nullptr},
                {"refusal", refusal ? refusal_name(*refusal) : std::string_view("none")},
                {"remaining_fresh_ms", whole_ms_left(r.deadline, now_())});
    const auto recovery = outage_.lock();
    // Hands over either the receipt receiver or the refusal, so recovery learns of a replay that
    // never started as well as of one under way.
    recovery->replay(r.ticket.seq, std::move(started));
  }
}

// Called once a key that replaces everything before it has been handed over. If the ledger gives
// no status, nothing changes.
void LaneHandle::handed_superseding_key(std::uint32_t fid) {
  const auto status = ledger_status(fid);
  if (!status) return;
  std::lock_guard lock(state_mutex_);
  // Drops a unit unless it is a key and has this fid, so newer delta units go as well as older
  // ones.
  units_.drop_if([fid](const RetainedUnit& u) { return !u.key || u.ticket.fid != fid; });
  if (handed_key_ && handed_key_->ticket.fid != fid) handed_key_.reset();
  budget_.forget_debt();
  // Without the ledger's revision, eligible_locked would refuse later requests as WrittenOff and
  // the outage checks would treat the lane as stale.
  repair_revision_ = status->repair_revision;
  outage_.clear();
}

// Tells the lane pump whether the outage now calls for a key. It also tidies up: an outage left
// from another revision, another wire generation or a closed handle is cleared on the way.
bool LaneHandle::outage_needs_key(platform::runtime::Instant now) {
  // Fid 0 stands for no particular frame; only the revision and the acknowledged fids are read
  // from this status.
  const auto status = ledger_status(0);
  if (!status) return false;
  std::uint64_t generation = 0;
  std::function<bool()> owner;
  {
    std::lock_guard lock(state_mutex_);
    if (closed_ || status->repair_revision != repair_revision_) {
      outage_.clear();
      return false;
    }
    generation = wire_generation_;
    owner = admission_;
  }
  // The admission callback is copied under the mutex and run outside it. With no callback set the
  // answer is no key.
  if (!owner || !owner()) return false;
  const auto recovery = outage_.lock();
  const auto active = recovery->active_generation();
  if (active && *active != generation) {
    recovery->clear();
    return false;
  }
  // Acknowledgements go in before the poll, so its decision takes account of frames the viewer
  // already has.
  recovery->receipt_progress(status->acked_fid, status->acked_companion_fid);
  return recovery->poll(now);
}

// Returns the delivered key if it still matches this generation and sequence and may still matter.
// It copies the key under the mutex, consults admission and the ledger without it, then locks
// again and checks everything afresh.
std::optional<HandedKey> LaneHandle::current_handed_key(std::uint64_t wire_generation, std::uint32_t seq) {
  std::optional<HandedKey> copy;
  std::function<bool()> owner;
  {
    std::lock_guard lock(state_mutex_);
    if (!delivered_key_ || delivered_key_->ticket.wire_generation != wire_generation ||
        delivered_key_->ticket.seq != seq) {
      return std::nullopt;
    }
    copy = delivered_key_;
    owner = admission_;
  }
  if (!owner || !owner()) return std::nullopt;
  const auto status = ledger_status(copy->ticket.fid);
  if (!status) return std::nullopt;
  std::lock_guard lock(state_mutex_);
  const Ticket& t = copy->ticket;
  const bool same_lane = t.feedback_inc == identity_.feedback_inc && t.lane_inc == identity_.lane_inc &&
                         t.sid == identity_.sid && t.epoch == identity_.epoch && t.source_gen == identity_.source_gen;
  // Comparing with the copy catches a key replaced in between. A key already refused, not handed,
  // or at or below the acknowledged fid is not returned: with 42 acknowledged, key 42 is out and
  // key 43 stays.
  if (closed_ || status->repair_revision != repair_revision_ || !same_lane || wire_generation != wire_generation_ ||
      delivered_key_ != copy || (refused_key_ && *refused_key_ == t) || !status->handed ||
      (status->acked_fid && *status->acked_fid >= t.fid)) {
    return std::nullopt;
  }
  return copy;
}

// The viewer reports a key as expired. The refusal is recorded once per ticket, and only if the
// handle's own clock agrees that the deadline has come.
void LaneHandle::receiver_expired_key(std::uint64_t wire_generation, std::uint32_t seq) {
  const auto key = current_handed_key(wire_generation, seq);
  if (!key) return;
  const auto owner = admission();
  if (!owner || !owner()) return;
  const platform::runtime::Instant now = now_();
  std::function<void(const Ticket&, Refusal)> callback;
  bool refused = false;
  // The checks and the latch run inside the ledger's callback, so the status they use belongs to
  // the same ledger access. This fixes the lock order: ledger first, then the state mutex.
  ledger_->with_status(key->ticket.fid, [&](const LedgerStatus& status) {
    std::lock_guard lock(state_mutex_);
    if (closed_ || status.repair_revision != repair_revision_ || key->ticket.wire_generation != wire_generation_ ||
        delivered_key_ != key) {
      return;
    }
    if (refused_key_ && *refused_key_ == key->ticket) return;
    if (!status.handed || (status.acked_fid && *status.acked_fid >= key->ticket.fid)) return;
    // A key is expired from the deadline itself onwards; an earlier report leaves no trace, so a
    // later one can still take effect.
    if (now < key->deadline) return;
    refused_key_ = key->ticket;
    callback = key_refused_;
    refused = true;
  });
  if (!refused) return;
  // Runs after the ledger callback and the state lock have ended, so the callback can call back
  // into the handle.
  if (callback) callback(key->ticket, Refusal::Expired);
  notifier_.notify_one();
}

// Returns no value when the generation is current. A missing ledger status, a closed handle and a
// revision mismatch share one text; a different wire generation has its own.
std::optional<std::string> LaneHandle::outage_generation_refusal(std::uint64_t wire_generation) {
  const auto status = ledger_status(0);
  if (!status) return std::string("stale-generation");
  std::lock_guard lock(state_mutex_);
  if (closed_ || status->repair_revision != repair_revision_) return std::string("stale-generation");
  if (wire_generation != wire_generation_) return std::string("wire-generation");
  return std::nullopt;
}

HoleCheck LaneHandle::outage_application_hole_check(std::uint64_t wire_generation, std::uint32_t seq,
                                                    const std::optional<HoleApplication>& record) {
  // Called for its side effects, with the answer dropped: it can clear an outage of an older
  // revision or generation before the report is matched against it.
  outage_needs_key(now_());
  HoleCheck answer;
  {
    const auto recovery = outage_.lock();
    const auto active = recovery->active_generation();
    if (!active) return HoleCheck{.kind = HoleCheck::Kind::refused, .why = "sequence-not-in-hole-map"};
    if (*active != wire_generation) return HoleCheck{.kind = HoleCheck::Kind::refused, .why = "stale-generation"};
    // A repeated report of a hole already known is answered as known and does not go through apply
    // again.
    if (recovery->known(seq)) {
      answer.kind = HoleCheck::Kind::known;
    } else if (recovery->apply(seq, record)) {
      answer.kind = HoleCheck::Kind::applied;
    } else {
      return HoleCheck{.kind = HoleCheck::Kind::refused, .why = "sequence-not-in-hole-map"};
    }
  }
  // Reached for known and applied holes, not for refused ones, and only after the outage lock is
  // released.
  notifier_.notify_one();
  return answer;
}

// Finds a frame's fid from its sequence by trying the outage's holes, then the retained units,
// then the delivered key. Each lock is released before the next step, and a stale generation ends
// the search at once.
std::optional<std::uint32_t> LaneHandle::recovery_fid(std::uint64_t wire_generation, std::uint32_t seq) {
  if (outage_generation_refusal(wire_generation)) return std::nullopt;
  {
    const auto recovery = outage_.lock();
    if (const auto fid = recovery->fid(wire_generation, seq)) return fid;
  }
  {
    std::lock_guard lock(state_mutex_);
    if (const RetainedUnit* unit = units_.find_wire(wire_generation, seq)) return unit->ticket.fid;
  }
  if (const auto key = current_handed_key(wire_generation, seq)) return key->ticket.fid;
  return std::nullopt;
}

}  // namespace tavric_host::dc_repair
