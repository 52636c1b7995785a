#include "host/viewer_control/control/input_classify.h"

#include <algorithm>
#include <utility>

#include "platform/env/env.h"
#include "platform/log/log.h"

namespace tavric_host::control {

namespace {

using input::ClientMessage;

template <class K>
PointerBatch single(K kind, bool click) {
  const std::uint32_t sid = kind.sid;
  kind.sid = 0;
  PointerBatch batch{{}, sid, click};
  batch.messages.emplace_back(std::move(kind));
  return batch;
}

constexpr std::string_view kInputTarget = "tavric_host::control";

constinit platform::env::Switch<bool> kRoutedInput("TAVRIC_ROUTED_INPUT", [](const platform::env::Value& v) {
  return routed_input_from(v.text());
});

bool is_single_positioned_axis(const PointerBatch& batch) {
  if (batch.messages.size() != 1) return false;
  const auto* axis = batch.messages[0].get_if<ClientMessage::PointerAxis>();
  return axis != nullptr && axis->at.has_value();
}

EnqueueOutcome dropped(const PointerBatch& batch) {
  TAVRIC_DEBUG(kInputTarget, "pointer op dropped — stream not aimable", {"sid", batch.sid}, {"click", batch.click});
  return EnqueueOutcome::NotAnInputTarget;
}

EnqueueOutcome forward_batch(const ForwardContext& ctx, PointerBatch batch) {
  namespace rt = platform::runtime;
  if (ctx.routed || is_single_positioned_axis(batch)) {
    auto version = ctx.targets->input_version_of(batch.sid);
    if (!version) return dropped(batch);
    EnqueueOutcome out =
        ctx.sink->send_batch(RoutedPointerBatch{std::move(batch.messages), batch.sid, *version, batch.click});
    return out;
  }
  // Held across the look-ups and the sends, so sessions decide targets one
  // at a time.
  std::lock_guard lock(ctx.last->mutex);
  LastPointerTarget& last = *ctx.last;
  const std::optional<AimStream> stream = ctx.targets->get(batch.sid);
  if (batch.sid != 0 && (!stream || stream->state != AimStream::State::active)) return dropped(batch);
  if (batch.sid == 0 && stream &&
      (stream->state == AimStream::State::failed || stream->state == AimStream::State::stopping)) {
    return dropped(batch);
  }
  const std::uint32_t version = stream ? stream->input_version : 0;
  const rt::Instant now = rt::now();
  const bool stale = !last.at || now - *last.at > kTargetStale;
  bool target = false;
  bool raise = false;
  if (batch.click) {
    target = !(batch.sid == 0 && last.sid == 0);
    raise = target && batch.sid != last.sid;
  } else {
    target = !(batch.sid == last.sid && version == last.version && (batch.sid == 0 || !stale));
  }
  if (target) {
    const std::optional<AimStream> again = ctx.targets->get(batch.sid);
    if (!again) return dropped(batch);
    EnqueueOutcome sent = EnqueueOutcome::Queued;
    if (again->window) {
      const std::optional<WindowTarget> window = ctx.targets->window_target(again->source);
      if (!window) return dropped(batch);
      if (raise) ctx.targets->raise_window(window->owner_pid, again->source);
      sent = ctx.sink->send(ClientMessage(
          ClientMessage::SetTargetRect{window->bounds.x, window->bounds.y, window->bounds.w, window->bounds.h}));
    } else {
      sent = ctx.sink->send(ClientMessage(ClientMessage::SetDisplay{static_cast<std::uint32_t>(again->source)}));
    }
    if (sent != EnqueueOutcome::Queued) {
      if (sent == EnqueueOutcome::NotAnInputTarget) return dropped(batch);
      return sent;
    }
    last.sid = batch.sid;
    last.version = version;
    last.at = now;
  }
  EnqueueOutcome result = EnqueueOutcome::Queued;
  for (ClientMessage& m : batch.messages) {
    // Every message is offered, even after one was refused.
    const EnqueueOutcome out = ctx.sink->send(std::move(m));
    if (out != EnqueueOutcome::Queued) result = out;
  }
  if (result == EnqueueOutcome::NotAnInputTarget) return dropped(batch);
  return result;
}

}  // namespace

LastPointerTarget& last_pointer_target() {
  static LastPointerTarget target;
  return target;
}

bool routed_input_from(std::optional<std::string_view> text) noexcept { return text && *text == "1"; }

bool routed_input_enabled() { return kRoutedInput.get(); }

EnqueueOutcome forward_input(const ForwardContext& ctx, ClientMessage message) {
  ClassifiedInput classified = classify_input(std::move(message));
  if (auto* batch = std::get_if<PointerBatch>(&classified)) return forward_batch(ctx, std::move(*batch));
  return ctx.sink->send(std::move(std::get<ClientMessage>(classified)));
}

bool AimResolution::make_reachable(WindowReach& reach) {
  if (!reach_pending) return true;
  std::optional<GlobalRect> rect = reach.bring_on_screen(owner_pid, window);
  if (!rect) {
    TAVRIC_WARN(kInputTarget, "input: window is not reachable; click refused");
    return false;
  }
  resolved.aim = *rect;
  return true;
}

void AimCache::put(AimRoute route, std::optional<AimResolution> resolution, platform::runtime::Instant now) {
  std::lock_guard lock(mutex_);
  auto same = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.route == route; });
  if (same != entries_.end()) {
    same->resolution = resolution;
    same->at = now;
    return;
  }
  if (entries_.size() >= kCapacity) {
    auto old =
        std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return now - e.at > kTargetStale; });
    if (old == entries_.end()) {
      old = std::min_element(entries_.begin(), entries_.end(),
                             [](const Entry& a, const Entry& b) { return a.at < b.at; });
    }
    entries_.erase(old);
  }
  entries_.push_back(Entry{route, resolution, now});
}

