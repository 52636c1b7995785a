/*
 * Decides whether a batch may act on the installed route, and sorts messages into classes. `stamp`
 * copies the route's revision, epoch and generation into a batch; `check` later compares that copy
 * with the route as it then stands, so a hand-off in between shows up as a mismatch. Nothing here
 * locks: the state is shared between threads, and callers hold the `Installed` lock.
 */
#include "host/desktop/actor_input/installed.h"

#include <utility>

namespace tavric_host::actor_input {

namespace {
using M = input::ClientMessage;
using handles::InputAdmission;

// A guard's refusal is passed on as its enum number, so these codes share one range with
// `InputAdmission`.
constexpr Refusal kNotController = 0;
constexpr Refusal kStale = 2;
constexpr Refusal kNotAimable = 3;

std::optional<Refusal> refusal_of(InputAdmission admission) {
  if (admission == InputAdmission::Admitted) return std::nullopt;
  return static_cast<Refusal>(admission);
}

// The generation must match too: with stream 1 installed at generation 1, generation 2 is not
// routed.
bool routed(const InstalledRoute& route, std::uint32_t sid, std::uint32_t generation) {
  const auto found = route.streams.find(ids::StreamId{sid});
  return found != route.streams.end() && found->second.value() == generation;
}
}  // namespace

bool is_aim_pointer(const M& m) {
  return m.is<M::PointerMove>() || m.is<M::PointerMoveRel>() || m.is<M::PointerButton>() || m.is<M::PointerAxis>() ||
         m.is<M::Refocus>() || m.is<M::WindowResize>();
}

bool is_keyboard(const M& m) {
  return m.is<M::Key>() || m.is<M::Mods>() || m.is<M::Text>() || m.is<M::Touch>() || m.is<M::KbdLayout>();
}

// Refocus, resize and layout messages are left out, so they do not count as activity.
bool marks_activity(const M& m) {
  return m.is<M::PointerMove>() || m.is<M::PointerMoveRel>() || m.is<M::PointerButton>() || m.is<M::PointerClick>() ||
         m.is<M::PointerAxis>() || m.is<M::Key>() || m.is<M::Mods>() || m.is<M::Text>() || m.is<M::Touch>();
}

bool is_aim_message(const M& m) { return m.is<M::SetDisplay>() || m.is<M::SetTargetRect>(); }

bool is_clipboard(const M& m) { return m.is<M::Clipboard>(); }

// Adds variable-length data to each message's fixed size: the text "abc" costs `sizeof(M)` + 3. A
// new message type with a string or list needs its own branch, or its data goes uncounted.
std::size_t batch_bytes(const std::vector<M>& messages) noexcept {
  std::size_t bytes = 0;
  for (const M& m : messages) {
    bytes += sizeof(M);
    if (const auto* t = m.get_if<M::Text>()) {
      bytes += t->text.size();
    } else if (const auto* c = m.get_if<M::Clipboard>()) {
      bytes += c->text.size();
    } else if (const auto* touch = m.get_if<M::Touch>()) {
      bytes += touch->pts.size() * sizeof(input::TouchPoint);
    } else if (const auto* layout = m.get_if<M::KbdLayout>()) {
      bytes += layout->layout.size() + layout->variant.size();
    } else if (const auto* resize = m.get_if<M::WindowResize>()) {
      bytes += resize->op.size();
    }
  }
  return bytes;
}

// Reads neither `quarantined` nor `failed`; `admits_on` does.
std::optional<Refusal> check(const InstalledState& state, const Batch& batch) {
  if (!batch.guard) return kNotController;
  if (auto refused = refusal_of(batch.guard->admits(batch.stamp.input))) return refused;
  if (!state.route) return kNotAimable;
  const InstalledRoute& route = *state.route;
  if (!route.open) return kNotController;
  // Fences are compared by address. This comes before the revision test, so another session's
  // batch gets 0 rather than 2.
  if (route.fence != batch.stamp.fence || route.controller != batch.stamp.input.session) return kNotController;
  if (route.revision != batch.stamp.input.revision || route.epoch != batch.stamp.input.authority_epoch) return kStale;
  if (!routed(route, batch.stamp.input.sid.value(), batch.stamp.input.generation.value())) return kNotAimable;
  // A missing apply check counts as stale.
  if (!state.apply_check || !state.apply_check->matches(fence_state_of(route))) return kStale;
  return std::nullopt;
}

std::expected<Stamp, Refusal> stamp(const InstalledState& state, const handles::InputApplyGuard& guard,
                                    std::uint32_t sid) {
  if (!state.route) return std::unexpected(kNotAimable);
  const auto found = state.route->streams.find(ids::StreamId{sid});
  if (found == state.route->streams.end()) return std::unexpected(kNotAimable);
  // The generation comes from the route, not the caller, so a new stamp agrees with the table.
  Stamp out{guard.input_fence(), handles::InputStamp{guard.session(), state.route->revision, state.route->epoch,
                                                     ids::StreamId{sid}, found->second}};
  if (auto refused = refusal_of(guard.admits(out.input))) return std::unexpected(*refused);
  return out;
}

std::optional<std::uint32_t> text_sid(const InstalledState& state, std::uint32_t requested) {
  if (!state.route) return std::nullopt;
  const InstalledRoute& route = *state.route;
  // A text record of the current epoch is final: if its stream is gone the answer is none, without
  // falling back to the streams below.
  if (state.text && state.text->epoch == route.epoch.value()) {
    if (routed(route, state.text->sid, state.text->generation)) return state.text->sid;
    return std::nullopt;
  }
  if (state.applied && routed(route, state.applied->sid, state.applied->generation)) return state.applied->sid;
  // The map is ordered, so this is the lowest stream number.
  if (!route.streams.empty()) return route.streams.begin()->first.value();
  return requested;
}

namespace {
bool admits_on(const InstalledState& state, const handles::InputApplyGuard& guard, std::uint32_t sid) {
  if (state.quarantined || state.failed) return false;
  if (!stamp(state, guard, sid)) return false;
  return state.route && state.apply_check && state.apply_check->matches(fence_state_of(*state.route));
}
}  // namespace

bool admits_current(const InstalledState& state, const handles::InputApplyGuard& guard) {
  // Asks about stream 0, so a route without that stream is refused whoever the session is.
  return admits_on(state, guard, 0);
}

bool admits_text(const InstalledState& state, const handles::InputApplyGuard& guard) {
  const auto sid = text_sid(state, 0);
  return sid && admits_on(state, guard, *sid);
}

void quarantine(InstalledState& state, tavric_host_control::command::InputQuarantineCause cause) {
  // Keeps the first cause as the reported one; later calls change nothing.
  if (state.quarantined) return;
  state.quarantined = true;
  if (state.reporter) (void)state.reporter->report(cause);
}

InstalledRoute route_of(const pd::ReconcileInputRoutesRequest& request) {
  InstalledRoute route;
  route.open = request.controller.has_value();
  route.fence = request.admission.get();
  route.controller = request.controller;
  route.revision = request.revision;
  route.epoch = request.authority_epoch;
  // A stream named twice keeps the last generation.
  for (const auto& r : request.routes) route.streams.insert_or_assign(r.sid, r.generation);
  return route;
}

handles::InputFenceState fence_state_of(const InstalledRoute& route) {
  return handles::InputFenceState{route.revision, route.epoch, route.controller, route.streams};
}

}  // namespace tavric_host::actor_input
