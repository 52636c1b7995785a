// Helpers the custody checks share (checks.cpp, checks_10_19.cpp).
#pragma once

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host-control/invariants/checks/checks.h"

namespace tavric_host_control::invariants::check_support {

namespace ph = model::stream::phase;
using model::session::SessionPhase;
using model::stream::StreamRecord;

inline Violation violation(std::uint8_t invariant, std::string_view check, std::string_view detail) {
  return Violation{invariant, std::string(check), std::string(detail)};
}

template <typename Phase>
inline const Phase* as(const StreamRecord& row) {
  return row.phase.get_if<Phase>();
}

// Any phase whose record carries the named member.
template <typename F>
inline void visit_phase(const StreamRecord& row, F&& f) {
  std::visit(std::forward<F>(f), row.phase.value());
}

// Whether any value occurs twice; a sorted copy, no node allocations.
template <typename T>
inline bool dup(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return std::adjacent_find(values.begin(), values.end()) != values.end();
}

inline std::optional<ids::ChainLease> held_lease(const StreamRecord& row, bool* terminal_hold) {
  *terminal_hold = false;
  if (const auto* held = as<ph::FailedHeld>(row)) {
    *terminal_hold = held->hold == model::stream::Hold::Terminal;
    return held->lease;
  }
  std::optional<ids::ChainLease> lease;
  visit_phase(row, [&lease](const auto& phase) {
    using P = std::decay_t<decltype(phase)>;
    if constexpr (!std::is_same_v<P, ph::FailedHeld> && requires { phase.lease; }) lease = phase.lease;
  });
  return lease;
}

struct OpenEpisode {
  ids::ReadinessEpisodeId episode;
  ids::ChainLease lease;
  bool settling = false;
};

inline void carried_episode(const model::stream::CarriedPrior& prior, ids::ChainLease lease, bool settling,
                            std::vector<OpenEpisode>& out) {
  namespace pr = model::stream::prior;
  if (const auto* confirming = std::get_if<pr::Confirming>(&prior)) {
    out.push_back({confirming->episode, lease, settling});
  } else if (const auto* resuming = std::get_if<pr::Resuming>(&prior)) {
    out.push_back({resuming->episode, lease, settling});
  } else if (const auto* secure = std::get_if<pr::SecureResuming>(&prior); secure && secure->episode) {
    out.push_back({*secure->episode, lease, settling});
  }
}

inline std::vector<OpenEpisode> open_episodes(const HostState& state) {
  std::vector<OpenEpisode> open;
  for (const auto& [sid, row] : state.streams) {
    if (const auto* p = as<ph::ConfirmingRetarget>(row)) open.push_back({p->episode, p->lease, false});
    if (const auto* p = as<ph::PrimaryConfirming>(row)) open.push_back({p->episode, p->lease, false});
    if (const auto* p = as<ph::Resuming>(row)) open.push_back({p->episode, p->lease, false});
    if (const auto* p = as<ph::SecureResuming>(row); p && p->episode) open.push_back({*p->episode, p->lease, false});
    if (const auto* p = as<ph::PendingSwap>(row)) carried_episode(p->prior, p->lease, false, open);
    if (const auto* p = as<ph::SettlingSwap>(row)) carried_episode(p->prior, p->lease, true, open);
  }
  return open;
}

inline std::optional<IngressFence> fence_of(Snapshot snapshot, ids::SessionId session) {
  for (const auto& [id, fence] : snapshot->ingress_fences) {
    if (id == session) return fence;
  }
  return std::nullopt;
}

// A list sorted by a key, borrowed when the runtime already gave it in
// that order (it copies from ordered maps), copied and sorted otherwise.
template <typename T, typename Less>
class Sorted {
 public:
  Sorted(const std::vector<T>& given, Less less) : view_(&given) {
    if (std::is_sorted(given.begin(), given.end(), less)) return;
    copy_ = given;
    std::stable_sort(copy_.begin(), copy_.end(), less);
    view_ = &copy_;
  }
  const std::vector<T>& get() const noexcept { return *view_; }

