#include "host/desktop/input_dispatch/dispatch.h"

#include <algorithm>
#include <limits>

#include "host/capture/window_query/window_query.h"
#include "host/desktop/input_dispatch/release.h"
#include "host/platform/input_telemetry/counters.h"
#include "host/platform/input_telemetry/histogram.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/log.h"

namespace tavric_host::input_dispatch {
namespace {

using input::ClientMessage;
using input::InjectorItem;
using input_telemetry::Counter;
using input_telemetry::Kind;
using input_telemetry::Timed;
namespace tel = input_telemetry;
namespace auth = input_authority;

constexpr const char* kDispatchLog = "tavric_host::input_dispatch";

bool is_user_activity(const ClientMessage& m) {
  return m.is<ClientMessage::PointerMove>() || m.is<ClientMessage::PointerMoveRel>() ||
         m.is<ClientMessage::PointerButton>() || m.is<ClientMessage::PointerClick>() ||
         m.is<ClientMessage::PointerAxis>() || m.is<ClientMessage::Key>() || m.is<ClientMessage::Mods>() ||
         m.is<ClientMessage::Text>() || m.is<ClientMessage::Touch>();
}

void refuse_stale(std::uint64_t stamp, std::uint64_t current) {
  TAVRIC_DEBUG(kDispatchLog, "input: refusing a command admitted under an authority that is no longer in force",
               {"stamp", stamp}, {"current", current});
  tel::bump(Counter::RefusedStaleAuthority);
}

bool same_route(const stream_mgr::InputRoute& a, const stream_mgr::InputRoute& b) { return a == b; }

// The aim of a live route: a display, or the window's bounds with its owner.
std::optional<control::AimResolution> resolve_window(std::uint64_t window) {
  if (window > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const auto t = window_query::window_target_direct(static_cast<std::uint32_t>(window));
  if (!t) return std::nullopt;
  return control::AimResolution{.resolved = {control::GlobalRect{t->x, t->y, t->w, t->h}},
                                .reach_pending = false,
                                .owner_pid = t->pid,
                                .window = window};
}

ClientMessage aim_message(const control::ResolvedAim& aim) {
  if (const auto* d = std::get_if<control::ResolvedAim::Display>(&aim.aim)) {
    return ClientMessage(ClientMessage::SetDisplay{d->id});
  }
  const auto& r = std::get<control::GlobalRect>(aim.aim);
  return ClientMessage(ClientMessage::SetTargetRect{r.x, r.y, r.w, r.h});
}

DispatchOutcome dispatch_routed_op(const ClientMessage& m, const std::optional<control::AimResolution>& aim,
                                   DispatchContext& ctx) {
  Timed timed(Kind::Dispatch);
  const auto* a = m.get_if<ClientMessage::PointerAxis>();
  if (a != nullptr && a->at && aim) return ctx.backend.dispatch_with_target(m, *aim);
  return ctx.backend.dispatch(m);
}

}  // namespace

// ---- the aim cache ----

std::optional<std::optional<control::AimResolution>> AimResolutionCache::find(const stream_mgr::InputRoute& route,
                                                                              Instant now) {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (!same_route(e.route, route)) continue;
    if (std::chrono::duration_cast<std::chrono::seconds>(now - e.at).count() != 0) return std::nullopt;
    return e.resolution;
  }
  return std::nullopt;
}

void AimResolutionCache::put(const stream_mgr::InputRoute& route, std::optional<control::AimResolution> resolution,
                             Instant now) {
  std::lock_guard lock(mu_);
  for (auto& e : entries_) {
    if (same_route(e.route, route)) {
      e.resolution = resolution;
      e.at = now;
      return;
    }
  }
  if (entries_.size() >= kCapacity) {
    auto victim = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return std::chrono::duration_cast<std::chrono::seconds>(now - e.at).count() >= 1;
    });
    if (victim == entries_.end()) {
      victim = std::min_element(entries_.begin(), entries_.end(),
                                [](const Entry& x, const Entry& y) { return x.at < y.at; });
    }
    *victim = entries_.back();  // the last entry takes its place
    entries_.pop_back();
    tel::bump(Counter::ResolveEvicted);
  }
  entries_.push_back({route, resolution, now});
}

std::size_t AimResolutionCache::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool AimResolutionCache::contains(const stream_mgr::InputRoute& route) {
  std::lock_guard lock(mu_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return same_route(e.route, route); });
}

// ---- the aim state ----

