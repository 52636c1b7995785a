/*
 * Tracks each written original from commit_original until age, migration, eviction or capacity
 * ends its obligation, and decides from feedback and NACK instants whether another RTX repair may
 * go out. A repair runs permits, attempt_tag, the caller's write, then commit_attempt; its
 * optional copy runs schedule_copy, take_due_copy, copy_current, then commit_copy. ObligationTable
 * owns the state, while copies_, lost_ and written_ are indexes into it that must change together
 * with it. find_mut can leave those indexes behind, so methods that change them call refresh
 * first, and const queries walk the table meanwhile.
 */
#include "host/lanes/lane_pump/native_repair/native_repair_obligations.h"

#include <algorithm>
#include <limits>

#include "platform/log/log.h"
#include "platform/runtime/panic.h"

namespace tavric_host::lane_pump::native_repair_obligation {

namespace {

using native_rtp_feedback::PhysicalClass;

// Unset means on, and so does exactly "1"; any other text, even "true", turns the switch off.
bool on_unless_other(const platform::env::Value& v) { return !v.is_set() || v.text() == "1"; }

// Keeps the smallest instant, so repeated or reordered feedback can't move a recorded receipt or
// loss later.
void earliest(std::optional<Instant>& slot, Instant t) {
  if (!slot || t < *slot) slot = t;
}

// Without a binding nothing matches. The writer's address alone is compared; copy_current checks
// the SSRCs separately.
bool matches(const std::optional<Binding>& binding, const Attempt& attempt) {
  return binding && binding->writer == attempt.writer;
}

// Strict on purpose: an event exactly at `limit` counts as covering it, which agrees with the >=
// tests in permits().
bool before_or_none(const std::optional<Instant>& t, Instant limit) { return !t || *t < limit; }

// A `then` later than `now` gives 0, as a negative count cast to unsigned would log as a huge age.
std::uint64_t age_ms(Instant now, Instant then) {
  if (now <= then) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count());
}

// What an opened obligation starts from: copied in one piece, as an ended
// one's slot is taken again.
static_assert(std::is_trivially_copyable_v<Obligation>);
const Obligation kFresh{};

}  // namespace

constinit const platform::env::Switch<bool> kObligationsOn("TAVRIC_NATIVE_REPAIR_OBLIGATION", on_unless_other);
constinit const platform::env::Switch<bool> kCopiesOn("TAVRIC_NATIVE_REPAIR_COPY", on_unless_other);

RepairIdentity identity_of(Token token, std::uint32_t attempt, std::uint16_t osn, PhysicalClass klass) {
  return RepairIdentity{
      .obligation = token.seq, .source = token.src_gen, .attempt = attempt, .osn = osn, .klass = klass};
}

// The ticket's attempt number is 2 unless set otherwise, so feedback on the copy is told apart
// from feedback on attempt 1.
RepairIdentity CopyTicket::identity() const { return identity_of(token, attempt, osn, PhysicalClass::Rtx); }

// Numbers start at 1 and grow strictly. commit_original takes the smallest as the oldest and
// feedback is matched by them, so the counter panics rather than wraps.
Token RepairObligations::next_token(std::uint64_t src_gen) {
  if (next_token_ == std::numeric_limits<std::uint64_t>::max()) {
    platform::runtime::panic("repair obligation token exhausted");
  }
  return Token{.seq = ++next_token_, .src_gen = src_gen};
}

// Works in hundredths of a byte: wire_bytes * 5 / 100 is the 5 %, and the remainder carries over.
// With nothing held, 1,250 bytes make 6,250 hundredths, so 62 bytes and a rest of 50; another
// 1,250 make 6,300, so 63 bytes and a rest of 0.
void CopyCredit::add_written(std::uint64_t wire_bytes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Both steps saturate at the 64-bit maximum instead of wrapping, which would turn a huge write
  // into a small credit.
  const std::uint64_t five = wire_bytes > kMax / 5 ? kMax : wire_bytes * 5;
  const std::uint64_t sum = five > kMax - hundredths_ ? kMax : five + hundredths_;
  // The inner min bounds the accrual before the addition, so the sum can't overflow; the outer one
  // applies the cap to the total.
  credit_ = std::min(kCopyCreditCap, credit_ + std::min(kCopyCreditCap, sum / 100));
  hundredths_ = sum % 100;
}

bool CopyCredit::take(std::uint64_t bytes) {
  if (credit_ < bytes) return false;
  credit_ -= bytes;
  return true;
}

