/*
 * Finds what two replicas lack by comparing fingerprints of ranges and narrowing down where they
 * differ. Snapshot sorts the entries once and keeps running sums of their digests, so the sum for
 * a range costs one subtraction. Reconciler::receive handles entries, item lists and wants as they
 * arrive, while end_of_turn answers the fingerprints and gathers ranges, wants and entries into
 * one reply. The snapshot stays unchanged for the session, so entries taken meanwhile appear in no
 * later fingerprint.
 */
#include "platform/docs/sync/reconcile.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace platform::docs::sync {

namespace {

std::unexpected<Error> peer_fault(std::string_view why) {
  return fail(ErrorCode::invalid_input, "The peer broke the sync protocol: " + std::string(why) + ".");
}

// Whether (ts, hash) is the newer version by the store's rule: the later
// stamp, equal stamps settled by the larger hash.
bool newer(std::uint64_t ts, const ContentHash& hash, std::uint64_t other_ts, const ContentHash& other_hash) {
  // Both tests are strict, so equal versions are newer in neither direction, and answer_items
  // neither sends nor asks for them.
  return ts > other_ts || (ts == other_ts && other_hash < hash);
}

// The flat 40 gives even keyless bounds a weight: 8192 ranges with empty keys weigh 655,360 bytes,
// so the default max_range_bytes is reached only through long keys.
std::size_t bound_bytes(const Bound& b) { return b.key.size() + 40; }

}  // namespace

std::size_t Snapshot::DigestHash::operator()(const Digest& d) const {
  std::size_t v = 0;
  std::memcpy(&v, d.data(), sizeof v);
  return v;
}

Snapshot Snapshot::of_entries(std::vector<Entry> entries) {
  // Must stay the order that lower_bound searches by, or its binary search lands on wrong items.
  auto by_position = [](const Entry& a, const Entry& b) {
    if (a.author != b.author) return a.author < b.author;
    return std::lexicographical_compare(a.key.begin(), a.key.end(), b.key.begin(), b.key.end());
  };
  if (!std::is_sorted(entries.begin(), entries.end(), by_position)) {
    std::sort(entries.begin(), entries.end(), by_position);
  }
  Snapshot s;
  s.items_.reserve(entries.size());
  s.prefix_.reserve(entries.size() + 1);
  // The leading zero sum makes prefix_ one longer than items_. For digests d0, d1, d2 it holds 0,
  // d0, d0+d1, d0+d1+d2, and the range [1, 3) is prefix_[3] - prefix_[1] = d1+d2.
  s.prefix_.emplace_back();
  s.slots_.reserve(entries.size());
  for (Entry& e : entries) {
    Item item{std::move(e), {}, {}};
    item.digest = item_digest(item.entry.author, item.entry.key, item.entry.timestamp, item.entry.hash, item.entry.len);
    item.slot = slot_digest(item.entry.author, item.entry.key);
    DigestSum sum = s.prefix_.back();
    sum.add(item.digest);
    s.prefix_.push_back(sum);
    // Runs before the push, while size() is still the index this item will get.
    s.slots_.emplace(item.slot, s.items_.size());
    s.items_.push_back(std::move(item));
  }
  return s;
}

Result<Snapshot> Snapshot::of(Doc& doc) {
  // Deletion markers are included so that deletions count in fingerprints and travel like writes.
  // A limit would make entries held here look missing and be asked for again.
  auto entries = doc.query_prefix({}, QueryOptions{.limit = std::nullopt, .include_empty = true});
  if (!entries) return std::unexpected(entries.error());
  return of_entries(std::move(*entries));
}

// Ranges are half-open: an item exactly at hi belongs to the next range, so adjoining ranges share
// none.
std::size_t Snapshot::lower_bound(const Bound& b) const {
  if (b.kind == Bound::Kind::start) return 0;
  if (b.kind == Bound::Kind::end) return items_.size();
  auto it = std::partition_point(items_.begin(), items_.end(), [&](const Item& item) {
    if (item.entry.author != b.author) return item.entry.author < b.author;
    return std::lexicographical_compare(item.entry.key.begin(), item.entry.key.end(), b.key.begin(), b.key.end());
  });
  return static_cast<std::size_t>(it - items_.begin());
}

// Needs from <= to <= size(); the unsigned count would wrap otherwise.
Digest Snapshot::fingerprint(std::size_t from, std::size_t to) const {
  return fingerprint_of(prefix_[to].minus(prefix_[from]), to - from);
}

std::optional<std::size_t> Snapshot::find_slot(const Digest& slot) const {
  auto it = slots_.find(slot);
  if (it == slots_.end()) return std::nullopt;
  return it->second;
}

Summary Snapshot::summary(std::size_t i) const {
  return Summary{items_[i].slot, items_[i].entry.timestamp, items_[i].entry.hash};
}

