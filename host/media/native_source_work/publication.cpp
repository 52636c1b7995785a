/*
 * Shares the priced units of one access unit among its viewers' Works and hands each unit out
 * once. `publish_output` prices the reservations, `make` puts the results in a shared core and
 * registers it with each Work, and `claim` or `take` later moves an entry out. The core's mutex
 * guards the entries and the Work's mutex guards the list of registered cores. Destroying an entry
 * takes its Work's mutex, so no entry may be dropped while that mutex is held.
 */
#include "host/media/native_source_work/publication.h"

#include <algorithm>

namespace tavric_host::native_source_work {

namespace internal {
// The entry is moved out and returned, so whatever its destruction does happens in the caller,
// after the core's mutex is released.
std::optional<Encoded> take_from(PublicationCore& core, const Work& work) {
  std::lock_guard lock(core.mutex);
  auto it =
      std::find_if(core.entries.begin(), core.entries.end(), [&](const Encoded& e) { return e.work().same(work); });
  if (it == core.entries.end()) return std::nullopt;
  std::optional<Encoded> out(std::move(*it));
  // Order is not kept: taking A from [A, B, C] leaves [C, B]. The test avoids moving the last
  // entry onto itself.
  if (it != core.entries.end() - 1) *it = std::move(core.entries.back());
  core.entries.pop_back();
  return out;
}
}  // namespace internal

Publication::Publication(std::vector<EncodedItem> items) : items_(std::move(items)) {}

std::expected<Publication, std::string_view> Publication::make(std::vector<Encoded> entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (std::size_t j = i + 1; j < entries.size(); ++j) {
      if (!entries[i].work().same(entries[j].work())) continue;
      // The Work handles are copied first because the entries they come from are destroyed before
      // the Works are closed.
      std::vector<Work> works;
      works.reserve(entries.size());
      for (const Encoded& e : entries) works.push_back(e.work());
      entries.clear();
      for (const Work& w : works) w.close_because("explicit-or-lifecycle");
      return std::unexpected(std::string_view("duplicate viewer in source publication"));
    }
  }
  Publication out;
  out.core_ = std::make_shared<internal::PublicationCore>();
  // Registration runs over copied handles, since the entries move into the core and `take_from`
  // may reorder them during the loop.
  std::vector<Work> works;
  works.reserve(entries.size());
  for (const Encoded& e : entries) works.push_back(e.work());
  // The core is filled before any Work learns of it, so a Work that closes just after registering
  // finds its entry there to empty.
  out.core_->entries = std::move(entries);
  for (const Work& w : works) {
    const bool registered = w.with_state([&](State& s) {
      // The purge runs before the comparison, so expired references do not count against the
      // bound, and testing before the push keeps the list from passing it.
      if (s.purge_publications() >= kPublicationRegistryBound || s.closed) return false;
      s.publications.push_back(out.core_);
      return true;
    });
    if (!registered) {
      // This core never entered the Work's registry, so closing the Work cannot reach the entry;
      // it has to be taken out by hand.
      w.close_because("publication-registry-closed-or-full");
      auto dropped = internal::take_from(*out.core_, w);
    }
  }
  return out;
}

// Prefers the Work's own entry in the cached publication and otherwise makes a new frame charged
// with `cost`. Either way the result holds exactly one entry.
std::expected<Publication, std::string_view> Publication::cached_startup(const Work& work,
                                                                         const std::optional<Publication>& cached,
                                                                         std::uint64_t cost) {
  if (cost == 0) return std::unexpected(std::string_view("empty cached source work"));
  Publication out;
  out.core_ = std::make_shared<internal::PublicationCore>();
  if (cached) {
    if (auto entry = cached->take(work)) {
      // The entry has already left the cached publication here, so a refusal on this path drops it
      // instead of putting it back.
      if (work.snapshot().closed) return std::unexpected(std::string_view("cached source owner closed"));
      // The larger figure is used so that repricing never asks for less than the entry already
      // costs.
      if (auto priced = entry->packetized_cost(std::max(cost, entry->cost())); !priced) {
        return std::unexpected(priced.error());
      }
      out.core_->entries.push_back(std::move(*entry));
      return out;
    }
  }
  auto made = work.with_state([&](State& s) -> std::expected<std::shared_ptr<SourceFrame>, std::string_view> {
    if (s.closed) return std::unexpected(std::string_view("cached source owner closed"));
    // Both limits are tested before the total is written, so a refusal leaves the ledger
    // unchanged.
    const auto total = checked_add(s.total, cost);
    if (!total) return std::unexpected(std::string_view("cached source cost overflow"));
    if (s.unsent_frames == UINT32_MAX) return std::unexpected(std::string_view("cached source frame overflow"));
    s.total = *total;
    return SourceFrame::make_locked(work, s);
  });
  if (!made) return std::unexpected(made.error());
  out.core_->entries.push_back(Encoded::adopt(work, std::move(*made), cost));
  return out;
}