void AttemptHistory::push_back(const Attempt& a) {
  if (size_ == kAttemptHistory) {
    // Shifts the three newer attempts down by one, which overwrites the oldest and frees the last
    // slot.
    std::move(room_.slots + 1, room_.slots + kAttemptHistory, room_.slots);
    --size_;
  }
  room_.slots[size_++] = a;
}

ObligationTable::ObligationTable() : index_(kIndex) {
  // Slot numbers are stored plus one in 16 bits, and the index size must divide 65,536 so that
  // numbers stay in neighbouring entries across the wrap: 65,535 falls in entry 2,047 and 0 in
  // entry 0.
  static_assert(kObligationLimit < kIndex && kIndex <= std::size_t{1} << 16U && (std::size_t{1} << 16U) % kIndex == 0);
  blocks_.reserve(kObligationLimit / kBlock + 1);
}

// Returns raw storage without running destructors. Part of a block may never have been
// constructed, which is why Slot has to be trivially destructible.
void ObligationTable::Unmade::operator()(Slot* block) const {
  static_assert(std::is_trivially_destructible_v<Slot>);
  std::allocator<Slot>().deallocate(block, kBlock);
}

// Follows the chain under the number's index entry and returns the slot plus one, 0 for none.
// Numbers 5 and 2,053 share entry 5, so the full number is compared at each link.
std::uint16_t ObligationTable::slot_of(std::uint16_t osn) const noexcept {
  std::uint16_t at = index_[osn % kIndex];
  while (at != 0 && slot(at - 1U).osn != osn) at = slot(at - 1U).next;
  return at;
}

Obligation* ObligationTable::find(std::uint16_t osn) noexcept {
  const std::uint16_t at = slot_of(osn);
  return at == 0 ? nullptr : &slot(at - 1U).obligation;
}

const Obligation* ObligationTable::find(std::uint16_t osn) const noexcept {
  const std::uint16_t at = slot_of(osn);
  return at == 0 ? nullptr : &slot(at - 1U).obligation;
}

// The caller makes room and ends any obligation with the same number first, as commit_original
// does; otherwise this panics. The reference stays valid while the obligation is held, because
// blocks don't move.
Obligation& ObligationTable::open(std::uint16_t osn) {
  if (held_ >= kObligationLimit || slot_of(osn) != 0) platform::runtime::panic("repair obligation table overfull");
  std::uint16_t& head = index_[osn % kIndex];
  std::size_t i = 0;
  if (!free_.empty()) {
    i = free_.back();
    free_.pop_back();
    // An ended slot still holds its old obligation, so it is overwritten whole before reuse;
    // leftover attempts or index orders would pass to the new original.
    slot(i).obligation = kFresh;
  } else {
    // Slots are made in sequence, so a new block is needed at 0, 64, 128 and so on. A slot is made
    // only when none is free, which keeps made_ within kObligationLimit.
    if (made_ % kBlock == 0) blocks_.emplace_back(std::allocator<Slot>().allocate(kBlock));
    i = made_++;
    std::construct_at(&slot(i), Slot{.obligation = kFresh});
  }
  Slot& s = slot(i);
  s.osn = osn;
  s.next = head;
  s.held = true;
  // The new slot becomes the head of its chain, stored plus one because 0 means none.
  head = static_cast<std::uint16_t>(i + 1);
  Obligation& o = s.obligation;
  o.osn = osn;
  ++held_;
  return o;
}

void ObligationTable::erase(std::uint16_t osn) {
  // `link` points at whichever field refers to the slot, the index entry or the previous slot's
  // `next`, so unlinking the head needs no case of its own.
  std::uint16_t* link = &index_[osn % kIndex];
  while (*link != 0 && slot(*link - 1U).osn != osn) link = &slot(*link - 1U).next;
  if (*link == 0) return;
  const std::size_t i = *link - 1U;
  Slot& s = slot(i);
  *link = s.next;
  s.next = 0;
  // Clearing `held` is what makes a walk skip the slot. The slot itself stays where it is, so a
  // walk standing on it can still step on.
  s.held = false;
  free_.push_back(static_cast<std::uint16_t>(i));
  --held_;
}

void ObligationTable::clear() {
  std::ranges::fill(index_, std::uint16_t{0});
  free_.clear();
  // Made slots are kept for reuse. They are pushed from last to first, so slot 0 is the next one
  // taken.
  for (std::size_t i = made_; i-- > 0;) {
    slot(i).held = false;
    slot(i).next = 0;
    free_.push_back(static_cast<std::uint16_t>(i));
  }
  held_ = 0;
}