std::optional<control::ResolvedAim> ReferenceState::applied_target() {
  std::lock_guard lock(target_mu_);
  return target_;
}
void ReferenceState::set_applied_target(control::ResolvedAim aim) {
  std::lock_guard lock(target_mu_);
  target_ = aim;
}
std::optional<PendingAim> ReferenceState::pending_aim() {
  std::lock_guard lock(pending_mu_);
  if (!pending_) return std::nullopt;
  return PendingAim{pending_->message.clone(), pending_->stamp};
}
void ReferenceState::set_pending_aim(input::ClientMessage message, std::uint64_t stamp) {
  std::lock_guard lock(pending_mu_);
  pending_.emplace(PendingAim{std::move(message), stamp});
}
void ReferenceState::drop_pending_aim() {
  std::lock_guard lock(pending_mu_);
  pending_.reset();
}
void ReferenceState::retire_pending_aim_for(std::uint64_t stamp) {
  std::lock_guard lock(pending_mu_);
  if (pending_ && pending_->stamp == stamp) pending_.reset();
}
std::optional<input::RouteRef> ReferenceState::applied_route() {
  std::lock_guard lock(route_mu_);
  return route_;
}
void ReferenceState::set_applied_route(std::optional<input::RouteRef> route) {
  std::lock_guard lock(route_mu_);
  route_ = route;
}
void ReferenceState::clear_applied_route_if(const input::RouteRef& route) {
  std::lock_guard lock(route_mu_);
  if (route_ && *route_ == route) route_.reset();
}

// ---- bookkeeping of raw messages ----

void note_raw_aim_barrier(const ClientMessage& message, ReferenceState& state) {
  if (const auto* r = message.get_if<ClientMessage::SetTargetRect>()) {
    state.set_applied_target(control::ResolvedAim{control::GlobalRect{r->x, r->y, r->w, r->h}});
  } else if (const auto* d = message.get_if<ClientMessage::SetDisplay>()) {
    state.set_applied_target(control::ResolvedAim{control::ResolvedAim::Display{d->id}});
  } else {
    return;
  }
  state.set_applied_route(std::nullopt);
  state.drop_pending_aim();
}

void remember_unapplied_raw(const ClientMessage& message, std::uint64_t stamp, DispatchContext& ctx) {
  if (const auto* b = message.get_if<ClientMessage::PointerButton>()) {
    if (b->s == 0) ctx.ledger.mark_release_owed(b->b);
  } else if (const auto* k = message.get_if<ClientMessage::Key>()) {
    if (k->s == 0) ctx.ledger.mark_key_release_owed(k->c);
  } else if (const auto* m = message.get_if<ClientMessage::Mods>()) {
    if (m->d != ctx.ledger.applied_mods()) ctx.ledger.owe_mods(m->d);
  } else if (message.is<ClientMessage::SetDisplay>() || message.is<ClientMessage::SetTargetRect>()) {
    ctx.state.set_pending_aim(message.clone(), stamp);
  }
}

RawResult dispatch_raw(const ClientMessage& message, std::uint64_t stamp, DispatchContext& ctx) {
  bool settled = true;
  for (const auto button : ctx.ledger.buttons_owed()) {
    settled = release_button_with_ledger(ctx.backend, ctx.ledger, button, true) && settled;
  }
  settled = settle_keyboard_debt_with_ledger(ctx.backend, ctx.ledger) && settled;
  if (!settled) {
    if (ctx.backend.is_supported(message)) remember_unapplied_raw(message, stamp, ctx);
    tel::bump(Counter::AbortedRelease);
    return kRawUnsettled;
  }

  if (auto pending = ctx.state.pending_aim(); pending && pending->stamp == stamp) {
    tel::bump(Counter::AimReplayed);
    const auto out = dispatch_measured(ctx.backend, pending->message);
    if (out == DispatchOutcome::Applied) {
      ctx.ledger.track_into(pending->message, std::nullopt);
      note_raw_aim_barrier(pending->message, ctx.state);
    } else {
      count_unapplied(out);
      if (ctx.backend.is_supported(message)) remember_unapplied_raw(message, stamp, ctx);
      tel::bump(Counter::AbortedAim);
      return kRawAimNotReplayed;
    }
  }

  const auto out = dispatch_measured(ctx.backend, message);
  if (out == DispatchOutcome::Applied) {
    ctx.ledger.track_into(message, std::nullopt);
    note_raw_aim_barrier(message, ctx.state);
    return kRawApplied;
  }
  count_unapplied(out);
  if (out != DispatchOutcome::Unsupported) remember_unapplied_raw(message, stamp, ctx);
  return kRawNotApplied;
}