Bound Snapshot::bound_at(std::size_t i) const { return Bound::point(items_[i].entry.author, items_[i].entry.key); }

// sent_ is sized from the member snap_, which is declared earlier and already filled; the
// parameter has been moved from by then.
Reconciler::Reconciler(Doc doc, const PeerId& peer, Snapshot snap, SessionLimits limits)
    : doc_(std::move(doc)), peer_(peer), snap_(std::move(snap)), limits_(limits), sent_(snap_.size(), false) {}

Result<Reconciler> Reconciler::open(Doc doc, const PeerId& peer, SessionLimits limits) {
  auto snap = Snapshot::of(doc);
  if (!snap) return std::unexpected(snap.error());
  return Reconciler(std::move(doc), peer, std::move(*snap), limits);
}

std::vector<Part> Reconciler::first_turn() const {
  return {FingerprintPart{Bound::start(), Bound::end(), snap_.fingerprint(0, snap_.size())}};
}

// Fingerprints are only stored, because answering one depends on how many more the turn holds.
// Entries leave peer_asks_ alone, which is how end_of_turn recognises the peer's closing turn.
Result<void> Reconciler::take_part(Part& part) {
  if (auto* f = std::get_if<FingerprintPart>(&part)) {
    range_bytes_in_ += bound_bytes(f->lo) + bound_bytes(f->hi);
    if (range_bytes_in_ > limits_.max_range_bytes) return peer_fault("its ranges' bounds are too long");
    peer_asks_ = true;
    fingerprints_in_.push_back(std::move(*f));
    return {};
  }
  if (auto* items = std::get_if<ItemsPart>(&part)) {
    peer_asks_ = true;
    answer_items(*items);
    return {};
  }
  if (auto* want = std::get_if<WantPart>(&part)) {
    peer_asks_ = true;
    wants_in_ += want->slots.size();
    if (wants_in_ > limits_.max_wants_per_turn) return peer_fault("it asks for too many entries at once");
    // A slot this side never listed is ignored: the peer cannot have learnt it here.
    for (const Digest& slot : want->slots) {
      if (auto at = snap_.find_slot(slot)) queue_entry(*at);
    }
    return {};
  }
  return take_entry(std::get<EntryPart>(part));
}

Result<void> Reconciler::receive(std::vector<Part> parts) {
  for (Part& part : parts) {
    // The count runs across all frames of a turn until end_of_turn resets it. Entries taken before
    // a failing part stay in the store.
    if (!std::holds_alternative<EntryPart>(part) && !std::holds_alternative<WantPart>(part)) {
      if (++ranges_in_ > limits_.max_ranges_per_turn) return peer_fault("its turn holds too many ranges");
    }
    if (auto r = take_part(part); !r) return r;
  }
  return {};
}

Result<void> Reconciler::take_entry(const EntryPart& p) {
  auto outcome = doc_.insert_remote(peer_, p.wire);
  if (!outcome) return std::unexpected(outcome.error());
  if (*outcome == RemoteOutcome::inserted) {
    ++stats_.entries_received;
    if (auto e = decode_signed_entry(p.wire); e && !e->entry.empty()) stats_.content_received.push_back(e->entry.hash);
  } else {
    ++stats_.entries_stale;
  }
  return {};
}

void Reconciler::queue_entry(std::size_t index) {
  // The flag is never cleared, so overlapping ranges and repeated wants queue an entry at most
  // once per session.
  if (sent_[index]) return;
  sent_[index] = true;
  entries_out_.push_back(index);
}

void Reconciler::answer_items(const ItemsPart& p) {
  const std::size_t from = snap_.lower_bound(p.lo);
  const std::size_t to = snap_.lower_bound(p.hi);
  // A slot outside the range (a dishonest peer's) is treated as any other:
  // at worst this side asks for an entry it then stores by the usual rule.
  std::map<Digest, const Summary*> by_slot;
  for (const Summary& s : p.items) by_slot.emplace(s.slot, &s);
  for (std::size_t i = from; i < to; ++i) {
    const Snapshot::Item& mine = snap_.at(i);
    auto it = by_slot.find(mine.slot);
    if (it == by_slot.end()) {
      queue_entry(i);
      continue;
    }
    const Summary& other = *it->second;
    if (newer(mine.entry.timestamp, mine.entry.hash, other.timestamp, other.hash)) {
      queue_entry(i);
    } else if (newer(other.timestamp, other.hash, mine.entry.timestamp, mine.entry.hash)) {
      wants_out_.push_back(other.slot);
    }
    // Matched slots leave the map, so those left after the loop are the ones this side has nothing
    // for in the range.
    by_slot.erase(it);
  }
  for (const auto& [slot, summary] : by_slot) wants_out_.push_back(slot);
}