void RepairObligations::retire(std::uint16_t osn, std::string_view reason) {
  // The token is logged before erase(), after which the obligation can no longer be looked up.
  if (const Obligation* o = table_.find(osn)) {
    TAVRIC_DEBUG(kTarget, "native repair obligation retired", {"token", o->token.seq}, {"osn", std::uint64_t{osn}},
                 {"reason", reason});
  }
  erase(osn);
}

// Unfiles first, since the obligation's own due instant and orders are the keys of its index
// entries. An entry left in copies_ or lost_ would have its lookup dereferenced as null later. The
// entry in written_ may stay, because filed() rejects it.
void RepairObligations::erase(std::uint16_t osn) {
  if (const Obligation* o = table_.find(osn)) unfile(*o);
  table_.erase(osn);
}

// Unlike find_mut this doesn't mark the indexes stale, so code that changes copy_due or a newest
// attempt's loss through it must refile the obligation itself.
Obligation* RepairObligations::lookup(std::uint16_t osn) { return table_.find(osn); }

// Disarming first keeps one entry per obligation. The growing order makes each key unique, so two
// copies due at the same instant both fit in the map.
void RepairObligations::arm_copy(Obligation& o, Instant due) {
  disarm_copy(o);
  o.copy_due = due;
  o.copy_order = ++armed_;
  copies_.emplace(DueKey{.due = due, .order = o.copy_order}, o.osn);
}

// The entry must go before the fields are reset, as they form its key. The ticket and copy_used
// stay, so a disarmed copy isn't scheduled again.
void RepairObligations::disarm_copy(Obligation& o) {
  if (!o.copy_due) return;
  copies_.erase(DueKey{.due = *o.copy_due, .order = o.copy_order});
  o.copy_due.reset();
  o.copy_order = 0;
}

// Must follow any change of the newest attempt or of its loss. Calling it again is harmless: an
// obligation already filed keeps its order, and one whose newest attempt isn't lost leaves the
// index.
void RepairObligations::file_lost(Obligation& o) {
  const Attempt* a = o.newest();
  const bool lost = a != nullptr && a->lost_at.has_value();
  if (lost && o.lost_order == 0) {
    o.lost_order = ++armed_;
    lost_.emplace(o.lost_order, o.osn);
  } else if (!lost && o.lost_order != 0) {
    lost_.erase(o.lost_order);
    o.lost_order = 0;
  }
}

// Leaves the obligation's fields as they are, so it fits only where the obligation ends right
// after.
void RepairObligations::unfile(const Obligation& o) {
  if (o.copy_due) copies_.erase(DueKey{.due = *o.copy_due, .order = o.copy_order});
  if (o.lost_order != 0) lost_.erase(o.lost_order);
}

void RepairObligations::file_written(const Obligation& o) {
  const Written w{.at = o.original_written_at, .token = o.token.seq, .osn = o.osn};
  // Instants normally arrive in order and are appended. An earlier one is inserted after its
  // equals, and only beyond written_head_, so the walked part stays untouched.
  if (written_.size() == written_head_ || !(w.at < written_.back().at)) {
    written_.push_back(w);
  } else {
    const auto from = written_.begin() + static_cast<std::ptrdiff_t>(written_head_);
    written_.insert(
        std::upper_bound(from, written_.end(), w.at, [](Instant at, const Written& e) { return at < e.at; }), w);
  }
  // Entries of ended obligations wait for the walk; never more than the table again.
  if (written_.size() - written_head_ > 2 * table_.size() + kObligationLimit) {
    written_.erase(written_.begin(), written_.begin() + static_cast<std::ptrdiff_t>(written_head_));
    written_head_ = 0;
    std::erase_if(written_, [&](const Written& e) { return filed(e) == nullptr; });
  }
}

// The number alone isn't enough, since a newer original may have reused it; token and write
// instant must agree as well.
const Obligation* RepairObligations::filed(const Written& w) const {
  const Obligation* o = find(w.osn);
  return o && o->token.seq == w.token && o->original_written_at == w.at ? o : nullptr;
}