namespace {
// Steps 1–2 of a routed transaction: the aim of the previewed route, from the
// cache unless the batch raises, before the source lock is taken.
std::optional<control::AimResolution> previewed_aim(const stream_mgr::RouteCheck& preview,
                                                    const input::RoutedPointerBatch& batch, DispatchContext& ctx) {
  std::optional<control::AimResolution> aim;
  if (preview.kind == stream_mgr::RouteCheck::Kind::Route) {
    const auto& r = preview.route;
    if (r.source.kind == stream_mgr::SourceSel::Kind::Display) {
      aim = control::AimResolution{.resolved = {control::ResolvedAim::Display{static_cast<std::uint32_t>(r.source.id)}},
                                   .owner_pid = 0,
                                   .window = 0};
    } else {
      const Instant now = ctx.now();
      std::optional<std::optional<control::AimResolution>> cached;
      if (!batch.raise) {
        Timed timed(Kind::ResolveCached);
        cached = ctx.state.cache().find(r, now);
      }
      if (cached) {
        tel::bump(Counter::ResolveHit);
        aim = *cached;
      } else {
        tel::bump(batch.raise ? Counter::ResolveForcedFresh : Counter::ResolveMiss);
        Timed timed(Kind::ResolveUncached);
        aim = resolve_window(r.source.id);
        ctx.state.cache().put(r, aim, now);
      }
    }
  }
  return aim;
}
}  // namespace

void run_pointer_transaction(input::RoutedPointerBatch batch, DispatchContext& ctx) {
  using RC = stream_mgr::RouteCheck::Kind;
  const stream_mgr::StreamId sid(batch.sid);
  const input::RouteRef route_ref{batch.sid, batch.confirm_gen};

  // 1–2: the previewed route and its aim, before taking the source lock.
  const auto preview = stream_mgr::preview_input_route(sid, batch.confirm_gen);
  std::optional<control::AimResolution> aim = previewed_aim(preview, batch, ctx);

  if (ctx.after_resolve) ctx.after_resolve();

  // 3: validate under the source lock, held to the end.
  // The wait is measured once, as the guard's and the pointer guard's; the
  // hold starts where it ended.
  const stream_mgr::SourceVersionGuard guard(Kind::PointerGuardWait);
  Timed hold(Kind::PointerGuardHold, guard.acquired_at());
  const auto check = stream_mgr::validate_input_version(guard, sid, batch.confirm_gen);
  if (check.kind == RC::Stale) {
    TAVRIC_DEBUG(kDispatchLog, "input: routed operation refused — its source version moved or is not a live target",
                 {"sid", batch.sid}, {"confirm_gen", batch.confirm_gen}, {"ops", batch.ops.size()});
    tel::bump(Counter::RefusedNotTarget);
    return;
  }
  if (check.kind == RC::Route) {
    if (preview.kind == RC::Route && !same_route(preview.route, check.route)) {
      TAVRIC_DEBUG(kDispatchLog,
                   "input: routed operation refused — its source moved while its target was being resolved",
                   {"sid", batch.sid});
      tel::bump(Counter::RefusedMoved);
      return;
    }
    if (preview.kind != RC::Route || !aim) {
      TAVRIC_DEBUG(kDispatchLog, "input: routed operation dropped — target could not be aimed", {"sid", batch.sid});
      tel::bump(Counter::RefusedUnaimable);
      return;
    }
  } else {
    aim.reset();  // the stream is not routed
  }

  // 4: release what other routes left held.
  const auto settle = ctx.ledger.buttons_to_settle(route_ref);
  bool settled = settle_buttons_with_ledger(ctx.backend, ctx.ledger, settle);
  settled = settle_keyboard_debt_with_ledger(ctx.backend, ctx.ledger) && settled;
  if (!settled) {
    TAVRIC_WARN(kDispatchLog,
                "input: could not settle the held input; the operation is abandoned and it stays in the ledger for "
                "the next attempt",
                {"sid", batch.sid}, {"confirm_gen", batch.confirm_gen});
    tel::bump(Counter::AbortedRelease);
    return;
  }

  // 5–6: raise on a new gesture, then bring the backend's target to the aim.
  if (aim) {
    // The applied route is read (under its lock) only for a gesture that raises.
    if (batch.raise && aim->window != 0 && ctx.state.applied_route() != route_ref) {
      Timed raising(Kind::Raise);
      if (ctx.backend.raise(*aim) != DispatchOutcome::Applied) {
        tel::bump(Counter::PlatformFailed);
        tel::bump(Counter::AbortedRaise);
        return;
      }
    }
    if (ctx.state.applied_target() == aim->resolved) {
      tel::bump(Counter::AimSuppressed);
    } else {
      const auto out = dispatch_measured(ctx.backend, aim_message(aim->resolved));
      if (out != DispatchOutcome::Applied) {
        count_unapplied(out);
        tel::bump(Counter::AbortedAim);
        return;
      }
      ctx.state.set_applied_target(aim->resolved);
      ctx.state.drop_pending_aim();
    }
  }

  // 7–8: the operation itself; the first message the platform refuses drops the rest.
  ctx.state.set_applied_route(route_ref);
  for (const auto& m : batch.ops) {
    const auto out = dispatch_routed_op(m, aim, ctx);
    if (out == DispatchOutcome::Applied) {
      ctx.ledger.track_into(m, route_ref);
      continue;
    }
    count_unapplied(out);
    if (const auto* b = m.get_if<ClientMessage::PointerButton>(); b != nullptr && b->s == 0) {
      ctx.ledger.mark_release_owed(b->b);
    }
    TAVRIC_WARN(kDispatchLog,
                "input: the platform did not apply an operation message; the rest of the operation is abandoned "
                "rather than delivered against a state the person did not create",
                {"sid", batch.sid});
    tel::bump(Counter::AbortedOperation);
    return;
  }
}

