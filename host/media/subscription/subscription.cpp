/*
 * Works out which live streams a session receives, from either the default rule or the committed
 * list. `plan` filters and checks a request without changing state, `commit` stores the result,
 * and `set_cap` may shorten it. All three lean on `effective`, which is recomputed from the live
 * list passed to each call.
 */
#include "host/media/subscription/subscription.h"

#include <algorithm>

namespace tavric_host::subscription {

namespace {

// Sorted and free of duplicates, as `contains` needs for its binary search and `plan` needs to
// count distinct ids against the cap.
std::vector<StreamId> normalised(std::span<const StreamId> ids) {
  std::vector<StreamId> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool contains(const std::vector<StreamId>& sorted, StreamId id) {
  return std::binary_search(sorted.begin(), sorted.end(), id);
}

}  // namespace

std::vector<StreamId> Subscription::effective(std::span<const StreamId> live) const {
  const std::vector<StreamId> alive = normalised(live);
  std::vector<StreamId> out;
  if (committed_) {
    for (StreamId id : desired_) {
      if (contains(alive, id)) out.push_back(id);
    }
    return out;
  }
  // The default set: the primary stream first, then the others ascending.
  if (contains(alive, 0) && out.size() < cap_) out.push_back(0);
  for (StreamId id : alive) {
    if (out.size() >= cap_) break;
    if (id != 0) out.push_back(id);
  }
  return out;
}

std::expected<SubscriptionPlan, SubscriptionPlanError> Subscription::plan(std::span<const StreamId> requested,
                                                                          std::span<const StreamId> live) const {
  if (requested.size() > kMaxRequest) {
    return std::unexpected(SubscriptionPlanError{SubscriptionPlanError::Kind::TooMany, requested.size(), 0});
  }
  const std::vector<StreamId> alive = normalised(live);
  std::vector<StreamId> kept;
  for (StreamId id : normalised(requested)) {
    if (contains(alive, id)) kept.push_back(id);
  }
  if (kept.size() > cap_) {
    return std::unexpected(SubscriptionPlanError{SubscriptionPlanError::Kind::OverCap, kept.size(), cap_});
  }
  // Must be worked out before `kept` is moved into the plan.
  const bool changed = kept != effective(live);
  return SubscriptionPlan{std::move(kept), changed};
}

// Neither sorts nor checks the cap, so `list` should come from `plan`; the order stored here
// decides which ids `set_cap` cuts.
std::vector<StreamId> Subscription::commit(std::span<const StreamId> list, std::span<const StreamId> live) {
  committed_ = true;
  desired_.assign(list.begin(), list.end());
  return effective(live);
}

bool Subscription::set_cap(std::size_t cap, std::span<const StreamId> live) {
  const std::vector<StreamId> before = effective(live);
  cap_ = std::max<std::size_t>(cap, 1);
  peak_ = std::max(peak_, cap_);
  // Cuts the tail for good: [3, 5] under cap 1 becomes [3], and 5 stays gone when the cap rises.
  if (committed_ && desired_.size() > cap_) desired_.resize(cap_);
  return effective(live) != before;
}

}  // namespace tavric_host::subscription