// Rebuilds the three indexes from the table after find_mut. Mutators call it before touching an
// index, because an altered copy_due would no longer match the key it was filed under.
void RepairObligations::refresh() {
  if (!stale_) return;
  stale_ = false;
  // A change through find_mut may have altered a route or writer, so the remembered sweep no
  // longer proves anything.
  swept_.reset();
  copies_.clear();
  lost_.clear();
  written_.clear();
  written_head_ = 0;
  for (auto it = table_.begin(); it != table_.end(); ++it) {
    Obligation& o = *it;
    const std::uint16_t osn = it.key();
    // What was armed keeps its place among equal instants.
    if (o.copy_due) {
      if (o.copy_order == 0) o.copy_order = ++armed_;
      copies_.emplace(DueKey{.due = *o.copy_due, .order = o.copy_order}, osn);
    } else {
      o.copy_order = 0;
    }
    const Attempt* a = o.newest();
    if (a != nullptr && a->lost_at) {
      if (o.lost_order == 0) o.lost_order = ++armed_;
      lost_.emplace(o.lost_order, osn);
    } else {
      o.lost_order = 0;
    }
    written_.push_back({.at = o.original_written_at, .token = o.token.seq, .osn = osn});
  }
  // Slot order says nothing about age, so the entries are sorted; retire_expired relies on the
  // oldest coming first.
  std::ranges::stable_sort(written_, {}, &Written::at);
}

void RepairObligations::commit_original(Token token, std::uint16_t osn, std::uint32_t rtp_ts, Instant written_at,
                                        std::uint64_t route, std::uintptr_t writer_key) {
  refresh();
  // A full table gives up only its oldest obligation (the smallest token):
  // the others still follow originals in flight.
  if (table_.size() >= kObligationLimit && !table_.contains(osn)) {
    // Scans the whole table, but only when it is full. Slots are reused, so their order doesn't
    // give the age; the token does.
    auto oldest = table_.begin();
    for (auto it = table_.begin(); it != table_.end(); ++it) {
      if (it->token.seq < oldest->token.seq) oldest = it;
    }
    // Warned once per object, and clear() doesn't rearm it; capacity_retired_ goes on counting.
    if (!capacity_warned_) {
      capacity_warned_ = true;
      TAVRIC_WARN(kTarget,
                  "native repair obligations full: the oldest is retired for each new original (the history should "
                  "have evicted it first)",
                  {"limit", std::uint64_t{kObligationLimit}});
    }
    ++capacity_retired_;
    retire(oldest.key(), "obligation-capacity");
  }
  // A newer original with the number replaces the older one's obligation.
  if (Obligation* held = table_.find(osn)) unfile(*held);
  table_.erase(osn);
  Obligation& o = table_.open(osn);
  o.original_written_at = written_at;
  o.token = token;
  o.route = route;
  o.writer_key = writer_key;
  o.rtp_ts = rtp_ts;
  o.osn = osn;
  // The remembered sweep stays good unless it would retire this obligation. With no attempt yet, a
  // differing route under the same writer key is the one possible reason.
  if (swept_ && swept_->writer_key == writer_key && swept_->route != route) swept_.reset();
  file_written(o);
}

// Proposes the next attempt's identity without recording it: asking twice gives the same number
// until commit_attempt. No result means the original, route or writer no longer agrees.
std::optional<RepairIdentity> RepairObligations::attempt_tag(std::uint16_t osn, std::uint32_t rtp_ts,
                                                             std::uint64_t route, std::uintptr_t writer_key,
                                                             const std::optional<Binding>& binding) const {
  const Obligation* o = find(osn);
  if (!o || o->rtp_ts != rtp_ts || o->route != route || o->writer_key != writer_key) return std::nullopt;
  std::uint64_t number = 1;
  if (o->current) {
    if (!matches(binding, *o->current)) return std::nullopt;
    number = std::uint64_t{o->current->attempt} + 1;
  }
  // The copy takes a number too: after attempt 1 and copy 2, the next attempt is 3. The sum is
  // kept in 64 bits so that passing the 32-bit limit is caught below.
  if (o->copy) number = std::max(number, std::uint64_t{o->copy->attempt} + 1);
  if (number > std::numeric_limits<std::uint32_t>::max()) platform::runtime::panic("repair attempt exhausted");
  return identity_of(o->token, static_cast<std::uint32_t>(number), osn, PhysicalClass::Rtx);
}

