/*
 * Tracks the units lost in one outage and decides when replays have failed and a key is needed.
 * Each hole starts in the initial state, may move to needs_key, and from there to accepted or
 * handed as a key is requested and sent; key_result either erases it or sends it back through a
 * cooldown. poll() drives the timed changes and must be called repeatedly, since receipts and
 * deadlines are noticed only there. State belongs to one generation and is discarded when add()
 * sees another. The watermark and the settled list keep finished units from being added again.
 */
#include "host/viewer_feedback/dc_outage/recovery.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string_view>

#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::dc_outage {
namespace {

constexpr std::string_view kTarget = "tavric_host::dc_outage";
constexpr std::chrono::seconds kFirstCooldown{4};
// Bounds the shift in key_result, however long the run of failures gets.
constexpr std::uint32_t kMaxDoublings = 16;

using dc_repair::Refusal;
using platform::runtime::Instant;
using Kind = Recovery::KeyState::Kind;

// Refusals for cost or validity: the chunks will not come, a key must.
bool needs_key_refusal(Refusal r) noexcept {
  return r == Refusal::Expired || r == Refusal::InvalidIndexes || r == Refusal::Budget || r == Refusal::AbandonedBudget;
}

// Order and duplicates do not matter. An empty request counts as covered, so join_replay turns
// empty requests away first.
bool covers(const std::vector<std::uint16_t>& sent, const std::vector<std::uint16_t>& asked) {
  return std::ranges::all_of(asked, [&](std::uint16_t i) { return std::ranges::find(sent, i) != sent.end(); });
}

// Takes digits only after one optional plus: "+250" gives 250, while "", "+", "-5", "10 " and
// values beyond 64 bits give nothing, so the caller uses its default.
std::optional<std::uint64_t> parse_cap_ms(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10U, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

}  // namespace

platform::runtime::Duration repair_key_cap_max() {
  const platform::env::Value value = platform::env::read("TAVRIC_REPAIR_KEY_CAP_MS");
  std::uint64_t ms = kDefaultKeyCapMs;
  if (const auto text = value.text()) ms = parse_cap_ms(*text).value_or(kDefaultKeyCapMs);
  // Beyond what the clock can count, the cap is as good as none.
  constexpr std::uint64_t kMaxMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(platform::runtime::Duration::max()).count());
  // Clamps before the cast, because a larger count could turn negative in the signed type or
  // overflow the clock's duration.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kMaxMs)));
}

void Recovery::clear() {
  active_.reset();
  holes_.clear();
  settled_.clear();
  watermark_.reset();
  counter_ = 0;
  key_failures_ = 0;
}

// Returns true only when a new hole was made. A different generation, higher or lower, wipes the
// earlier state first. Serial order lets numbering wrap: with the watermark at 4,294,967,295,
// sequence 0 is still newer and is accepted.
bool Recovery::add(std::uint64_t generation, std::uint32_t seq, std::uint32_t fid, Instant deadline) {
  if (active_ == generation) {
    if (watermark_ && serial_at_or_before(seq, *watermark_)) return false;
  } else {
    clear();
    active_ = generation;
  }
  // A full table refuses new holes rather than evicting old ones.
  if (std::ranges::find(settled_, seq) != settled_.end() || holes_.contains(seq) || holes_.size() >= kMaxHoles) {
    return false;
  }
  Hole hole;
  hole.deadline = deadline;
  hole.fid = fid;
  holes_.emplace(seq, std::move(hole));
  return true;
}

void Recovery::replay(std::uint32_t seq, dc_repair::ReplayStart start) {
  const auto it = holes_.find(seq);
  if (it == holes_.end()) {
    // Nobody will wait for this receipt.
    if (auto* rx = std::get_if<ReceiptReceiver>(&start)) rx->close();
    return;
  }
  if (auto* rx = std::get_if<ReceiptReceiver>(&start)) {
    // A newer replay takes over the hole, so the receipt of the one before it is no longer
    // awaited.
    if (it->second.replay) it->second.replay->close();
    it->second.replay.emplace(std::move(*rx));
    return;
  }
  const Refusal refusal = std::get<Refusal>(start);
  if (needs_key_refusal(refusal)) {
    it->second.key = KeyState{.kind = Kind::needs_key};
  } else if (refusal != Refusal::Attempted) {
    // An Attempted refusal leaves the hole waiting as it was; the remaining refusals end tracking
    // without asking for a key.
    holes_.erase(it);
  }
}