void Reconciler::answer_fingerprint(const FingerprintPart& p, std::size_t ranges_left) {
  const std::size_t from = snap_.lower_bound(p.lo);
  const std::size_t to = snap_.lower_bound(p.hi);
  const Digest mine = snap_.fingerprint(from, to);
  if (mine == p.fingerprint) return;
  const std::size_t count = to - from;
  auto items_of = [&](Bound lo, Bound hi, std::size_t a, std::size_t b) {
    ItemsPart out{std::move(lo), std::move(hi), {}};
    out.items.reserve(b - a);
    for (std::size_t i = a; i < b; ++i) out.items.push_back(snap_.summary(i));
    return out;
  };
  // Also taken with no items here: the empty list makes the peer send all it has in the range.
  if (count <= kItemsThreshold) {
    ranges_out_.emplace_back(items_of(p.lo, p.hi, from, to));
    return;
  }
  // Split only while this turn stays within what the peer takes; past that
  // the range goes back whole with this side's fingerprint, and the peer
  // splits it.
  if (ranges_out_.size() + kSplit + ranges_left > limits_.max_ranges_per_turn) {
    // ranges_left kept one place free for each fingerprint still to be answered, so a turn taken
    // within the limit is answered within the same limit.
    ranges_out_.emplace_back(FingerprintPart{p.lo, p.hi, mine});
    return;
  }
  Bound lo = p.lo;
  for (std::size_t k = 0; k < kSplit; ++k) {
    // Multiplying before dividing spreads the remainder and leaves no gap, since one piece's b is
    // the next one's a. With a kSplit of 4, ten items would be cut at 0, 2, 5, 7 and 10.
    const std::size_t a = from + count * k / kSplit;
    const std::size_t b = from + count * (k + 1) / kSplit;
    // The outer bounds stay the peer's own, so whatever it holds before the first or after the
    // last item here is still covered.
    Bound hi = k + 1 == kSplit ? p.hi : snap_.bound_at(b);
    if (b - a <= kItemsThreshold) {
      ranges_out_.emplace_back(items_of(lo, hi, a, b));
    } else {
      ranges_out_.emplace_back(FingerprintPart{lo, hi, snap_.fingerprint(a, b)});
    }
    lo = std::move(hi);
  }
}

Result<void> Reconciler::fill_entries(std::vector<Part>& out) {
  for (std::size_t index : entries_out_) {
    const Entry& e = snap_.at(index).entry;
    // Read from the store as it is now, not from the snapshot, so a position that no longer has an
    // entry is skipped below.
    auto signed_entry = doc_.signed_entry(e.author, e.key);
    if (!signed_entry) return std::unexpected(signed_entry.error());
    if (!*signed_entry) continue;
    out.emplace_back(EntryPart{encode_signed_entry(**signed_entry)});
    ++stats_.entries_sent;
  }
  entries_out_.clear();
  return {};
}

Result<std::optional<std::vector<Part>>> Reconciler::end_of_turn() {
  // Counted before the check: with max_turns at 8, the ninth turn fails.
  if (++stats_.turns > limits_.max_turns) return peer_fault("it has taken more turns than any sync needs");
  std::vector<FingerprintPart> fingerprints = std::move(fingerprints_in_);
  fingerprints_in_.clear();
  for (std::size_t i = 0; i < fingerprints.size(); ++i)
    answer_fingerprint(fingerprints[i], fingerprints.size() - i - 1);
  const bool asked = peer_asks_;
  peer_asks_ = false;
  ranges_in_ = 0;
  wants_in_ = 0;
  range_bytes_in_ = 0;
  std::vector<Part> out = std::move(ranges_out_);
  ranges_out_.clear();
  if (!wants_out_.empty()) {
    // Overlapping lists can name a slot twice; unique drops only neighbours, hence the sort.
    std::sort(wants_out_.begin(), wants_out_.end());
    wants_out_.erase(std::unique(wants_out_.begin(), wants_out_.end()), wants_out_.end());
    for (std::size_t at = 0; at < wants_out_.size(); at += kMaxItemsPerPart) {
      const std::size_t end = std::min(wants_out_.size(), at + kMaxItemsPerPart);
      out.emplace_back(WantPart{std::vector<Digest>(wants_out_.begin() + static_cast<std::ptrdiff_t>(at),
                                                    wants_out_.begin() + static_cast<std::ptrdiff_t>(end))});
    }
    wants_out_.clear();
  }
  if (auto r = fill_entries(out); !r) return std::unexpected(r.error());
  if (!asked) {
    // The peer's turn held entries only: the sync is over, and nothing this
    // side could still send was asked for.
    return std::optional<std::vector<Part>>{};
  }
  // May be empty yet present: a peer that asked still gets a turn, which tells it that nothing
  // more is coming.
  return std::optional<std::vector<Part>>{std::move(out)};
}

}  // namespace platform::docs::sync
