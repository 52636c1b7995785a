/*
 * Applies viewer input batches to the desktop backend and keeps account of what may still be held
 * down. A batch is checked against the installed record, its aim is resolved without a lock, and
 * under the record's lock older debts are settled, the backend is aimed and the messages go out in
 * order. What fails leaves its releases, modifier mask and last aim behind, in the ledger and the
 * pending aim, for the next batch; an ambiguous press also leaves a compensation for
 * `release_all`. Helpers that take the state expect the record's lock to be held. The two backends
 * above the executor supply window handling and the pasteboard.
 */
#include "host/desktop/actor_input/executor.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "host/capture/window_query/window_query.h"
#include "host/desktop/input_dispatch/dispatch.h"
#include "host/desktop/input_dispatch/release.h"
#include "host/desktop/window_reach/window_reach.h"
#include "host/desktop/window_resize/window_resize.h"
#include "host/platform/input_telemetry/histogram.h"
#include "media-core/frame/wallclock.h"
#include "platform/log/log.h"
#include "platform/mac/appkit/appkit.h"
#include "platform/runtime/panic.h"

namespace tavric_host::actor_input {

namespace {

using M = input::ClientMessage;
using input_dispatch::DispatchOutcome;
using tavric_host_control::command::InputQuarantineCause;

constexpr std::string_view kTarget = "tavric_host::actor_input";
// The resize bounds are inclusive: 160 by 120 and 8192 by 8192 pass, while a width of 159 or a
// height of 8193 is answered "invalid_size" before the route is resolved.
constexpr std::uint32_t kMinWidth = 160;
constexpr std::uint32_t kMinHeight = 120;
constexpr std::uint32_t kMaxSide = 8192;
constexpr auto kRaiseRepeat = std::chrono::seconds(1);

// Modifiers and text do not count as presses, so an ambiguous `Mods` defers the batch where an
// ambiguous button or key press quarantines it.
bool is_press(const M& m) {
  if (const auto* b = m.get_if<M::PointerButton>()) return b->s != 0;
  if (const auto* k = m.get_if<M::Key>()) return k->s != 0;
  return false;
}

std::uint32_t sid_of(const M& m) {
  if (const auto* b = m.get_if<M::PointerButton>()) return b->sid;
  if (const auto* p = m.get_if<M::PointerMove>()) return p->sid;
  return 0;
}

// Empty for anything but the two aim messages, which is how `note_aim_applied` knows to leave the
// remembered aim alone.
std::optional<control::ResolvedAim> aim_of(const M& m) {
  if (const auto* d = m.get_if<M::SetDisplay>()) return control::ResolvedAim{control::ResolvedAim::Display{d->id}};
  if (const auto* r = m.get_if<M::SetTargetRect>()) {
    return control::ResolvedAim{control::GlobalRect{r->x, r->y, r->w, r->h}};
  }
  return std::nullopt;
}

// The inverse of `aim_of`. Whatever is not a display must be a rectangle, since `std::get` throws
// on any other alternative.
M aim_message(const control::ResolvedAim& aim) {
  if (const auto* d = std::get_if<control::ResolvedAim::Display>(&aim.aim)) return M(M::SetDisplay{d->id});
  const auto& r = std::get<control::GlobalRect>(aim.aim);
  return M(M::SetTargetRect{r.x, r.y, r.w, r.h});
}

// Window 0 stands for a target without a window. Raising it counts as applied, a refocus on it
// succeeds without work, and a resize is refused.
bool has_window(const control::AimResolution& aim) { return aim.window != 0; }

class ScreenReach final : public control::WindowReach {
 public:
  std::optional<control::GlobalRect> bring_on_screen(std::int32_t owner_pid, std::uint64_t window) override {
    const auto r = window_reach::mac(owner_pid, window);
    if (!r) return std::nullopt;
    return control::GlobalRect{r->x, r->y, r->width, r->height};
  }
};

}  // namespace

// None unless the message is a button press with a known arrival time. Whole milliseconds, rounded
// down: received at 100.0 ms and applied at 112.9 ms gives 12. An arrival time at or after `now`
// gives 0, so the unsigned result cannot wrap.
std::optional<std::uint64_t> press_apply_delay_ms(const M& message, std::optional<Instant> received, Instant now) {
  const auto* b = message.get_if<M::PointerButton>();
  if (!b || b->s == 0 || !received) return std::nullopt;
  if (now <= *received) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *received).count();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0));
}

