/*
 * Condenses a pushdown summary into counts and warns about work done in memory over unbounded
 * backend fetches. UnboundedNotes::record sits in front of record_unbounded and holds back repeats
 * for shapes it remembers.
 */
#include "velid-webdata/observe/metrics.h"

#include <set>

#include "platform/log/log.h"

namespace velid_webdata_observe::metrics {

PushdownMetrics PushdownMetrics::from_summary(const velid_webdata_planner::summary::PushdownSummary& summary) {
  using K = velid_webdata_planner::summary::Placement::Kind;
  PushdownMetrics m;
  m.fully_residual = summary.is_fully_residual();
  for (const auto& p : summary.placements) {
    ++m.nodes;
    switch (p.placement.kind) {
      // A pushed node skips the reason count below, so reasons covers only residual and split
      // nodes.
      case K::Push: ++m.pushed; continue;
      case K::Residual: ++m.residual; break;
      case K::Split: ++m.split; break;
    }
    ++m.reasons[p.placement.reason.code()];
  }
  // A split node counts in nodes but not in pushed: 2 pushed, 1 split and 1 residual give 0.5. No
  // nodes at all give 1.0, which avoids dividing by zero.
  m.pushdown_ratio = m.nodes == 0 ? 1.0 : static_cast<double>(m.pushed) / static_cast<double>(m.nodes);
  return m;
}

void record_unbounded(std::string_view request, const std::vector<velid_webdata_planner::bound::Unbounded>& found) {
  if (found.empty()) return;
  std::vector<std::string> entries;
  // The set names each backend once, in sorted order.
  std::set<std::string> backends;
  for (const auto& u : found) {
    for (const auto& s : u.sources) entries.push_back(std::string(u.what) + " on `" + s + "`");
    for (const auto& b : u.backends) backends.insert(b.name.str());
  }
  // Only the joined texts wait for the level: they are built for an event that is written.
  static constexpr platform::log::Callsite kSite{"velid_webdata::unbounded_residual", platform::log::Level::warn};
  static platform::log::Interest interest;
  if (!interest.enabled(kSite)) return;
  std::string found_text;
  for (const auto& e : entries) found_text += (found_text.empty() ? "" : ", ") + e;
  std::string backend_text;
  for (const auto& b : backends) backend_text += (backend_text.empty() ? "" : ",") + b;
  constexpr std::string_view kMessage = "ran in memory over every row of an unbounded backend fetch";
  platform::log::emit(kSite, kMessage,
                      {{"message", kMessage}, {"request", request}, {"found", found_text}, {"backends", backend_text}});
}

void UnboundedNotes::record(std::optional<std::uint64_t> shape, std::string_view request,
                            const std::vector<velid_webdata_planner::bound::Unbounded>& found) {
  if (found.empty()) return;
  // Without a shape there is nothing to remember, so each call warns.
  if (shape) {
    std::lock_guard lock(mutex_);
    if (warned_.contains(*shape)) return;
    // Once the set is full, a new shape is not remembered and warns each time it comes up. The
    // lock ends with this block, before anything is logged.
    if (warned_.size() < kMaxShapes) warned_.insert(*shape);
  }
  record_unbounded(request, found);
}

}  // namespace velid_webdata_observe::metrics