 private:
  std::vector<T> copy_;
  const std::vector<T>* view_;
};

struct ByFirst {
  template <typename P>
  bool operator()(const P& a, const P& b) const {
    return a.first < b.first;
  }
};

// Each session's first fence entry, in session order: the runtime's own
// list when it already is that (it copies from an ordered map), else a copy.
class FirstFences {
 public:
  using Entry = std::pair<ids::SessionId, IngressFence>;
  explicit FirstFences(Snapshot snapshot) : view_(&snapshot->ingress_fences) {
    const auto& given = snapshot->ingress_fences;
    const auto ascending = [](const Entry& a, const Entry& b) { return a.first >= b.first; };
    if (std::adjacent_find(given.begin(), given.end(), ascending) == given.end()) return;
    const Sorted sorted(given, ByFirst{});
    copy_.reserve(sorted.get().size());
    for (const auto& entry : sorted.get()) {
      if (copy_.empty() || copy_.back().first != entry.first) copy_.push_back(entry);
    }
    view_ = &copy_;
  }
  FirstFences(const FirstFences&) = delete;
  FirstFences& operator=(const FirstFences&) = delete;
  const std::vector<Entry>& get() const noexcept { return *view_; }
  auto begin() const noexcept { return view_->begin(); }
  auto end() const noexcept { return view_->end(); }

 private:
  std::vector<Entry> copy_;
  const std::vector<Entry>* view_;
};

inline std::optional<IngressFence> find_fence(const std::vector<std::pair<ids::SessionId, IngressFence>>& fences,
                                              ids::SessionId session) {
  const auto found = std::lower_bound(fences.begin(), fences.end(), session,
                                      [](const auto& entry, ids::SessionId id) { return entry.first < id; });
  if (found == fences.end() || found->first != session) return std::nullopt;
  return found->second;
}

inline bool has_task(Snapshot snapshot, ids::SessionTaskLease task) {
  return std::find(snapshot->task_leases.begin(), snapshot->task_leases.end(), task) != snapshot->task_leases.end();
}

// The reply book's classes of the commands whose owners carry an operation.
constexpr auto kAddOrRemoveClass = static_cast<std::uint8_t>(command::ReplyClass::AddOrRemove);
constexpr auto kSwapOrFocusClass = static_cast<std::uint8_t>(command::ReplyClass::SwapOrFocus);
constexpr auto kSubscriptionClass = static_cast<std::uint8_t>(command::ReplyClass::SubscriptionOrCapture);

// The aimable routes in stream order (see recompute_aimable).
inline std::vector<std::pair<ids::StreamId, ids::Generation>> aimable_routes(const HostState& state) {
  std::vector<std::pair<ids::StreamId, ids::Generation>> candidates;
  for (const auto& [sid, row] : state.streams) {
    // A swap in flight keeps its row aimable only while the row it advertises
    // is still the live one: its chain was ready and running when the swap began.
    const auto* swap = as<ph::PendingSwap>(row);
    const auto* ready = swap != nullptr ? std::get_if<model::stream::prior::Ready>(&swap->prior) : nullptr;
    if (as<ph::Active>(row) != nullptr || (ready != nullptr && ready->activity.is_running()))
      candidates.emplace_back(sid, row.generation);
  }
  const ids::StreamId primary{0};
  auto without_primary = [&candidates, primary] {
    if (!candidates.empty() && candidates.front().first == primary) candidates.erase(candidates.begin());
  };
  if (state.control.is_stable() && state.primary_capture_enabled && !state.secure_desktop_active) {
    const auto controller =
        state.control.controller ? state.sessions.find(*state.control.controller) : state.sessions.end();
    bool everything = controller == state.sessions.end();
    if (!everything) {
      const auto& mode = controller->second.subscription;
      everything =
          mode.kind == model::session::SubscriptionMode::Kind::All ||
          (mode.kind == model::session::SubscriptionMode::Kind::Explicit &&
           std::find(mode.explicit_sids.begin(), mode.explicit_sids.end(), primary) != mode.explicit_sids.end());
    }
    if (!everything) without_primary();
    return candidates;
  }
  if (state.secure_desktop_active) {
    if (!candidates.empty() && candidates.front().first == primary)
      candidates.resize(1);
    else
      candidates.clear();
  }
  return candidates;
}

template <typename A, typename B>
inline bool same_routes(const A& a, const B& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x.first == y.first && x.second == y.second; });
}

// The outcome rules over the answer slots (outcome_deliveries.cpp): given
// the targets the host state owns and the receipts its pending catalog
// operations owe.
Finding check_outcome_slots(const CustodyInvariantSnapshot& snapshot,
                            const std::set<command::CommandOutcomeTarget>& state_owned,
                            const std::vector<ids::ReceiptTarget>& state_catalog_receipts);

}  // namespace tavric_host_control::invariants::check_support