// ---- backends ----------------------------------------------------------------------

DispatchOutcome InputDisabled::dispatch(const M&) { return DispatchOutcome::Unsupported; }
DispatchOutcome InputDisabled::dispatch_with_target(const M&, const control::AimResolution&) {
  return DispatchOutcome::Unsupported;
}
DispatchOutcome InputDisabled::dispatch_gnome_window(const M&) { return DispatchOutcome::Unsupported; }
input_dispatch::ResizeResult InputDisabled::resize_gnome_window(std::uint64_t, std::uint32_t, std::uint32_t) {
  return std::unexpected(std::string("unsupported"));
}
bool InputDisabled::is_supported(const M&) { return false; }

// Raising works here although every dispatch is unsupported. The call is counted before the
// identifier is checked, so the count includes raises that fail.
DispatchOutcome InputDisabled::raise(const control::AimResolution& aim) {
  if (!has_window(aim)) return DispatchOutcome::Applied;
  input_dispatch::RAISE_CALLS.fetch_add(1, std::memory_order_relaxed);
  // The window query takes a 32-bit identifier. Without this check the cast would cut 2^32 + 5
  // down to 5 and raise some other window.
  if (aim.window > std::numeric_limits<std::uint32_t>::max()) return DispatchOutcome::Failed;
  return window_query::raise_window(aim.owner_pid, static_cast<std::uint32_t>(aim.window)) ? DispatchOutcome::Applied
                                                                                           : DispatchOutcome::Failed;
}

// The aim is passed by mutable reference, and `aim_backend` reads its resolved target only after
// this call, so a change made here is what the backend gets aimed at.
DispatchOutcome InputDisabled::make_reachable(control::AimResolution& aim) {
  ScreenReach reach;
  return aim.make_reachable(reach) ? DispatchOutcome::Applied : DispatchOutcome::Failed;
}

// The size returned is the one the resize reports, which callers must use in place of the one they
// asked for.
input_dispatch::ResizeResult InputDisabled::resize(const control::AimResolution& aim, std::uint32_t width,
                                                   std::uint32_t height) {
  if (!has_window(aim)) return std::unexpected(std::string("unsupported"));
  auto r = window_resize::mac(aim.owner_pid, aim.window, width, height);
  if (!r) return std::unexpected(std::string(r.error()));
  return *r;
}

void InputDisabled::note_window_resize(const control::AimResolution&, std::uint32_t, std::uint32_t, std::uint32_t) {}

DispatchOutcome PhysicalBox::write_pasteboard(const M::Clipboard& clip) {
  namespace appkit = platform::mac::appkit;
  // The text is recorded before it reaches the pasteboard, so a watch poll
  // landing right after the write does not echo it back to the viewers.
  if (note_) note_(clip.text);
  // Stays false when either pasteboard call raises, so an exception and a refused write take the
  // same way out below.
  bool written = false;
  try {
    (void)appkit::pasteboard_clear_contents();
    written = appkit::pasteboard_set_string(clip.text, appkit::kTypeString);
  } catch (const appkit::ObjcException& e) {
    TAVRIC_WARN(kTarget, "input: the pasteboard raised while writing viewer text", {"error", std::string(e.what())});
  }
  if (written) return DispatchOutcome::Applied;
  // Not on the pasteboard: forget it, so the same text is written when it
  // comes again and a copy of it on the Mac is still sent.
  if (note_) note_(std::string_view());
  // Ambiguous and not failed, because the clear may already have emptied the pasteboard. A
  // clipboard message is no press, so the executor defers the batch without a quarantine.
  return DispatchOutcome::Ambiguous;
}

// Clipboard text is handled here and never reaches the inner backend; the aimed variant does the
// same and ignores the aim.
DispatchOutcome PhysicalBox::dispatch(const M& message) {
  if (const auto* clip = message.get_if<M::Clipboard>()) return write_pasteboard(*clip);
  return inner_->dispatch(message);
}

DispatchOutcome PhysicalBox::dispatch_with_target(const M& message, const control::AimResolution& aim) {
  if (const auto* clip = message.get_if<M::Clipboard>()) return write_pasteboard(*clip);
  return inner_->dispatch_with_target(message, aim);
}

// ---- executor ----------------------------------------------------------------------