void dispatch_item(InjectorItem item, DispatchContext& ctx) {
  const std::uint64_t s = ctx.authority.state().load(std::memory_order_acquire);
  const std::uint64_t current = auth::epoch_of(s);
  const bool live = auth::is_live(s);

  struct Gate {
    std::uint64_t stamp;
    bool ok;
  };
  const Gate gate = std::visit(
      [&](const auto& v) -> Gate {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, InjectorItem::Input>) return {v.stamp, live && v.stamp == current};
        if constexpr (std::is_same_v<V, input::RoutedPointerBatch>) return {v.stamp, live && v.stamp == current};
        if constexpr (std::is_same_v<V, InjectorItem::Recover>) return {v.epoch, !live && v.epoch == current};
        if constexpr (std::is_same_v<V, InjectorItem::ReleaseAll>) return {v.epoch, v.epoch == current};
        if constexpr (std::is_same_v<V, InjectorItem::RetireRoute>) return {v.epoch, v.epoch == current};
      },
      item.value);
  if (!gate.ok) {
    refuse_stale(gate.stamp, current);
    if (auto* r = std::get_if<InjectorItem::Recover>(&item.value); r != nullptr && r->ack) {
      r->ack->answer(auth::Recovery::superseded());
    }
    if (auto* r = std::get_if<InjectorItem::RetireRoute>(&item.value); r != nullptr && r->ack) {
      r->ack->answer(input::RetireOutcome::Superseded);
    }
    return;
  }

  const bool activity = std::visit(
      [](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, InjectorItem::Input>) return is_user_activity(v.message);
        if constexpr (std::is_same_v<V, input::RoutedPointerBatch>) {
          return std::any_of(v.ops.begin(), v.ops.end(), [](const ClientMessage& m) { return is_user_activity(m); });
        }
        return false;
      },
      item.value);
  if (activity) LAST_INPUT_US.store(media_core::frame::wallclock_us(), std::memory_order_relaxed);

  if (auto* in = std::get_if<InjectorItem::Input>(&item.value)) {
    (void)dispatch_raw(in->message, in->stamp, ctx);
  } else if (auto* batch = std::get_if<input::RoutedPointerBatch>(&item.value)) {
    run_pointer_transaction(std::move(*batch), ctx);
  } else if (std::holds_alternative<InjectorItem::ReleaseAll>(item.value)) {
    (void)release_everything_with_ledger(ctx.backend, ctx.ledger);
  } else if (auto* rec = std::get_if<InjectorItem::Recover>(&item.value)) {
    auth::Recovery r = auth::Recovery::incomplete();
    if (release_everything_with_ledger(ctx.backend, ctx.ledger)) {
      r = ctx.authority.publish_recovered(rec->epoch);
      if (r.kind == auth::Recovery::Kind::Recovered) ctx.state.retire_pending_aim_for(rec->epoch);
    }
    if (rec->ack) rec->ack->answer(r);
  } else if (auto* ret = std::get_if<InjectorItem::RetireRoute>(&item.value)) {
    const input::RouteRef route{ret->sid, ret->confirm_gen};
    bool all = true;
    {
      const stream_mgr::SourceVersionGuard guard(Kind::RetireGuardWait);
      Timed hold(Kind::RetireGuardHold, guard.acquired_at());
      const auto buttons = ctx.ledger.buttons_applied_under(route);
      if (!buttons.empty()) {
        TAVRIC_INFO(kDispatchLog, "input: retiring a route — releasing the pointer buttons it applied",
                    {"sid", ret->sid}, {"confirm_gen", ret->confirm_gen}, {"buttons", buttons.size()});
        for (const auto b : buttons) all = release_button_with_ledger(ctx.backend, ctx.ledger, b, true) && all;
      }
      ctx.state.clear_applied_route_if(route);
    }
    if (ret->ack) ret->ack->answer(all ? input::RetireOutcome::Retired : input::RetireOutcome::StillHeld);
  }
}

}  // namespace tavric_host::input_dispatch
