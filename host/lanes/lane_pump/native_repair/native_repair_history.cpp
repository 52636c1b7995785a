/*
 * Keeps the last written originals for repair, bounded by evicting the oldest, and decides when a
 * repair request is too old and a key should be asked for instead. Each packet has a running
 * position; a ring slot per position holds its write time and a link to the previous packet of the
 * same bucket, so lookups walk a short chain. Leases are filed by sequence number beside the
 * packets and must be retired or taken before the history is cleared. Stale rejections gather in
 * one record, which the next recovery decision consumes.
 */
#include "host/lanes/lane_pump/native_repair/native_repair_history.h"

#include <limits>
#include <utility>

#include "platform/log/log.h"
#include "platform/runtime/panic.h"

namespace tavric_host::lane_pump::native_repair_history {

namespace {

using Ok = std::expected<void, std::string>;

// Goes through whole microseconds to keep the fraction: 1500 microseconds give 1.5.
double ms_of(Duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000.0;
}

// The coroutine owns the lease as a parameter, so the lease lives until its retirement has
// finished.
platform::runtime::Task<Ok> retire_one(std::unique_ptr<OwnedLease> lease, bool clearing) {
  co_return co_await lease->retire(clearing);
}

}  // namespace

// Starts all retirements of the batch before awaiting the first, so they overlap. Every job is
// joined even after a failure, and the first failure in batch order is the one returned. The batch
// must hold no null lease.
platform::runtime::Task<Ok> retire_together(std::vector<std::unique_ptr<OwnedLease>> batch, bool clearing) {
  std::vector<platform::runtime::JoinHandle<Ok>> retiring;
  retiring.reserve(batch.size());
  for (auto& lease : batch) retiring.push_back(platform::runtime::spawn(retire_one(std::move(lease), clearing)));
  std::optional<std::string> failed;
  for (auto& job : retiring) {
    auto joined = co_await std::move(job);
    if (failed) continue;
    if (!joined) {
      failed = "native original retirement ended: " + joined.error().text();
    } else if (!*joined) {
      failed = std::move(joined->error());
    }
  }
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return Ok{};
}

// Reads plain decimal milliseconds with an optional leading plus: "+250" gives 250 ms, while an
// empty text, "-5", "2.5" and "0" give none.
std::optional<Duration> parse_stale_nack_age(const platform::env::Value& v) {
  const auto text = v.text();
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t ms = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which could otherwise wrap. At 1844674407370955161 a
    // further digit 5 still fits in 64 bits, a 6 does not.
    if (ms > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    ms = ms * 10 + d;
  }
  // Past what the clock can add to an instant the override means nothing.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 40U;
  if (ms == 0 || ms > kLimit) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

constinit const platform::env::Switch<std::optional<Duration>> kStaleNackAge("TAVRIC_NATIVE_STALE_NACK_AGE_MS",
                                                                             parse_stale_nack_age);

// A fixed age overrides whatever the round-trip measurement would allow.
Duration repair_bound(const std::optional<Duration>& fixed, const native_fec::RepairRttSnapshot& rtt) {
  return fixed ? *fixed : rtt.bound();
}

NativeRepairHistory::NativeRepairHistory(bool enabled, std::shared_ptr<const std::atomic<bool>> recovery_flag,
                                         std::optional<Duration> stale_nack_age)
    : enabled_(enabled), recovery_flag_(std::move(recovery_flag)), stale_nack_age_(stale_nack_age), newest_(kBuckets) {
  ring_.reserve(kHistoryLimit);
}

// Whatever an original with the number does to the released state, it
// takes it from the newest retained one (the only one that can hold it).
void NativeRepairHistory::unrelease(std::uint16_t seq) {
  if (released_ == 0) return;
  const auto index = newest_index(seq);
  if (!index) return;
  Retained& r = retained(static_cast<std::uint32_t>(front_position_ + *index));
  if (r.released) {
    r.released = false;
    --released_;
  }
}

// Drops the oldest packet and all that is filed under its number. The packet goes last, since the
// steps before it still look it up by number. The front position moves with the removal, so every
// remaining packet keeps its position, ring slot and links.
void NativeRepairHistory::evict_front() {
  const std::uint16_t s = packets_.front().header.sequence_number;
  // A plain insert may push out an original held under a lease: the lease
  // waits to be retired, rather than staying filed under a number the
  // stream reuses after the wrap, where the next original's lease would
  // drop it unretired.
  if (!leases_.empty()) {
    if (auto held = leases_.extract(s)) evicted_leases_.push_back(std::move(held.mapped()));
  }
  unrelease(s);
  if (padding_history.size() != 0) padding_history.retire(s);
  obligations.evicted(s);
  packets_.pop_front();
  ++front_position_;
}

void NativeRepairHistory::make_room(std::size_t count) {
  while (!packets_.empty() && packets_.size() + count > kHistoryLimit) evict_front();
}

// The eviction comes first, so that at most kHistoryLimit consecutive positions are retained and
// no two of them share a ring slot. The released state is taken from the earlier holder of the
// number before the bucket head moves on to the new packet.
void NativeRepairHistory::insert_written(rtp::Packet packet, Instant written_at) {
  if (packets_.size() >= kHistoryLimit) evict_front();
  const std::uint16_t seq = packet.header.sequence_number;
  unrelease(seq);
  const auto position = static_cast<std::uint32_t>(front_position_ + packets_.size());
  const std::size_t slot = position % kHistoryLimit;
  // The new position becomes the head of its bucket and the former head becomes its older link,
  // which is all that builds the chain.
  const Retained r{.written_at = written_at, .older = std::exchange(newest_[seq % kBuckets], position)};
  // Positions come one after another, so the ring grows by one slot at a time.
  if (slot < ring_.size()) {
    ring_[slot] = r;
  } else {
    if (slot > ring_.size()) ring_.resize(slot);
    ring_.push_back(r);
  }
  packets_.push_back(std::move(packet));
}

// The mark is set after the insert, on the last position, because the insert itself clears the
// mark of an earlier original with this number. Flag and counter have to change together.
void NativeRepairHistory::insert_released(rtp::Packet packet, Instant written_at) {
  insert_written(std::move(packet), written_at);
  retained(static_cast<std::uint32_t>(front_position_ + packets_.size() - 1)).released = true;
  ++released_;
}

// Stores a packet with the lease that covers it. The lease must agree in SSRC, number and
// timestamp, and the number must not be retained already, as leases are filed one to a number.
// Each refusal abandons a lease it was given and leaves the new packet unstored.
platform::runtime::Task<Ok> NativeRepairHistory::push_written_owned(rtp::Packet packet, Instant written_at,
                                                                    std::unique_ptr<OwnedLease> lease) {
  const auto& h = packet.header;
  if (!lease || lease->ssrc() != h.ssrc || lease->sequence() != h.sequence_number ||
      lease->timestamp() != h.timestamp) {
    if (lease) lease->abandon("original lease/packet mismatch");
    co_return std::unexpected(std::string("original lease/packet mismatch"));
  }
  if (find(h.sequence_number) != nullptr) {
    lease->abandon("original sequence still retained");
    co_return std::unexpected(std::string("original sequence still retained"));
  }
  if (packets_.size() >= kHistoryLimit) {
    const std::uint16_t s = packets_.front().header.sequence_number;
    // The front packet's lease is retired and awaited here, so the insert below finds none to set
    // aside for later. If that retirement fails, the new lease is abandoned with the same error.
    if (auto held = leases_.extract(s)) {
      if (auto retired = co_await held.mapped()->retire(false); !retired) {
        lease->abandon(retired.error());
        co_return std::unexpected(std::move(retired.error()));
      }
    }
  }
  // Copied out now, because h refers into the packet that is about to be moved.
  const std::uint16_t seq = h.sequence_number;
  insert_written(std::move(packet), written_at);
  leases_.insert_or_assign(seq, std::move(lease));
  co_return Ok{};
}

// Leases must be gone before this is called, through clear_for_sender or take_leases; one still
// held is a panic.
void NativeRepairHistory::clear() {
  if (!leases_.empty() || !evicted_leases_.empty()) {
    platform::runtime::panic("owned history requires acknowledged retirement");
  }
  // Moving the front past the dropped packets makes old bucket heads and links unreachable without
  // resetting them. With front 10 and five packets it becomes 15, and an old head 12 is then at
  // distance 4294967293, beyond any limit.
  front_position_ += static_cast<std::uint32_t>(packets_.size());
  packets_.clear();
  released_ = 0;
  padding_history.clear();
  obligations.clear();
  quiet.clear();
  stale_record_.reset();
  stale_key_requested_ = false;
}

// Retires every lease in batches and then clears. A failed batch ends it early: the packets and
// the leases not yet batched stay, and clear is not reached.
platform::runtime::Task<Ok> NativeRepairHistory::clear_for_sender() {
  padding_history.clear();
  // The evicted ones first, as evicted; then the held ones, as cleared. One
  // after another each would wait for the controller's turn in full: up to
  // 1,024 turns at a session's end.
  while (!evicted_leases_.empty()) {
    std::vector<std::unique_ptr<OwnedLease>> batch;
    while (!evicted_leases_.empty() && batch.size() < kRetiredTogether) {
      batch.push_back(std::move(evicted_leases_.back()));
      evicted_leases_.pop_back();
    }
    if (auto retired = co_await retire_together(std::move(batch), false); !retired) co_return retired;
  }
  while (!leases_.empty()) {
    std::vector<std::unique_ptr<OwnedLease>> batch;
    while (!leases_.empty() && batch.size() < kRetiredTogether) {
      batch.push_back(std::move(leases_.extract(leases_.begin()).mapped()));
    }
    if (auto retired = co_await retire_together(std::move(batch), true); !retired) co_return retired;
  }
  clear();
  co_return Ok{};
}

// Hands all leases over unretired, held and evicted alike, which makes their retirement the
// caller's duty. The packets stay, and clear no longer panics on these leases.
std::vector<std::unique_ptr<OwnedLease>> NativeRepairHistory::take_leases() {
  padding_history.clear();
  std::vector<std::unique_ptr<OwnedLease>> out;
  out.reserve(leases_.size());
  for (auto& [seq, lease] : leases_) out.push_back(std::move(lease));
  leases_.clear();
  for (auto& lease : evicted_leases_) out.push_back(std::move(lease));
  evicted_leases_.clear();
  return out;
}

// A position is compared by its distance from the front, which the 32-bit
// wrap of the count leaves intact.
std::optional<std::size_t> NativeRepairHistory::chained(std::uint32_t position, std::uint16_t seq,
                                                        std::size_t limit) const {
  const std::size_t bucket = seq % kBuckets;
  for (;;) {
    // Unsigned subtraction carries over the wrap: position 2 with the front at 4294967295 is index
    // 3.
    const std::size_t index = static_cast<std::uint32_t>(position - front_position_);
    // Positions already evicted fall outside the limit. As the limit shrinks to each index
    // visited, the walk goes strictly towards older packets and must end.
    if (index >= limit) return std::nullopt;
    const std::uint16_t held = packets_[index].header.sequence_number;
    if (held == seq) return index;
    // A bucket head that was never set, or that went stale, can name a packet of another bucket;
    // its links belong to a different chain.
    if (held % kBuckets != bucket) return std::nullopt;
    limit = index;
    position = retained(position).older;
  }
}

std::optional<std::size_t> NativeRepairHistory::older_index(std::size_t index, std::uint16_t seq) const {
  return chained(retained(static_cast<std::uint32_t>(front_position_ + index)).older, seq, index);
}

// Follows the chain to its end and so returns the oldest retained packet with the number, whereas
// written_at answers for the newest.
const rtp::Packet* NativeRepairHistory::find(std::uint16_t seq) const {
  auto index = newest_index(seq);
  if (!index) return nullptr;
  while (const auto older = older_index(*index, seq)) index = older;
  return &packets_[*index];
}

// Prefers the newest packet with both number and SSRC. The pointer is good only while that packet
// is retained.
const rtp::Packet* NativeRepairHistory::find_on(std::uint16_t seq, std::uint32_t ssrc) const {
  for (auto index = newest_index(seq); index; index = older_index(*index, seq)) {
    if (packets_[*index].header.ssrc == ssrc) return &packets_[*index];
  }
  return nullptr;
}

OwnedLease* NativeRepairHistory::lease(std::uint16_t seq) const {
  auto it = leases_.find(seq);
  return it == leases_.end() ? nullptr : it->second.get();
}

std::optional<Instant> NativeRepairHistory::written_at(std::uint16_t seq) const {
  // The newest retained original's: an older one with the number evicted
  // before it takes nothing of it.
  const auto index = newest_index(seq);
  if (!index) return std::nullopt;
  return retained(static_cast<std::uint32_t>(front_position_ + *index)).written_at;
}

// Must run before merge_stale, which reads the view and bound stored here.
void NativeRepairHistory::refresh_bound(const native_fec::RepairRttSnapshot& rtt) {
  rtt_view_ = rtt;
  stale_bound_ = repair_bound(stale_nack_age_, rtt);
}

// Keeps the oldest age seen under one bound, with the latest route and RTT. Under an unchanged
// bound, ages of 700 and then 600 ms leave 700; had the bound changed between them, the record
// would start again at 600.
void NativeRepairHistory::merge_stale(Duration age) {
  StaleRecord r{.oldest_age = age,
                .bound = stale_bound_,
                .route_generation = rtt_view_.route_generation,
                .min_rtt = rtt_view_.rtt,
                .rtt_sample_age = rtt_view_.age};
  if (stale_record_ && stale_record_->bound == stale_bound_ && stale_record_->oldest_age > age) {
    r.oldest_age = stale_record_->oldest_age;
  }
  stale_record_ = r;
}

// A receiver can notice a gap once the next number arrives, so the age counts from that write: 10
// written at t and 11 at t + 40 ms give t + 40 ms. With no later successor it is the packet's own
// write. The cast takes 65535 on to 0.
std::optional<Instant> NativeRepairHistory::loss_visible_at(std::uint16_t seq) const {
  const auto at = written_at(seq);
  if (!at) return std::nullopt;
  const auto next = written_at(static_cast<std::uint16_t>(seq + 1));
  return next && *next > *at ? next : at;
}

// True means the request is too old to repair and has been noted for recover_at. An age exactly at
// the bound is still accepted, and a number the history does not know is not stale.
bool NativeRepairHistory::reject_stale(std::uint16_t seq, Instant now, const native_fec::RepairRttSnapshot& rtt,
                                       bool eligible) {
  if (!eligible) return false;
  refresh_bound(rtt);
  auto at = loss_visible_at(seq);
  if (!at) return false;
  const Duration age = now > *at ? now - *at : Duration::zero();
  if (age <= stale_bound_) return false;
  merge_stale(age);
  if (recorder_.on() && holds_owned()) recorder_.reject(diagnostic_packet(seq, now, stale_bound_));
  return true;
}

// Taking the record out means many rejections lead to one decision, and a call without a new
// rejection returns none.
std::optional<StaleKey> NativeRepairHistory::recover_at(std::set<std::uint16_t>& pending, const KeyGate* gate,
                                                        Instant now, const std::function<void()>& force_key) {
  auto record = std::exchange(stale_record_, std::nullopt);
  if (!record) return std::nullopt;
  // What the history knew before this decision prunes anything.
  if (recorder_.wants_snapshot() && holds_owned()) {
    (void)recorder_.emit(diagnostic_snapshot(pending, now, record->bound));
  }
  StaleKey out;
  for (auto it = pending.begin(); it != pending.end();) {
    auto at = loss_visible_at(*it);
    // Judged by the bound recorded at the rejection. Numbers the history no longer knows have no
    // time to judge by and stay pending.
    if (at && now - *at > record->bound) {
      it = pending.erase(it);
      ++out.dropped_pending;
    } else {
      ++it;
    }
  }
  // A key already requested, being sent or in delivery will serve this loss too, so neither the
  // gate nor force_key is called.
  const bool absorbed =
      stale_key_requested_ || current_au_is_key || (recovery_flag_ && recovery_flag_->load(std::memory_order_acquire));
  if (absorbed) {
    out.coalesced = true;
  } else if (gate) {
    if (gate->keyframe_pending && gate->keyframe_pending()) {
      out.coalesced = true;
    } else {
      // A missing callback counts as a refusal. A refused request leaves the flag below unset, so
      // a later decision may ask again.
      out.admitted = gate->request_stale_key && gate->request_stale_key();
    }
  } else {
    if (force_key) force_key();
    out.admitted = true;
  }
  // Once a key is admitted, later decisions are coalesced while this stays set; clear() lowers it.
  stale_key_requested_ = stale_key_requested_ || out.admitted;
  const auto whole_ms = std::chrono::duration_cast<std::chrono::milliseconds>(record->oldest_age).count();
  // An unknown RTT or sample age is logged as -1.
  TAVRIC_INFO(kTarget, "native stale nack key", {"reason", "StaleNack"},
              {"oldest_age_ms", static_cast<std::uint64_t>(whole_ms)},
              {"oldest_repair_age_ms", ms_of(record->oldest_age)},
              {"min_rtt_ms", record->min_rtt ? ms_of(*record->min_rtt) : -1.0},
              {"rtt_sample_age_ms", record->rtt_sample_age ? ms_of(*record->rtt_sample_age) : -1.0},
              {"bound_ms", ms_of(record->bound)}, {"route_generation", record->route_generation},
              {"dropped_pending", std::uint64_t{out.dropped_pending}}, {"coalesced", out.coalesced},
              {"admitted", out.admitted});
  return out;
}

}  // namespace tavric_host::lane_pump::native_repair_history