Executor::Executor(std::unique_ptr<input_dispatch::InputDispatch> backend, std::shared_ptr<TargetResolver> resolver,
                   std::shared_ptr<Installed> installed)
    : backend_(std::move(backend)), resolver_(std::move(resolver)), installed_(std::move(installed)) {}

// Route and admission check change together under one hold of the lock, so no batch is checked
// against a mix of old and new. A failed record refuses the install and keeps what it had. An
// existing quarantine is not lifted here.
bool Executor::install(const pd::ReconcileInputRoutesRequest& request) {
  auto held = installed_->guard();
  InstalledState& state = installed_->state();
  if (state.failed) return false;
  state.route = route_of(request);
  TAVRIC_DEBUG(kTarget, "input: route installed", {"revision", request.revision.value()},
               {"epoch", request.authority_epoch.value()}, {"controller", request.controller.has_value()},
               {"streams", request.routes.size()});
  if (request.admission) {
    state.apply_check.emplace(request.admission);
  } else {
    // A request without an admission must not leave the previous route's check in force.
    state.apply_check.reset();
  }
  return true;
}

// When there is a reporter its answer is final, even when it is no; the installed route's epoch is
// compared only without one. With neither, no epoch is owned.
bool Executor::owns_recovery_epoch(std::uint64_t epoch) {
  auto held = installed_->guard();
  InstalledState& state = installed_->state();
  if (state.reporter) return state.reporter->owns_recovery_epoch(ids::AuthorityEpoch{epoch});
  return state.route && state.route->epoch.value() == epoch;
}

// A null aim selects the plain dispatch. The timer lives until the return, so it covers the
// backend call.
DispatchOutcome Executor::dispatch_timed(const M& message, const control::AimResolution* aim) {
  input_telemetry::Timed timed(input_telemetry::Kind::Dispatch);
  return aim ? backend_->dispatch_with_target(message, *aim) : backend_->dispatch(message);
}

// An explicit aim points the backend somewhere no route chose, so the remembered route and the
// applied one are forgotten. The aim itself is kept, which spares the next batch for the same
// target a second aim message.
void Executor::note_aim_applied(const M& message, InstalledState& state) {
  if (auto aim = aim_of(message)) resolved_ = *aim;
  last_route_.reset();
  state.applied.reset();
}

// Queues the opposite of a press before the press is dispatched, so an ambiguous result already
// has its undo on record. Button 1 down on stream 7 queues button 1 up on stream 7; a non-zero
// modifier mask queues an empty one. Releases queue nothing.
void Executor::push_compensation(const M& message) {
  if (const auto* b = message.get_if<M::PointerButton>(); b && b->s != 0) {
    compensations_.emplace_back(M::PointerButton{b->b, 0, b->sid});
  } else if (const auto* k = message.get_if<M::Key>(); k && k->s != 0) {
    compensations_.emplace_back(M::Key{k->c, 0});
  } else if (const auto* d = message.get_if<M::Mods>(); d && d->d != 0) {
    compensations_.emplace_back(M::Mods{});
  }
}