void RepairObligations::commit_attempt(const RepairIdentity& tag, Instant now, const Binding& binding) {
  refresh();
  Obligation* o = lookup(tag.osn);
  // The number may have passed to a newer original since the tag was made; the token check keeps
  // this attempt off that one.
  if (!o || !(o->token == token_of(tag))) return;
  // A new attempt supersedes a waiting copy. copy_used stays set, so the obligation doesn't earn
  // another.
  disarm_copy(*o);
  auto push = [&](std::optional<Attempt>& a) {
    if (!a) return;
    o->history.push_back(*a);
    a.reset();
  };
  // Replaced attempts move to the history, where observe() still accepts a late receipt for them.
  // Emptying `copy` also makes the new attempt the newest.
  push(o->copy);
  push(o->current);
  o->current = Attempt{.sent_at = now, .writer = binding.writer, .attempt = tag.attempt};
  file_lost(*o);
  // An attempt on a writer other than the one the sweep was bound to could be due for retirement,
  // so the sweep has to run again.
  if (swept_ && swept_->writer_key == o->writer_key && (!swept_->bound || swept_->writer != binding.writer)) {
    swept_.reset();
  }
}

void RepairObligations::schedule_copy(const RepairIdentity& tag, Instant now, std::uint32_t media_ssrc,
                                      std::uint32_t parent_ssrc, std::uint32_t rtx_ssrc) {
  if (!copy_enabled() || tag.attempt != 1) return;
  refresh();
  // Expired copies are dropped before the limit below is tested, so they don't use up the eight
  // places. The iterator moves on first because disarm_copy erases the entry it stood on.
  for (auto it = copies_.begin(); it != copies_.end();) {
    Obligation& o = *lookup(it->second);
    ++it;
    if (o.copy_ticket && o.copy_ticket->expires_at <= now) {
      disarm_copy(o);
      TAVRIC_DEBUG(kTarget, "native repair obligation copy retired", {"token", o.token.seq},
                   {"osn", std::uint64_t{o.osn}}, {"reason", "expired-before-next-schedule"});
    }
  }
  if (table_.empty() || copies_.size() >= kCopiesWaiting) return;
  Obligation* o = lookup(tag.osn);
  // One copy per obligation, and only while attempt 1 is still the current one.
  if (!o || !(o->token == token_of(tag)) || o->copy_used || !o->current || o->current->attempt != 1) return;
  o->copy_used = true;
  // The ticket records the state the copy was earned under, and copy_current compares it with the
  // state at sending. Scheduled at 1,000 ms, the copy is due at 1,027 and expires at 1,100. Credit
  // isn't spent here.
  o->copy_ticket = CopyTicket{.original_written_at = o->original_written_at,
                              .expires_at = now + kCopyLife,
                              .token = o->token,
                              .osn = o->osn,
                              .route = o->route,
                              .writer_key = o->writer_key,
                              .rtp_ts = o->rtp_ts,
                              .media_ssrc = media_ssrc,
                              .parent_ssrc = parent_ssrc,
                              .rtx_ssrc = rtx_ssrc};
  arm_copy(*o, now + kCopyDelay);
  TAVRIC_DEBUG(kTarget, "native repair obligation copy scheduled", {"token", o->token.seq}, {"attempt", 2},
               {"osn", std::uint64_t{o->osn}}, {"due_ms", 27}, {"expires_ms", 100}, {"credit_bytes", credit_.credit()});
}

std::optional<CopyTicket> RepairObligations::take_due_copy(Instant now) {
  if (!copy_enabled()) return std::nullopt;
  refresh();
  // The map is ordered by due instant, so when its first entry isn't due yet, no other is.
  if (copies_.empty() || copies_.begin()->first.due > now) return std::nullopt;
  Obligation* best = lookup(copies_.begin()->second);
  // Disarmed whether or not it has expired, so a ticket is handed out once. An expired one ends
  // the call with nothing, and later entries wait for the next call.
  disarm_copy(*best);
  if (now < best->copy_ticket->expires_at) return best->copy_ticket;
  TAVRIC_DEBUG(kTarget, "native repair obligation copy retired", {"token", best->token.seq}, {"attempt", 2},
               {"osn", std::uint64_t{best->osn}}, {"reason", "expired-before-service"});
  return std::nullopt;
}

// Checks again, between taking the ticket and writing the copy, that the world it was made for
// still stands: same original, route and writer, attempt 1 still current, and no receipt or copy
// so far.
bool RepairObligations::copy_current(const CopyTicket& t, Instant now, std::uint64_t route, std::uintptr_t writer_key,
                                     const std::optional<Binding>& binding) const {
  const Obligation* o = find(t.osn);
  if (!o || !(o->token == t.token) || o->original_written_at != t.original_written_at || o->rtp_ts != t.rtp_ts) {
    return false;
  }
  if (o->route != t.route || o->route != route || o->writer_key != t.writer_key || o->writer_key != writer_key) {
    return false;
  }
  if (now >= t.expires_at || o->copy || !o->demand_at || !o->current || o->current->attempt != 1) return false;
  if (!matches(binding, *o->current) || o->received_at || o->current->received_at) return false;
  // matches() fails without a binding, so it has a value here. The SSRCs are compared too, as the
  // writer may be the same while they differ.
  return binding->rtx_ssrc == t.rtx_ssrc && binding->parent_ssrc == t.parent_ssrc;
}