// Settles holes whose fid equals either acknowledged one; an absent value matches nothing. Their
// sequence numbers go to the settled list, which forgets its oldest entry beyond 128. The
// watermark does not move here.
void Recovery::receipt_progress(std::optional<std::uint32_t> acked_fid, std::optional<std::uint32_t> companion_fid) {
  for (auto it = holes_.begin(); it != holes_.end();) {
    const std::uint32_t f = it->second.fid;
    if (f != acked_fid && f != companion_fid) {
      ++it;
      continue;
    }
    // Copied first, because the key dies with the erased entry.
    const std::uint32_t seq = it->first;
    it = holes_.erase(it);
    if (std::ranges::find(settled_, seq) != settled_.end()) continue;
    settled_.push_back(seq);
    while (settled_.size() > kMaxSettled) settled_.pop_front();
  }
}

// Returns true while some applied hole needs a key, so it repeats at each call until key_accepted
// or key_handing changes that hole's state.
bool Recovery::poll(Instant now) {
  for (auto it = holes_.begin(); it != holes_.end();) {
    Hole& h = it->second;
    // Handed holes are kept past their deadline so that key_result can still find them.
    if (!h.applied && now >= h.deadline && h.key.kind != Kind::handed) {
      it = holes_.erase(it);  // expired before the viewer applied it
      continue;
    }
    bool remove = false;
    bool deadline_check = false;
    switch (h.key.kind) {
      case Kind::accepted:
        if (now >= h.key.until) h.key = KeyState{.kind = Kind::needs_key};
        break;
      case Kind::needs_key:
      case Kind::handed: break;
      case Kind::initial: {
        deadline_check = true;
        if (!h.replay) break;
        auto got = h.replay->try_recv();
        if (got) {
          h.replay.reset();
          // A receipt without an outcome leaves the hole in its initial state, to be settled by an
          // acknowledgement or caught by the deadline. A cost or validity refusal asks for a key,
          // and other refusals drop the hole.
          if (got->outcome && needs_key_refusal(*got->outcome)) {
            h.key = KeyState{.kind = Kind::needs_key};
          } else if (got->outcome) {
            remove = true;
          }
        } else if (got.error() == platform::runtime::oneshot::TryRecvError::closed) {
          remove = true;  // the replay ended without a receipt
        }
        break;
      }
    }
    if (remove) {
      it = holes_.erase(it);
      continue;
    }
    // Past the deadline only applied holes get this far, since unapplied ones were erased above.
    // The replay has run out of time, so a key has to replace it.
    if (deadline_check && now >= h.deadline) h.key = KeyState{.kind = Kind::needs_key};
    ++it;
  }
  return std::ranges::any_of(holes_,
                             [](const auto& e) { return e.second.key.kind == Kind::needs_key && e.second.applied; });
}

bool Recovery::known(std::uint32_t seq) const {
  return (watermark_ && serial_at_or_before(seq, *watermark_)) || std::ranges::find(settled_, seq) != settled_.end();
}

bool Recovery::apply(std::uint32_t seq, const std::optional<dc_repair::HoleApplication>& record) {
  const auto it = holes_.find(seq);
  if (it == holes_.end()) return false;
  it->second.applied = true;
  // A call without a record keeps the earlier record and stamp. Stamps rise with each record,
  // letting key_evidence prefer the latest among equal values.
  if (record) {
    ++counter_;
    it->second.record = record;
    it->second.stamp = counter_;
  }
  return true;
}

std::optional<std::uint32_t> Recovery::fid(std::uint64_t generation, std::uint32_t seq) const {
  if (active_ != generation) return std::nullopt;
  const auto it = holes_.find(seq);
  if (it == holes_.end()) return std::nullopt;
  return it->second.fid;
}

// A key takes over each hole with a fid up to its own, whatever its state: key 40 claims fids 38
// and 40 but not 41. If key 45 follows, it claims those holes too, and a later result for key 40
// finds none of them.
void Recovery::key_handing(std::uint32_t fid) {
  for (auto& [seq, h] : holes_) {
    if (h.fid <= fid) h.key = KeyState{.kind = Kind::handed, .fid = fid};
  }
}

void Recovery::key_accepted(Instant until) {
  for (auto& [seq, h] : holes_) {
    // The same condition that makes poll() return true, so accepting a key silences it until the
    // given instant passes.
    if (h.key.kind == Kind::needs_key && h.applied) h.key = KeyState{.kind = Kind::accepted, .until = until};
  }
}