ApplyOutcome Executor::apply_with_receipt(const Batch& batch, std::optional<Instant> received) {
  // 1. The fences and the quarantine, before any platform work.
  {
    auto held = installed_->guard();
    if (auto refused = check(installed_->state(), batch)) return Refused{*refused};
    if (installed_->state().quarantined) return Quarantined{};
  }
  const auto& messages = batch.messages;
  if (std::any_of(messages.begin(), messages.end(), marks_activity)) {
    // Activity is stamped as soon as the batch passes the first check, even if a later step
    // refuses or defers it.
    input_dispatch::LAST_INPUT_US.store(media_core::frame::wallclock_us(), std::memory_order_relaxed);
  }

  // 3. What the batch needs.
  const std::uint32_t sid = batch.stamp.input.sid.value();
  const std::uint32_t generation = batch.stamp.input.generation.value();
  bool needs_aim = false;
  // Resize and refocus get their own handling only when they are alone in the batch; mixed with
  // other messages they go through the ordinary dispatch loop.
  const M* only = messages.size() == 1 ? &messages.front() : nullptr;
  if (only && only->is<M::WindowResize>()) {
    const auto& r = *only->get_if<M::WindowResize>();
    // A resize made for generation 4 in a batch stamped 5 is refused with code 2, the stale route.
    // A refocus may leave its generation out and then takes the batch's.
    if (r.gen != generation) return Refused{2};
    if (r.w < kMinWidth || r.w > kMaxSide || r.h < kMinHeight || r.h > kMaxSide) return Failed{"invalid_size"};
    needs_aim = true;
  } else if (only && only->is<M::Refocus>()) {
    const auto& r = *only->get_if<M::Refocus>();
    if (r.gen && *r.gen != generation) return Refused{2};
    needs_aim = true;
  } else {
    // Keyboard input without `raise` resolves no aim and goes wherever the backend is already
    // pointed.
    needs_aim = batch.raise || std::any_of(messages.begin(), messages.end(), is_aim_pointer);
  }

  // 4. The aim, asked without any lock.
  const bool pointer_or_keyboard = std::any_of(messages.begin(), messages.end(), [](const M& m) {
    return is_aim_pointer(m) || is_keyboard(m) || m.is<M::PointerClick>();
  });
  if (pointer_or_keyboard && resolver_->gnome_window(sid, generation) == TargetResolver::Compositor::UnknownStream) {
    return Unaimable{};
  }
  std::optional<control::AimResolution> aim;
  if (needs_aim) {
    aim = resolver_->resolve(sid, generation);
    if (!aim) return Unaimable{};
  }

  // 5. The platform work runs under the record's lock.
  auto held = installed_->guard();
  InstalledState& state = installed_->state();
  // The lock was free while the resolver ran, so the route may have been replaced or a quarantine
  // set since the first check.
  if (auto refused = check(state, batch)) return Refused{*refused};
  if (state.quarantined) return Quarantined{};
  const RouteKey rk{batch.stamp.input.authority_epoch.value(), sid, generation};
  return apply_locked(batch, received, state, aim, needs_aim, rk);
}

// Pays what earlier batches left owed before new input goes out; false means something is still
// owed and the batch must wait.
bool Executor::settle_earlier(const Batch& batch, bool needs_aim, bool has_aim_message, const RouteKey& rk) {
  const auto& messages = batch.messages;
  // A batch with its own aim makes the retained one obsolete, but only if the backend can handle
  // at least one of its messages.
  if (has_aim_message && std::any_of(messages.begin(), messages.end(),
                                     [this](const M& m) { return is_clipboard(m) || backend_->is_supported(m); })) {
    pending_aim_.reset();
  }
  std::vector<std::pair<std::uint32_t, bool>> settle;
  // Aimed input asks the ledger which buttons to settle for its route. Otherwise a batch that
  // moves the aim releases every applied button, so that no drag carries over to the new target,
  // and a plain keyboard batch only those already owed.
  if (needs_aim) {
    settle = ledger_.buttons_to_settle(rk);
  } else {
    for (const auto b : has_aim_message ? ledger_.all_applied_buttons() : ledger_.buttons_owed()) {
      settle.emplace_back(b, true);
    }
  }
  const bool buttons_settled = input_dispatch::settle_buttons_with_ledger(*backend_, ledger_, settle);
  // Both results are taken before they are combined, so a button that will not settle does not
  // keep the keyboard from being tried.
  const bool keys_settled = input_dispatch::settle_keyboard_debt_with_ledger(*backend_, ledger_);
  return buttons_settled && keys_settled;
}

// Retries an aim that an earlier batch could not apply. An empty result lets the caller go on with
// its batch; a receipt ends it.
std::optional<ApplyOutcome> Executor::replay_pending_aim(const Batch& batch, InstalledState& state) {
  PendingAim pending = std::move(*pending_aim_);
  // Cleared before anything else, so the aim is dropped on every way out except the one that puts
  // it back.
  pending_aim_.reset();
  // The retained aim counts only for the same epoch and fence, and while its own guard still
  // admits it; otherwise one controller's aim could steer another's keys.
  const bool current = pending.stamp.input.authority_epoch == batch.stamp.input.authority_epoch &&
                       pending.stamp.fence == batch.stamp.fence && pending.guard &&
                       pending.guard->admits(pending.stamp.input) == handles::InputAdmission::Admitted;
  if (!current) return std::nullopt;  // a stale aim is dropped
  if (!is_aim_message(pending.message)) {
    platform::runtime::panic("internal error: entered unreachable code: only aims are retained");
  }
  const DispatchOutcome out = dispatch_timed(pending.message, nullptr);
  if (out == DispatchOutcome::Applied) {
    note_aim_applied(pending.message, state);
    return std::nullopt;
  }
  // A retry cannot help an unsupported aim, so it is dropped and the batch goes on.
  if (out == DispatchOutcome::Unsupported) return std::nullopt;
  input_dispatch::count_unapplied(out);
  const bool ambiguous = out == DispatchOutcome::Ambiguous;
  // Put back for the next batch. The caller replays only for batches without an aim message, so
  // remembering the tail cannot overwrite it.
  pending_aim_ = std::move(pending);
  remember_batch_tail(batch, 0);
  if (ambiguous) quarantine(state, InputQuarantineCause::PhysicalResultUnknown);
  return Deferred{};
}

