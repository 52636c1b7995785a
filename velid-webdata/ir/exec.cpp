/*
 * Picks the timeout for a backend and keeps the record of writes as a vector ordered by source.
 * Lookup, insertion and merging all rely on binary search over that order.
 */
#include "velid-webdata/ir/exec.h"

#include <algorithm>

namespace velid_webdata_ir::exec {

TimeSpan CostLimits::timeout_for(const source::BackendId& backend) const {
  const auto it = backend_timeouts.find(backend);
  return it != backend_timeouts.end() ? it->second : backend_timeout;
}

namespace {
auto lower(std::vector<SetEffects>& v, const source::SourceRef& s) {
  return std::lower_bound(v.begin(), v.end(), s,
                          [](const SetEffects& e, const source::SourceRef& k) { return e.source < k; });
}
}  // namespace

const SetEffects* WriteEffects::get(const source::SourceRef& source) const {
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), source,
                                   [](const SetEffects& e, const source::SourceRef& k) { return e.source < k; });
  return it != entries_.end() && it->source == source ? &*it : nullptr;
}

// The reference lasts only until the next insertion, which may move the entries.
SetEffects& WriteEffects::set_mut(const source::SourceRef& source) {
  auto it = lower(entries_, source);
  if (it != entries_.end() && it->source == source) return *it;
  SetEffects fresh;
  fresh.source = source;
  // Inserting at the lower bound keeps the order without a sort.
  return *entries_.insert(it, std::move(fresh));
}

void WriteEffects::merge(WriteEffects other) {
  for (auto& e : other.entries_) {
    SetEffects& into = set_mut(e.source);
    // The keys are moved out of the by-value argument and appended after those present; duplicates
    // stay.
    auto append = [](auto& to, auto& from) {
      to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    };
    append(into.inserted, e.inserted);
    append(into.updated, e.updated);
    append(into.rekeyed, e.rekeyed);
    append(into.deleted, e.deleted);
    // Once either side is incomplete, the merged entry stays incomplete.
    into.unlisted = into.unlisted || e.unlisted;
  }
}

}  // namespace velid_webdata_ir::exec