void RepairObligations::commit_copy(const CopyTicket& t, Instant now, const Binding& binding) {
  refresh();
  Obligation* o = lookup(t.osn);
  if (!o || !(o->token == t.token)) return;
  o->copy = Attempt{.sent_at = now, .writer = binding.writer, .attempt = t.attempt};
  // The copy is now the newest attempt and has no loss yet, so a loss filed for attempt 1 leaves
  // the index. Attempt 1 stays in `current` and still takes feedback.
  file_lost(*o);
}

std::optional<Instant> RepairObligations::next_copy_due() const {
  if (!copy_enabled()) return std::nullopt;
  // A const query can't refresh, so with stale indexes it takes the minimum over the table
  // instead.
  if (!stale_) return copies_.empty() ? std::nullopt : std::optional(copies_.begin()->first.due);
  std::optional<Instant> due;
  for (const Obligation& o : table_) {
    if (o.copy_due) earliest(due, *o.copy_due);
  }
  return due;
}

void RepairObligations::observe(const native_rtp_feedback::RepairFeedbackEvent& e, std::uint64_t route,
                                const std::optional<Binding>& binding) {
  refresh();
  Obligation* o = lookup(e.osn);
  // Feedback for an earlier holder of this number, or from another route, is dropped here.
  if (!o || !(o->token == Token{.seq = e.obligation, .src_gen = e.source}) || o->route != route) return;
  const Instant t = e.observed_at;
  bool applied = false;
  bool receipt = false;
  auto cancel_copy = [&](std::string_view reason) {
    if (!o->copy_due) return;
    disarm_copy(*o);
    TAVRIC_DEBUG(kTarget, "native repair obligation copy retired", {"token", o->token.seq},
                 {"osn", std::uint64_t{o->osn}}, {"reason", reason});
  };
  if (e.klass == PhysicalClass::Rtx) {
    // An attempt is recognised by writer and number together. A receipt makes the waiting copy
    // pointless and cancels it; a loss leaves it armed.
    if (o->current && matches(binding, *o->current) && o->current->attempt == e.attempt) {
      applied = true;
      if (e.received) {
        earliest(o->current->received_at, t);
        earliest(o->received_at, t);
        receipt = true;
        cancel_copy("first-rtx-received");
      } else {
        earliest(o->current->lost_at, t);
      }
    } else if (o->copy && matches(binding, *o->copy) && o->copy->attempt == e.attempt) {
      applied = true;
      if (e.received) {
        earliest(o->copy->received_at, t);
        earliest(o->received_at, t);
        receipt = true;
      } else {
        earliest(o->copy->lost_at, t);
      }
    } else if (e.received && std::ranges::any_of(o->history, [&](const Attempt& a) {
                 return a.attempt == e.attempt && matches(binding, a);
               })) {
      applied = true;
      earliest(o->received_at, t);
      receipt = true;
    }
  } else if (e.klass == PhysicalClass::Original && e.attempt == 0) {
    applied = true;
    if (e.received) {
      earliest(o->received_at, t);
      receipt = true;
      cancel_copy("original-received");
    } else {
      earliest(o->original_lost_at, t);
    }
  }
  (void)receipt;
  // The event may have set the newest attempt's first loss, which is what makes the obligation a
  // candidate for next_due.
  file_lost(*o);
  if (applied) {
    TAVRIC_DEBUG(kTarget, "native repair obligation feedback", {"token", o->token.seq},
                 {"attempt", std::uint64_t{e.attempt}}, {"osn", std::uint64_t{e.osn}},
                 {"physical_seq", std::uint64_t{e.physical_seq}}, {"transport_seq", std::uint64_t{e.transport_seq}},
                 {"received", e.received});
  }
}