std::optional<ApplyOutcome> Executor::aim_backend(const Batch& batch, InstalledState& state,
                                                  control::AimResolution& aim, const RouteKey& rk) {
  // A window target is raised for every batch that asks for it, since another window may have
  // covered it; a target without a window only when the route changes.
  if (batch.raise && (has_window(aim) || last_route_ != rk)) {
    const bool raised = backend_->raise(aim) == DispatchOutcome::Applied;
    if (!raised || (has_window(aim) && backend_->make_reachable(aim) != DispatchOutcome::Applied)) {
      remember_batch_tail(batch, 0);
      return Deferred{};
    }
  }
  // Checked again after the raise, so a batch refused in the meantime does not move the aim.
  if (auto refused = check(state, batch)) return Refused{*refused};
  // The aim is sent only when it differs from the last one applied: two batches for the same
  // rectangle send one aim message. It is remembered only after success, so a failed aim is sent
  // again.
  if (!resolved_ || !(aim.resolved == *resolved_)) {
    const DispatchOutcome out = dispatch_timed(aim_message(aim.resolved), nullptr);
    if (out != DispatchOutcome::Applied) {
      input_dispatch::count_unapplied(out);
      remember_batch_tail(batch, 0);
      return Deferred{};
    }
    resolved_ = aim.resolved;
  }
  last_route_ = rk;
  state.applied = rk;
  state.text.reset();
  // The backend now points at this route, and replaying an older aim would turn it away again.
  pending_aim_.reset();
  return std::nullopt;
}

// Dispatches in order and stops at the first message that is not applied. If the second of three
// fails, the first stays applied and the tail is remembered from index 1.
ApplyOutcome Executor::dispatch_messages(const Batch& batch, std::optional<Instant> received, InstalledState& state,
                                         const control::AimResolution* aim, const RouteKey& rk) {
  const auto& messages = batch.messages;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const M& message = messages[i];
    if (auto refused = check(state, batch)) return Refused{*refused};  // earlier messages stay applied
    // The mark separates this message's compensation from those still owed by earlier batches.
    // With two owed, a press adds a third, and dropping back to the mark removes only that one.
    const std::size_t noted = compensations_.size();
    push_compensation(message);
    const auto drop_compensations = [&] {
      compensations_.erase(compensations_.begin() + static_cast<std::ptrdiff_t>(noted), compensations_.end());
    };
    const DispatchOutcome out = dispatch_timed(message, aim);
    switch (out) {
      case DispatchOutcome::Applied: {
        // Tracked only once applied, and under this route, so that `retire` can later find the
        // buttons held for it.
        ledger_.track_into(message, rk);
        drop_compensations();
        if (auto delay = press_apply_delay_ms(message, received, std::chrono::steady_clock::now())) {
          TAVRIC_INFO(kTarget, "input press applied", {"sid", sid_of(message)}, {"recv_to_apply_ms", *delay});
        }
        if (is_aim_message(message)) note_aim_applied(message, state);
        break;
      }
      case DispatchOutcome::Unsupported:
      case DispatchOutcome::Failed:
        input_dispatch::count_unapplied(out);
        drop_compensations();
        remember_batch_tail(batch, i);
        return Deferred{};
      case DispatchOutcome::Ambiguous:
        // The compensations stay owed: the platform may have acted.
        input_dispatch::count_unapplied(out);
        remember_batch_tail(batch, i);
        // A press with an unknown result may be holding something down, so further input is shut
        // out until that is cleared up; other messages only defer.
        if (is_press(message)) {
          quarantine(state, InputQuarantineCause::PhysicalResultUnknown);
          return Quarantined{};
        }
        return Deferred{};
    }
  }
  return Applied{};
}

