/*
 * Decides one session's requests to open, close, swap, focus and subscribe to streams, and answers
 * them on its outbox. A stream operation first passes a common refusal check, then does its
 * stream-manager work on the blocking pool, and only on success publishes the workspace and
 * accepts. A subscription is planned and committed under the subscription lock, published under a
 * new generation, and then waits for the media side's applied generation. A cap change shares that
 * state and publishing step but does not wait. Focus requests draw on a token budget of their own.
 */
#include "host/viewer_control/control/stream_requests/reference_streams.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "host/viewer_control/control/actor_authority.h"
#include "platform/log/log.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/time.h"

namespace tavric_host::control::authority {

namespace {

namespace rt = platform::runtime;
namespace sm = stream_mgr;

constexpr std::string_view kTarget = "tavric_host::control::authority";

// The stream budget: four at once, two more a second.
constexpr double kStreamTokens = 4;
// Half a second earns one token back, so a spent budget allows one more operation every 500 ms.
constexpr double kStreamRefill = 2;
// The focus budget: twenty at once, ten more a second.
constexpr double kFocusTokens = 20;
constexpr double kFocusRefill = 10;

std::string id_list(const std::vector<std::uint32_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

// The streams that exist for a subscription: the registry's active ones,
// and always the primary. The primary is the session's own picture, fed
// from its capture whether or not its row is registered yet (its capture
// registers it once it resolved its source, which a viewer's first
// subscription may come before): dropping it there would stop the picture
// until the viewer subscribed again.
std::vector<std::uint32_t> live_sids() {
  std::vector<std::uint32_t> live{0};
  for (const sm::StreamId sid : sm::active_sids()) {
    // A registered primary is already in the list; adding it here would list it twice.
    if (!sid.is_primary()) live.push_back(sid.value());
  }
  return live;
}

SessionFrame frame_item(FrameBuf frame) {
  return SessionFrame{SessionFrame::Frame{std::make_shared<const FrameBuf>(std::move(frame))}};
}

}  // namespace

std::chrono::seconds subscription_wait_bound(std::size_t max_cap) {
  // The cap is cut to 1000 before doubling, so a huge value cannot overflow. A cap of 1 gives 2 +
  // 7 = 9 s and 11 gives 29 s; 12 would give 31 s, which the ceiling turns into 30 s.
  const std::size_t media_bound = 2 * std::min<std::size_t>(max_cap, 1000) + 7;
  return std::min(std::chrono::seconds(static_cast<std::int64_t>(media_bound)), kSubscriptionWaitCeiling);
}

ReferenceStreams::ReferenceStreams(ReferenceStreamParts parts, ReferenceStreamChannels channels)
    : parts_(std::move(parts)),
      channels_(std::move(channels)),
      stream_rate_(kStreamTokens, kStreamRefill, kStreamTokens, rt::now()),
      focus_rate_(kFocusTokens, kFocusRefill, kFocusTokens, rt::now()) {}

std::size_t ReferenceStreams::cap() const {
  std::lock_guard held(subscription_lock_);
  return subscription_.cap();
}

void ReferenceStreams::capability_latched(bool wire_on, std::uint32_t max_streams) {
  // A registered session on the multistream wire keeps the host's extra
  // streams running while it is connected.
  if (wire_on && parts_.registry_session && parts_.ports.custody) {
    (void)parts_.ports.custody->note_capable(*parts_.registry_session);
  }
  // An advertised 0 becomes 1, and 32 under a host limit of 3 becomes 3. The inner max keeps the
  // upper bound at 1 or more, since std::clamp is undefined when its bounds cross.
  const std::size_t cap = std::clamp<std::size_t>(max_streams, 1, std::max<std::size_t>(sm::host_max_streams(), 1));
  {
    std::lock_guard held(subscription_lock_);
    // The same cap again returns before the budget is touched, so it costs nothing.
    if (subscription_.cap() == cap) return;
  }
  // A throttled change is dropped, not queued: the old cap stays until capabilities are latched
  // again with a token to spend.
  if (!stream_rate_.allow()) {
    TAVRIC_INFO(kTarget, "caps: cap change throttled", {"max_streams", max_streams});
    return;
  }
  const std::vector<std::uint32_t> live = live_sids();
  std::vector<std::uint32_t> effective;
  {
    std::lock_guard held(subscription_lock_);
    // The cap is stored even when this returns false, which means the effective set stays the
    // same: going from 3 to 2 with two live streams leaves nothing to log or publish.
    if (!subscription_.set_cap(cap, live)) return;
    effective = subscription_.effective(live);
  }
  TAVRIC_INFO(kTarget, "caps: effective stream cap changed", {"max_streams", max_streams}, {"effective", cap});
  // The generation is dropped because no request waits for it. With the wire off, the new cap
  // still counts for later subscriptions.
  if (wire_on) (void)publish_subs(subs_gen_lock_, subs_gen_, channels_.desired_subs, std::move(effective));
}

rt::Task<void> ReferenceStreams::answer(FrameBuf frame) {
  // A closed outbox drops the answer; the request was still handled.
  auto sending = channels_.outbox.send(frame_item(std::move(frame)));
  (void)co_await sending;
}

// The operation name and the reason are borrowed, so the caller must await this task while both
// are alive; callers here keep the name in their own frame and pass literals as reasons.
rt::Task<void> ReferenceStreams::refuse(const std::string& op, std::string_view reason) {
  auto sent = answer(stream_ack(op, false, {}, reason));
  co_await std::move(sent);
}

rt::Task<void> ReferenceStreams::accept(const std::string& op, std::vector<std::uint32_t> sids) {
  auto sent = answer(stream_ack(op, true, sids, ""));
  co_await std::move(sent);
}

// The refusal a stream operation gets before any of its work, in the order
// the viewer is told: the right to act, `primary` (the operation names the
// primary stream, which it may not touch), the supervisor, the operation
// budget (a token is spent only when everything before it passed), and,
// for an operation that opens a stream, the session's registration.
std::string_view ReferenceStreams::stream_op_refusal(std::string_view primary, bool opens) {
  if (!parts_.may_act()) return "not_authorized";
  if (!primary.empty()) return primary;
  if (!parts_.supervisor_enabled()) return "unsupported";
  if (!stream_rate_.allow()) return "rate_limited";
  // This comes after the budget, so an unregistered session's add or swap still spends a token.
  // Add and swap rely on it when they dereference the session id.
  if (opens && !parts_.registry_session) return "unsupported";
  return {};
}

rt::Task<void> ReferenceStreams::add(std::string op, std::string kind, std::uint64_t id) {
  const std::string_view refusal = stream_op_refusal({}, true);
  if (!refusal.empty()) {
    auto sent = refuse(op, refusal);
    co_await std::move(sent);
    co_return;
  }
  auto job = rt::spawn_blocking([ports = parts_.ports, kind, id, owner = *parts_.registry_session] {
    return apply_stream_add(ports, kind, id, owner);
  });
  auto done = co_await job;
  // Two results are nested: the outer one is empty when the job itself did not complete, the inner
  // one carries the add's own error.
  if (!done) {
    auto sent = refuse(op, "internal");
    co_await std::move(sent);
  } else if (!*done) {
    auto sent = answer(stream_add_refusal(op, done->error()));
    co_await std::move(sent);
  } else {
    if (parts_.ports.workspace) parts_.ports.workspace->publish();
    auto sent = accept(op, {(**done).value()});
    co_await std::move(sent);
  }
}

rt::Task<void> ReferenceStreams::remove(std::string op, std::uint32_t sid) {
  std::string_view refusal = stream_op_refusal(sid == 0 ? "primary_not_removable" : "", false);
  if (refusal.empty()) {
    auto job = rt::spawn_blocking([manager = parts_.ports.manager, sid] {
      return manager->close_stream_inner(sm::StreamId(sid), std::nullopt, false, 0);
    });
    auto done = co_await job;
    if (!done) {
      refusal = "internal";
    } else if (*done) {
      using K = sm::StreamError::Kind;
      // Here a value is the failure and an empty result is success, the reverse of add and swap.
      // Other kinds become "teardown_failed".
      refusal = (**done).kind == K::Busy           ? "busy"
                : (**done).kind == K::NoSuchStream ? "no_such_stream"
                                                   : "teardown_failed";
    }
  }
  if (!refusal.empty()) {
    auto sent = refuse(op, refusal);
    co_await std::move(sent);
    co_return;
  }
  if (parts_.ports.workspace) parts_.ports.workspace->publish();
  auto sent = accept(op, {sid});
  co_await std::move(sent);
}

rt::Task<void> ReferenceStreams::swap(std::string op, std::uint32_t sid, std::string kind, std::uint64_t id) {
  std::string_view refusal = stream_op_refusal(sid == 0 ? "primary_not_swappable" : "", true);
  if (!refusal.empty()) {
    auto sent = refuse(op, refusal);
    co_await std::move(sent);
    co_return;
  }
  auto job = rt::spawn_blocking([ports = parts_.ports, sid, kind, id, session = *parts_.registry_session] {
    return apply_stream_swap(ports, sm::StreamId(sid), kind, id, session);
  });
  auto done = co_await job;
  using K = sm::StreamError::Kind;
  if (!done) {
    refusal = "internal";
  } else if (!*done && done->error().kind == K::AlreadyOpen) {
    // The id sent back is the stream that holds the source, not the one to be swapped: if stream 1
    // shows window 7, swapping stream 2 to window 7 answers with [1].
    const std::vector<std::uint32_t> open{done->error().sid.value()};
    auto sent = answer(stream_ack(op, false, open, "already_open"));
    co_await std::move(sent);
    co_return;
  } else if (!*done) {
    refusal = done->error().kind == K::Busy           ? "busy"
              : done->error().kind == K::NoSuchStream ? "no_such_stream"
                                                      : "capture_failed";
  }
  // Each failure above has set a reason or returned, so below here both layers of done hold a
  // value.
  if (!refusal.empty()) {
    auto sent = refuse(op, refusal);
    co_await std::move(sent);
    co_return;
  }
  if (parts_.ports.workspace) parts_.ports.workspace->publish();
  confirm_swap_ready(parts_.ports, sm::StreamId(sid), (**done).first, (**done).second);
  auto sent = accept(op, {sid});
  co_await std::move(sent);
}

rt::Task<void> ReferenceStreams::focus(std::string op, std::uint32_t sid) {
  std::string_view refusal;
  // One snapshot of the lanes serves both the liveness check and the final choice of focus, so the
  // two cannot disagree.
  const std::vector<ladder_alloc::SubSlot> lanes = parts_.live_lanes();
  const bool live =
      std::any_of(lanes.begin(), lanes.end(), [sid](const ladder_alloc::SubSlot& l) { return l.sid == sid; });
  std::uint64_t owner_gen = 0;
  if (!parts_.may_act()) {
    refusal = "not_authorized";
  } else if (!live) {
    // Checked before the budget: a stale stream id costs nothing.
    refusal = "no_such_stream";
  } else if (!focus_rate_.allow()) {
    refusal = "rate_limited";
  } else {
    // The owner is the generation in this session's role when it has one. If the role says 4 and
    // control has moved to 6, the request below is refused with its token already spent.
    owner_gen = parts_.own_role_gen().value_or(parts_.controller_gen.current());
    if (!parts_.focus_request->set_requested_focus_owned(sid, owner_gen, parts_.controller_gen)) {
      TAVRIC_INFO(kTarget, "stream_focus refused — control moved", {"op", op}, {"sid", sid}, {"owner_gen", owner_gen});
      refusal = "not_authorized";
    }
  }
  if (!refusal.empty()) {
    auto sent = refuse(op, refusal);
    co_await std::move(sent);
    co_return;
  }
  // The focus in effect is worked out from the stored request and may be none; the eco cap and the
  // answer follow it, not the id asked for.
  const std::optional<std::uint32_t> effective =
      ladder_alloc::focus_against(*parts_.focus_request, lanes, parts_.controller_gen);
  parts_.eco_follows_focus(effective);
  TAVRIC_INFO(kTarget, "stream_focus accepted", {"op", op}, {"sid", sid},
              {"effective", effective ? std::to_string(*effective) : std::string("none")}, {"owner_gen", owner_gen});
  std::vector<std::uint32_t> sids;
  if (effective) sids.push_back(*effective);
  auto sent = accept(op, std::move(sids));
  co_await std::move(sent);
}

rt::Task<void> ReferenceStreams::primary_capture(std::string op) {
  auto sent = refuse(op, "unsupported");
  co_await std::move(sent);
}

rt::Task<std::expected<void, std::string>> ReferenceStreams::subscribe(std::string op,
                                                                       std::vector<std::uint32_t> sids) {
  std::string_view refusal;
  if (!parts_.supervised)
    refusal = "unsupported";
  else if (!parts_.multistream_latched())
    refusal = "no_multistream_wire";
  // The plan and the commit both use this one list, so a stream opened or closed in between does
  // not change what was planned.
  const std::vector<std::uint32_t> live = live_sids();
  std::expected<subscription::SubscriptionPlan, subscription::SubscriptionPlanError> plan;
  if (refusal.empty()) {
    std::lock_guard held(subscription_lock_);
    // The plan is filled only when nothing has refused the request yet, so the later checks test
    // refusal before looking at it.
    plan = subscription_.plan(sids, live);
  }
  if (refusal.empty() && !plan) {
    if (plan.error().kind == subscription::SubscriptionPlanError::Kind::TooMany) {
      TAVRIC_WARN(kTarget, "stream_sub raw vector too large", {"op", op}, {"got", plan.error().count});
      refusal = "too_many";
    } else {
      TAVRIC_INFO(kTarget, "stream_sub over cap", {"op", op}, {"want", plan.error().count}, {"cap", plan.error().cap});
      refusal = "over_cap";
    }
  }
  // An unchanged plan costs nothing of the budget.
  if (refusal.empty() && plan->changed && !stream_rate_.allow()) refusal = "rate_limited";
  if (!refusal.empty()) {
    // Every refusal is told in the log: a viewer that misses its answer
    // still leaves the reason behind.
    TAVRIC_DEBUG(kTarget, "stream_sub refused", {"op", op}, {"reason", refusal});
    auto sent = refuse(op, refusal);
    co_await std::move(sent);
    // A refused subscription returns success, because an error from here ends the session.
    co_return std::expected<void, std::string>{};
  }
  std::vector<std::uint32_t> accepted;
  {
    std::lock_guard held(subscription_lock_);
    accepted = subscription_.commit(plan->list, live);
  }
  TAVRIC_INFO(kTarget, "stream_sub accepted", {"op", op}, {"accepted", id_list(accepted)});
  // An unchanged subscription is published too, so it gets its own generation to wait for.
  const std::uint64_t gen = publish_subs(subs_gen_lock_, subs_gen_, channels_.desired_subs, accepted);
  auto applied = await_applied(std::move(op), gen, std::move(accepted));
  co_return co_await std::move(applied);
}

rt::Task<std::expected<void, std::string>> ReferenceStreams::await_applied(std::string op, std::uint64_t gen,
                                                                           std::vector<std::uint32_t> accepted) {
  std::size_t max_cap = 1;
  {
    std::lock_guard held(subscription_lock_);
    // The peak counts rather than the present cap: after a drop from 3 streams to 1 the wait is
    // still 13 s, not 9 s.
    max_cap = subscription_.peak();
  }
  // The deadline is fixed once, so a media side that keeps applying older generations cannot
  // stretch the wait.
  const rt::Instant deadline = rt::now() + subscription_wait_bound(max_cap);
  for (;;) {
    const std::uint64_t applied = *channels_.applied_gen.borrow();
    if (applied == gen) {
      auto sent = accept(op, std::move(accepted));
      co_await std::move(sent);
      co_return std::expected<void, std::string>{};
    }
    // The applied number may jump past this one: waiting for 2 and finding 5 means a later set
    // took its place.
    if (applied > gen) {
      TAVRIC_INFO(kTarget, "stream_sub superseded before it applied", {"op", op}, {"gen", gen});
      auto sent = refuse(op, "superseded");
      co_await std::move(sent);
      co_return std::expected<void, std::string>{};
    }
    auto wait = rt::timeout_at(deadline, channels_.applied_gen.changed());
    auto changed = co_await wait;
    // An empty outer result means the deadline passed; a failed inner one, below, means the sender
    // is gone.
    if (!changed) break;
    if (!*changed) {
      TAVRIC_WARN(kTarget, "stream_sub applied-wait failed — media side gone", {"op", op}, {"gen", gen});
      auto sent = refuse(op, "reconcile_failed");
      co_await std::move(sent);
      co_return std::expected<void, std::string>{};
    }
  }
  TAVRIC_ERROR(kTarget, "stream_sub applied-wait wedged past its bound — closing the session", {"op", op},
               {"gen", gen});
  // Offered without waiting: a full or closed outbox drops it.
  (void)channels_.outbox.try_send(frame_item(stream_ack(op, false, {}, "reconcile_timeout")));
  // Closed after the answer is offered. This path alone returns an error, which ends the session.
  parts_.close_carrier();
  co_return std::unexpected("media side failed to apply subscription gen " + std::to_string(gen) + " within bounds");
}

}  // namespace tavric_host::control::authority