// A number without an obligation isn't held back, while one whose original, route or writer key
// differs is refused.
bool RepairObligations::permits(std::uint16_t osn, std::uint32_t rtp_ts, std::uint64_t route, std::uintptr_t writer_key,
                                const std::optional<Binding>& binding) const {
  const Obligation* o = find(osn);
  if (!o) return true;
  if (o->rtp_ts != rtp_ts || o->route != route || o->writer_key != writer_key) return false;
  if (!o->demand_at) return true;
  const Instant demand = *o->demand_at;
  // A receipt at or after the latest NACK answers it: with a demand at 480, a receipt at 500
  // refuses the repair. A demand at 520 came after that receipt and passes this test.
  if (o->received_at && *o->received_at >= demand) return false;
  if (!o->current) return true;
  if (!matches(binding, *o->current)) return false;
  if (o->current->received_at && *o->current->received_at >= demand) return false;
  if (!o->current->lost_at) return true;
  // After a loss, a new repair needs a NACK later than the lost send. Sent at 100 with a demand at
  // 150 is allowed; sent at 160 it is refused and left to next_due.
  return o->current->sent_at < demand;
}

void RepairObligations::demand(std::uint16_t osn, Instant last_nacked_at) {
  Obligation* o = lookup(osn);
  // Demand only moves forward. Repeating the same NACK instant changes nothing, so it doesn't
  // withdraw a renewal already queued.
  if (!o || (o->demand_at && *o->demand_at >= last_nacked_at)) return;
  o->demand_at = last_nacked_at;
  if (o->current) o->current->renewed = false;
  if (o->copy) o->copy->renewed = false;
}

// Finds the lost repair whose renewal comes due first. The instant returned may lie after `now`;
// comparing the two is left to the caller.
std::optional<RepairObligations::Due> RepairObligations::next_due(
    const std::set<std::uint16_t>& pending, std::uint64_t route, const std::optional<Binding>& binding, Duration bound,
    Instant now, const std::unordered_map<std::uint16_t, Instant>& resend_times) const {
  std::optional<Due> best;
  const auto consider = [&](std::uint16_t osn, const Obligation& o) {
    if (pending.contains(osn)) return;
    const Attempt* a = o.newest();
    if (!a || a->renewed || !o.demand_at || route != o.route) return;
    const Instant demand = *o.demand_at;
    // The newest attempt must have been sent before the latest NACK, and the original must still
    // be younger than `bound`.
    if (!(a->sent_at < demand) || now - o.original_written_at >= bound) return;
    if (!before_or_none(o.received_at, demand) || !before_or_none(a->received_at, demand)) return;
    if (!matches(binding, *a) || !a->lost_at) return;
    // A receipt at or after the loss means the data arrived after all, so no renewal is needed.
    if (!before_or_none(o.received_at, *a->lost_at) || !before_or_none(a->received_at, *a->lost_at)) return;
    auto r = resend_times.find(osn);
    if (r == resend_times.end()) return;
    // Counted from the last resend, not from the loss: a resend at 1,000 ms is due again at 1,250.
    // A number without a resend time is passed over.
    const Instant due = r->second + kRenewAfter;
    // The strict comparison lets the first candidate seen win a tie, which is how the order of
    // lost_ decides between equal instants.
    if (!best || due < best->due) best = Due{.osn = osn, .due = due};
  };
  // Only an obligation whose newest attempt was lost is renewed: those are
  // filed in the order they were lost, which orders equal due instants.
  if (stale_) {
    for (auto it = table_.begin(); it != table_.end(); ++it) consider(it.key(), *it);
  } else {
    for (const auto& [order, osn] : lost_) consider(osn, *find(osn));
  }
  return best;
}

// Withdraws a queued renewal once a receipt at or after the loss shows it isn't needed: lost at
// 300 and received at 320 returns true. The true result tells the caller that the mark was
// cleared.
bool RepairObligations::retract_covered_autoqueue(std::uint16_t osn) {
  Obligation* o = lookup(osn);
  Attempt* a = o ? o->newest() : nullptr;
  if (!a || !a->renewed || !a->lost_at) return false;
  const Instant lost = *a->lost_at;
  if ((o->received_at && *o->received_at >= lost) || (a->received_at && *a->received_at >= lost)) {
    a->renewed = false;
    TAVRIC_DEBUG(kTarget, "native repair autoqueued retry retired", {"token", o->token.seq},
                 {"attempt", std::uint64_t{a->attempt}}, {"osn", std::uint64_t{osn}},
                 {"reason", "covering-receipt-after-autoqueue"});
    return true;
  }
  return false;
}

// The mark keeps next_due from offering the attempt again until demand() or a retraction clears
// it. The pointer leads into the table, and a change of lost_at through it would not reach lost_.
Attempt* RepairObligations::renew(std::uint16_t osn) {
  Obligation* o = lookup(osn);
  Attempt* a = o ? o->newest() : nullptr;
  if (a) a->renewed = true;
  return a;
}