// The order matters: debts are settled first, then the lone resize or refocus is answered, then a
// retained aim is replayed, and only then is the backend aimed and the batch dispatched.
ApplyOutcome Executor::apply_locked(const Batch& batch, std::optional<Instant> received, InstalledState& state,
                                    std::optional<control::AimResolution> aim, bool needs_aim, const RouteKey& rk) {
  const auto& messages = batch.messages;
  const bool has_aim_message = std::any_of(messages.begin(), messages.end(), is_aim_message);

  // Whatever an earlier route or a failed release left down goes first.
  if (!settle_earlier(batch, needs_aim, has_aim_message, rk)) {
    remember_batch_tail(batch, 0);
    return Deferred{};
  }
  if (auto refused = check(state, batch)) return Refused{*refused};

  const M* only = messages.size() == 1 ? &messages.front() : nullptr;
  if (only && only->is<M::WindowResize>()) {
    if (!aim) platform::runtime::panic("resize resolves its exact route");
    if (!has_window(*aim)) return Failed{"not_window"};
    const auto& r = *only->get_if<M::WindowResize>();
    auto result = backend_->resize(*aim, r.w, r.h);
    if (!result) return Failed{std::move(result.error())};
    // Both the note and the receipt carry the size the backend reports, not the one requested.
    backend_->note_window_resize(*aim, rk.sid, result->first, result->second);
    return Resized{result->first, result->second};
  }
  // Returns before the backend is aimed, so a refocus raises the window but leaves the remembered
  // aim and route as they were.
  if (only && only->is<M::Refocus>()) return refocus(aim, state, rk);

  // A keyboard batch after an aim that was never applied replays it first.
  if (!needs_aim && !has_aim_message && pending_aim_) {
    if (auto out = replay_pending_aim(batch, state)) return std::move(*out);
  }
  // Aimed input: the target raised and reachable, the backend aimed at it.
  if (aim) {
    if (auto out = aim_backend(batch, state, *aim, rk)) return std::move(*out);
  }
  return dispatch_messages(batch, received, state, aim ? &*aim : nullptr, rk);
}

ApplyOutcome Executor::refocus(std::optional<control::AimResolution>& aim, InstalledState& state, const RouteKey& rk) {
  if (!aim) platform::runtime::panic("refocus resolves its exact route");
  if (!has_window(*aim)) return Applied{};
  const Instant now = std::chrono::steady_clock::now();
  // Old entries go first, so any entry left for this route is recent. After a raise at 0 ms, a
  // refocus at 999 ms is answered as applied without work, and one at 1000 ms raises again.
  std::erase_if(recent_raises_, [&](const RecentRaise& r) { return now - r.at >= kRaiseRepeat; });
  if (std::any_of(recent_raises_.begin(), recent_raises_.end(), [&](const RecentRaise& r) { return r.route == rk; })) {
    return Applied{};
  }
  DispatchOutcome out = DispatchOutcome::Applied;
  {
    input_telemetry::Timed timed(input_telemetry::Kind::Raise);
    out = backend_->raise(*aim);
  }
  switch (out) {
    // Only a successful raise is recorded, so a failed one can be retried at once.
    case DispatchOutcome::Applied: recent_raises_.push_back({rk, now}); return Applied{};
    case DispatchOutcome::Ambiguous: quarantine(state, InputQuarantineCause::PhysicalResultUnknown); return Deferred{};
    default: return Deferred{};
  }
}

// Keeps what must not be lost from the messages that were not applied: releases, the modifier mask
// and the last aim. Presses, moves and text are dropped. A tail of key down, key up and modifiers
// 2, with 0 applied, leaves the key's release and mask 2 owed.
void Executor::remember_batch_tail(const Batch& batch, std::size_t first) {
  const M* last_aim = nullptr;
  for (std::size_t i = first; i < batch.messages.size(); ++i) {
    const M& m = batch.messages[i];
    // A message the backend does not support is skipped, since a debt made from it could not be
    // paid.
    if (!is_clipboard(m) && !backend_->is_supported(m)) continue;
    if (const auto* b = m.get_if<M::PointerButton>(); b && b->s == 0) {
      ledger_.mark_release_owed(b->b);
    } else if (const auto* k = m.get_if<M::Key>(); k && k->s == 0) {
      ledger_.mark_key_release_owed(k->c);
    } else if (const auto* d = m.get_if<M::Mods>(); d && d->d != ledger_.applied_mods()) {
      ledger_.owe_mods(d->d);
    }
    if (is_aim_message(m)) last_aim = &m;
  }
  // Cloned because the batch does not outlive its receipt; guard and stamp go along so that the
  // replay can tell whether the aim is still current.
  if (last_aim) pending_aim_.emplace(PendingAim{last_aim->clone(), batch.guard, batch.stamp});
}