std::optional<std::optional<AimResolution>> AimCache::find(const AimRoute& route) {
  std::lock_guard lock(mutex_);
  for (const Entry& e : entries_) {
    if (e.route == route) return e.resolution;
  }
  return std::nullopt;
}

std::size_t AimCache::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

AimRefresh AimCache::refresh_aim_bounds(PointerTargets& targets, std::uint32_t sid, std::uint32_t version,
                                        std::uint64_t window, const GlobalRect& bounds,
                                        platform::runtime::Instant now) {
  const std::optional<AimStream> stream = targets.get(sid);
  if (!stream || !stream->window || stream->source != window || stream->input_version != version) {
    return AimRefresh::not_applicable;
  }
  const AimRoute route{true, window, sid, version};
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.route == route; });
  if (it == entries_.end()) return AimRefresh::unchanged;
  if (!it->resolution) {
    std::erase_if(entries_, [&](const Entry& e) { return e.route == route; });
    return AimRefresh::changed;
  }
  const auto* rect = std::get_if<GlobalRect>(&it->resolution->resolved.aim);
  if (rect != nullptr && *rect == bounds) return AimRefresh::unchanged;
  it->resolution->resolved.aim = bounds;
  it->at = now;
  return AimRefresh::changed;
}

ClassifiedInput classify_input(ClientMessage message) {
  if (auto* m = message.get_if<ClientMessage::PointerMove>()) return single(*m, false);
  if (auto* m = message.get_if<ClientMessage::PointerMoveRel>()) return single(*m, false);
  if (auto* m = message.get_if<ClientMessage::PointerButton>()) return single(*m, m->s != 0);
  if (auto* m = message.get_if<ClientMessage::PointerAxis>()) return single(*m, false);
  if (auto* m = message.get_if<ClientMessage::Touch>()) {
    const bool down = std::any_of(m->pts.begin(), m->pts.end(), [](const input::TouchPoint& p) { return p.s == 0; });
    return single(std::move(*m), down);
  }
  if (auto* m = message.get_if<ClientMessage::PointerClick>()) {
    const std::uint32_t button = m->b == 0 ? kLeftButton : m->b;
    const std::uint32_t clicks = std::clamp<std::uint32_t>(m->n, 1, 3);
    PointerBatch batch{{}, m->sid, true};
    batch.messages.reserve(1 + 2 * clicks);
    batch.messages.emplace_back(ClientMessage::PointerMove{m->x, m->y, m->w, m->h, 0});
    for (std::uint32_t i = 0; i < clicks; ++i) {
      batch.messages.emplace_back(ClientMessage::PointerButton{button, 1, 0});
      batch.messages.emplace_back(ClientMessage::PointerButton{button, 0, 0});
    }
    return batch;
  }
  return message;
}

}  // namespace tavric_host::control