void RepairObligations::retire_expired(Instant now, Duration bound) {
  refresh();
  // The oldest originals first: the first one young enough ends the walk.
  while (written_head_ < written_.size()) {
    const Written w = written_[written_head_];
    if (filed(w) != nullptr) {
      // An age equal to the bound already expires: written at 1,000 with a bound of 500, it goes
      // at 1,500, the instant next_expiry names.
      if (now - w.at < bound) break;
      TAVRIC_DEBUG(kTarget, "native repair obligation retired", {"token", w.token}, {"osn", std::uint64_t{w.osn}},
                   {"original_age_ms", age_ms(now, w.at)}, {"reason", "original-age-bound"});
      erase(w.osn);
    }
    ++written_head_;
  }
  // Walked entries are skipped by index and dropped in bulk, so a pass that retires a few doesn't
  // shift the whole vector.
  if (written_head_ == written_.size()) {
    written_.clear();
    written_head_ = 0;
  } else if (written_head_ >= kObligationLimit) {
    written_.erase(written_.begin(), written_.begin() + static_cast<std::ptrdiff_t>(written_head_));
    written_head_ = 0;
  }
}

std::optional<Instant> RepairObligations::next_expiry(Duration bound) const {
  if (!stale_) {
    // Entries of ended obligations may still lead the list; reporting one would wake the caller
    // with nothing to retire.
    const auto first = std::find_if(written_.begin() + static_cast<std::ptrdiff_t>(written_head_), written_.end(),
                                    [&](const Written& w) { return filed(w) != nullptr; });
    return first == written_.end() ? std::nullopt : std::optional(first->at + bound);
  }
  std::optional<Instant> next;
  for (const Obligation& o : table_) earliest(next, o.original_written_at + bound);
  return next;
}

// Ends obligations under this writer key whose route changed or whose current attempt went through
// another RTX writer. Without a binding no attempt matches, so those with a current attempt end as
// well.
void RepairObligations::retire_migrated(std::uint64_t route, std::uintptr_t writer_key,
                                        const std::optional<Binding>& binding) {
  refresh();
  // A pass asks for every number it repairs; nothing has changed since a
  // sweep that left nothing to retire, unless an obligation opened since.
  const Sweep sweep{.route = route,
                    .writer_key = writer_key,
                    .bound = binding.has_value(),
                    .writer = binding ? binding->writer : nullptr};
  if (swept_ == sweep) return;
  // Ending the obligation a walk is at leaves the walk in place.
  for (auto it = table_.begin(); it != table_.end(); ++it) {
    const Obligation& o = *it;
    std::string_view reason;
    if (o.writer_key == writer_key) {
      if (o.route != route) {
        reason = "route-migrated";
      } else if (o.current && !matches(binding, *o.current)) {
        reason = "rtx-writer-migrated";
      }
    }
    if (reason.empty()) continue;
    TAVRIC_DEBUG(kTarget, "native repair obligation retired", {"token", o.token.seq}, {"osn", std::uint64_t{it.key()}},
                 {"reason", reason});
    erase(it.key());
  }
  // Remembered only after the walk, when nothing these parameters would retire is left.
  swept_ = sweep;
}

void RepairObligations::evicted(std::uint16_t osn) {
  // Index keys must match the obligation's fields before retire() unfiles it.
  refresh();
  if (table_.contains(osn)) retire(osn, "history-evicted");
}

// Credit is dropped, while the token, order and capacity counters run on, so late feedback for a
// forgotten obligation can't match a new one. The remembered sweep may stay, as an empty table has
// nothing to retire.
void RepairObligations::clear() {
  if (!table_.empty()) {
    TAVRIC_DEBUG(kTarget, "native repair obligations retired", {"count", std::uint64_t{table_.size()}},
                 {"reason", "source-or-gate-retired"});
  }
  table_.clear();
  copies_.clear();
  lost_.clear();
  written_.clear();
  written_head_ = 0;
  stale_ = false;
  credit_.reset();
}

const Obligation* RepairObligations::find(std::uint16_t osn) const { return table_.find(osn); }

Obligation* RepairObligations::find_mut(std::uint16_t osn) {
  // The caller may change what the indexes are built from.
  stale_ = true;
  return lookup(osn);
}

}  // namespace tavric_host::lane_pump::native_repair_obligation