// Brings pointer and keyboard back to neutral when a controller leaves. Every step is tried even
// after a failure, and true means that nothing is left down or owed.
bool Executor::release_all() {
  pending_aim_.reset();
  // Compensations owed by ambiguous dispatches, in order.
  std::vector<M> left;
  // Each compensation is tried once; those that fail are kept in their order for the next call.
  for (auto& entry : compensations_) {
    const DispatchOutcome out = input_dispatch::dispatch_measured(*backend_, entry);
    if (out != DispatchOutcome::Applied) {
      input_dispatch::count_unapplied(out);
      left.push_back(std::move(entry));
    }
  }
  compensations_ = std::move(left);

  bool ok = true;
  {
    input_telemetry::Timed timed(input_telemetry::Kind::Dispatch);
    if (backend_->spare_flag()) {
      input_dispatch::count_unapplied(DispatchOutcome::Failed);
      ok = false;
    }
  }

  const auto buttons = ledger_.all_applied_buttons();
  const auto keys = ledger_.all_keys();
  const std::uint32_t mods = ledger_.applied_mods();
  // A modifier the platform never applied stays owed; the new controller's
  // first settle would press it, so the hand-off brings the owed mask to 0.
  const bool mods_owed = ledger_.mods_debt() && ledger_.owed_mods() != 0;
  if (!buttons.empty() || !keys.empty() || mods != 0) {
    TAVRIC_INFO(kTarget, "input: releasing APPLIED pointer/keyboard on controller handoff/disconnect",
                {"buttons", buttons.size()}, {"keys", keys.size()}, {"had_mods", mods != 0});
  }
  // The release stands before `&& ok` so that it runs for each button; the other way round, the
  // first failure would skip the rest.
  for (const auto b : buttons) ok = input_dispatch::release_button_with_ledger(*backend_, ledger_, b, true) && ok;
  for (const auto k : keys) {
    const DispatchOutcome out = input_dispatch::dispatch_measured(*backend_, M(M::Key{k, 0}));
    if (out == DispatchOutcome::Applied) {
      ledger_.forget_applied_key(k);
    } else {
      input_dispatch::count_unapplied(out);
      // A key that could not be released becomes a debt, which the next batch's settling tries
      // again.
      ledger_.mark_key_release_owed(k);
      ok = false;
    }
  }
  // An empty mask is also sent when only keys were down. If that fails, the mask is recorded as
  // owed only where there was one to clear, but the release still counts as failed.
  if (mods != 0 || !keys.empty() || mods_owed) {
    const DispatchOutcome out = input_dispatch::dispatch_measured(*backend_, M(M::Mods{}));
    if (out == DispatchOutcome::Applied) {
      ledger_.mods_applied(0);
    } else {
      input_dispatch::count_unapplied(out);
      if (mods != 0 || mods_owed) ledger_.owe_mods(0);
      ok = false;
    }
  }
  last_route_.reset();
  // A compensation still unpaid may mean a press still held, so it fails the release as well.
  ok = ok && compensations_.empty();
  if (!ok) {
    // The record's lock is taken only to set the quarantine, not around the releases above.
    auto held = installed_->guard();
    quarantine(installed_->state(), InputQuarantineCause::NeutralizationFailed);
  }
  return ok;
}

// Releases the buttons applied under one route, leaving those of other routes down. A route that
// holds no button and was not the last one aimed at needs no work.
bool Executor::retire(const RouteKey& route) {
  const auto buttons = ledger_.buttons_applied_under(route);
  if (buttons.empty() && last_route_ != route) return true;
  bool ok = true;
  for (const auto b : buttons) ok = input_dispatch::release_button_with_ledger(*backend_, ledger_, b, true) && ok;
  if (last_route_ == route) {
    if (!resolved_ && backend_->raw_focus_barrier()) ok = false;
    // Forgotten so that a later batch cannot take this route for the current one and skip its
    // raise.
    last_route_.reset();
  }
  if (!ok) {
    auto held = installed_->guard();
    quarantine(installed_->state(), InputQuarantineCause::RetirementFailed);
  }
  return ok;
}

}  // namespace tavric_host::actor_input