std::optional<Encoded> Publication::take(const Work& work) const {
  if (!core_) return std::nullopt;
  return internal::take_from(*core_, work);
}

// Finds this publication in the Work's list, unregisters it and everything before it, then empties
// the older cores of this Work's entries. A publication that is not in the list, such as one from
// `cached_startup`, drops nothing older and still yields its entry.
std::optional<Encoded> Publication::claim(const Work& work) const {
  if (!core_) return std::nullopt;
  std::vector<std::shared_ptr<internal::PublicationCore>> older;
  // Never upgrades a reference it keeps under the lock: a last handle
  // dropped there would drop its entries, which take this Work's mutex.
  work.with_state([&](State& s) {
    // Neither side ordering before the other means both share one control block, which identifies
    // the core without locking the weak reference.
    auto it = std::find_if(s.publications.begin(), s.publications.end(),
                           [&](const auto& weak) { return !weak.owner_before(core_) && !core_.owner_before(weak); });
    if (it == s.publications.end()) return;
    for (auto o = s.publications.begin(); o != it; ++o) {
      if (auto core = o->lock()) older.push_back(std::move(core));
    }
    // With [A, B, C] registered, claiming B leaves [C]; A's entry is then dropped below.
    s.publications.erase(s.publications.begin(), it + 1);
  });
  for (const auto& core : older) {
    auto stale = internal::take_from(*core, work);
  }
  // The older publications' last handles may go here: outside the Work's lock.
  older.clear();
  return take(work);
}

std::vector<NativeReceipt> Publication::native_output_proof() const {
  std::vector<NativeReceipt> out;
  if (!core_) return out;
  std::lock_guard lock(core_->mutex);
  for (const Encoded& e : core_->entries) {
    const NativeReceipt& r = e.source_frame()->native_receipt();
    if (!r) continue;
    // Receipts are compared by owner, not by pointer, so two clones of one claim's receipt count
    // once and the first found is kept.
    const bool seen = std::any_of(out.begin(), out.end(),
                                  [&](const NativeReceipt& o) { return o->owner_identity() == r->owner_identity(); });
    if (!seen) out.push_back(r);
  }
  return out;
}

// In the core form the count falls as viewers take their entries; the label form's count is fixed.
std::size_t Publication::size() const {
  if (!core_) return items_.size();
  std::lock_guard lock(core_->mutex);
  return core_->entries.size();
}

std::shared_ptr<const Publication> publish_output(std::vector<Encoding> work, std::span<const std::uint8_t> payload,
                                                  const NativeReceipt& expected, Instant now) {
  std::vector<Encoded> priced;
  std::vector<EncodedItem> labels;
  bool reserved = false;
  for (Encoding& w : work) {
    if (!w.holds_ledger()) {
      labels.push_back({w.work_id, payload.size()});
      continue;
    }
    reserved = true;
    // A refused reservation is left out, and the other viewers' units are still published.
    if (auto e = encoded_payload_with_context(std::move(w), payload, expected, now)) priced.push_back(std::move(*e));
  }
  // Labels carry no bytes: beside real reservations they add nothing.
  if (!reserved) return labels.empty() ? nullptr : std::make_shared<const Publication>(std::move(labels));
  // Every viewer refused still names a managed unit: an empty publication.
  auto made = Publication::make(std::move(priced));
  if (!made) return nullptr;
  return std::make_shared<const Publication>(std::move(*made));
}

}  // namespace tavric_host::native_source_work
