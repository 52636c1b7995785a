// One viewer session's set of subscribed video streams: given the streams
// that exist now (the live list), which ones the session receives. Until the
// viewer's first accepted subscription it receives a default set (the primary
// stream first, then the other live streams, up to its cap); afterwards
// exactly the streams it asked for that still exist.
//
//   Subscription sub;                                  // cap 1, nothing committed
//   auto planned = sub.plan(requested, live);          // TooMany / OverCap, or a plan
//   if (planned) publish(sub.commit(planned->list, live));
//   bool changed = sub.set_cap(viewer_capacity, live);
//
// Pure computations on the values passed in; callers keep it behind the
// session's mutex. A plan is made under one lock and committed under another,
// so the caller commits exactly what it planned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace tavric_host::subscription {

using StreamId = std::uint32_t;

inline constexpr std::size_t kMaxRequest = 32;

struct SubscriptionPlan {
  std::vector<StreamId> list;
  bool changed = false;  // the list differs from the current effective set

  friend bool operator==(const SubscriptionPlan&, const SubscriptionPlan&) = default;
};

struct SubscriptionPlanError {
  enum class Kind : std::uint8_t { TooMany, OverCap };
  Kind kind = Kind::TooMany;
  std::size_t count = 0;  // TooMany: ids requested; OverCap: live ids kept
  std::size_t cap = 0;    // OverCap only

  friend bool operator==(const SubscriptionPlanError&, const SubscriptionPlanError&) = default;
};

class Subscription {
 public:
  std::vector<StreamId> effective(std::span<const StreamId> live) const;
  std::expected<SubscriptionPlan, SubscriptionPlanError> plan(std::span<const StreamId> requested,
                                                              std::span<const StreamId> live) const;
  // Commits a planned list; answers the new effective set.
  std::vector<StreamId> commit(std::span<const StreamId> list, std::span<const StreamId> live);
  // Sets the cap (at least 1); true when the effective set changed.
  bool set_cap(std::size_t cap, std::span<const StreamId> live);

  const std::vector<StreamId>& desired() const { return desired_; }
  std::size_t cap() const { return cap_; }
  std::size_t peak() const { return peak_; }
  bool committed() const { return committed_; }

 private:
  std::vector<StreamId> desired_;
  std::size_t cap_ = 1;
  std::size_t peak_ = 1;
  bool committed_ = false;
};

}  // namespace tavric_host::subscription