// A delivered key erases the holes handed to it and clears the failure run. A failed one puts them
// on cooldown, after which poll() asks again.
void Recovery::key_result(std::uint32_t fid, bool delivered, Instant now) {
  const auto handed_here = [fid](const Hole& h) { return h.key.kind == Kind::handed && h.key.fid == fid; };
  if (delivered) {
    key_failures_ = 0;
    for (auto it = holes_.begin(); it != holes_.end();) {
      if (!handed_here(it->second)) {
        ++it;
        continue;
      }
      const std::uint32_t seq = it->first;
      // The map iterates in plain numeric order, so after a wrap it visits 1 before 4,294,967,294.
      // The serial test keeps the watermark at 1 instead of moving it back.
      if (!watermark_ || !serial_at_or_before(seq, *watermark_)) watermark_ = seq;
      it = holes_.erase(it);
    }
    return;
  }
  // A failure counts only if holes still wait on that key, so results for a superseded key do not
  // lengthen the cooldown.
  if (std::ranges::none_of(holes_, [&](const auto& e) { return handed_here(e.second); })) return;
  ++key_failures_;  // wraps, as a count of failures in a row may
  const platform::runtime::Duration cap = repair_key_cap_max();
  platform::runtime::Duration cooldown{0};
  if (cap != platform::runtime::Duration::zero()) {
    const std::uint32_t doublings = std::min(key_failures_ - 1, kMaxDoublings);
    // With the default 16 s cap, failures in a row give 4, 8, 16 and again 16 s; a 10 s cap gives
    // 4, 8, 10. A zero cap skips this, leaving the next poll free to ask at once.
    cooldown = std::min<platform::runtime::Duration>(cap, kFirstCooldown * (std::int64_t{1} << doublings));
  }
  const Instant until = platform::runtime::checked_add(now, cooldown).value_or(Instant::max());
  for (auto& [seq, h] : holes_) {
    if (handed_here(h)) h.key = KeyState{.kind = Kind::accepted, .until = until};
  }
  TAVRIC_INFO(kTarget, "repair-key failure rate cap engaged", {"consecutive_failures", key_failures_},
              {"cooldown_ms",
               static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(cooldown).count())});
}

// Picks the record with the highest value among applied holes that need a key. Holes without a
// record are skipped, so this can be empty even when poll() returned true.
std::optional<dc_repair::OutageKeyEvidence> Recovery::key_evidence() const {
  std::optional<dc_repair::OutageKeyEvidence> best;
  for (const auto& [seq, h] : holes_) {
    if (h.key.kind != Kind::needs_key || !h.applied || !h.record) continue;
    dc_repair::OutageKeyEvidence candidate{.value = h.record->value, .stamp = h.stamp, .record = *h.record};
    // An absent value orders below any present one; later holes win ties.
    if (!best || std::pair(candidate.value, candidate.stamp) >= std::pair(best->value, best->stamp)) {
      best = candidate;
    }
  }
  return best;
}

std::optional<ReceiptReceiver> Recovery::join_replay(std::uint32_t seq, const std::vector<std::uint16_t>& requested,
                                                     const std::optional<std::vector<std::uint16_t>>& in_flight) {
  const auto it = holes_.find(seq);
  // A hole already on the key path takes no more joiners, and the waiter limit also holds back
  // requests that a finished replay could answer.
  if (it == holes_.end() || it->second.key.kind != Kind::initial || requested.empty() ||
      it->second.waiters.size() >= kMaxWaiters) {
    return std::nullopt;
  }
  Hole& h = it->second;
  for (const auto& [sent, receipt] : h.completed) {
    if (!covers(sent, requested)) continue;
    // The receipt is sent before the receiver is returned, so the caller finds it ready.
    auto [tx, rx] = platform::runtime::oneshot::channel<Receipt>();
    (void)tx.send(receipt);
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(rx);
  }
  if (in_flight && covers(*in_flight, requested)) {
    auto [tx, rx] = platform::runtime::oneshot::channel<Receipt>();
    h.waiters.emplace_back(requested, std::move(tx));
    return std::move(rx);
  }
  return std::nullopt;
}

// Saves the result for later joiners and answers the waiters it covers: indexes {1, 2, 5} satisfy
// a waiter for {2, 5}, while {2, 3} leaves it waiting. The key state is untouched, as poll() reads
// the hole's own receipt.
void Recovery::replay_result(std::uint64_t generation, std::uint32_t seq, const std::vector<std::uint16_t>& indexes,
                             const Receipt& receipt) {
  if (active_ != generation) return;
  const auto it = holes_.find(seq);
  if (it == holes_.end()) return;
  Hole& h = it->second;
  // Beyond 16 saved replays the result is not stored, but current waiters are still answered
  // below.
  if (h.completed.size() < kMaxCompletedReplays) h.completed.emplace_back(indexes, receipt);
  for (auto w = h.waiters.begin(); w != h.waiters.end();) {
    if (!covers(indexes, w->first)) {
      ++w;
      continue;
    }
    (void)w->second.send(receipt);  // a waiter that went away is ignored
    w = h.waiters.erase(w);
  }
}

}  // namespace tavric_host::dc_outage
