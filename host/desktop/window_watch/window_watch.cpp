#include "host/desktop/window_watch/window_watch.h"

#include <chrono>
#include <string>

#include "platform/log/log.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

namespace tavric_host::window_watch {
namespace {

namespace rt = platform::runtime;
using Kind = Applied::Kind;

bool recent_frames(WatchPorts& ports, std::uint32_t stream) {
  const std::uint64_t last = ports.last_base_au_us(stream);
  if (last == 0) return false;
  const std::uint64_t now = ports.wallclock_us();
  const std::uint64_t age = now > last ? now - last : 0;
  return age < kRecentFramesUs;
}

std::string logged(const Applied& a) {
  std::string out(kind_name(a.kind));
  if (a.kind == Kind::Paused) {
    out += '(';
    out += reason_name(a.reason);
    out += ')';
  } else if (a.kind == Kind::Moved) {
    out += '(' + std::to_string(a.rect.x) + ", " + std::to_string(a.rect.y) + ", " + std::to_string(a.rect.w) + ", " +
           std::to_string(a.rect.h) + ')';
  }
  return out;
}

rt::Task<void> run_watch(std::shared_ptr<WatchPorts> ports, std::shared_ptr<Permit> permit,
                         std::shared_ptr<rt::Notify> wake, std::shared_ptr<std::atomic<bool>> stop) {
  rt::Interval tick = rt::interval(std::chrono::seconds(1));
  for (;;) {
    auto ev = co_await rt::select_random(wake->notified(), tick.tick());
    if (ev.index() == 0) co_return;
    if (stop->load()) co_return;
    // The job holds the ports itself: an aborted watch lets a running sweep
    // finish. Named, not a temporary inside the co_await, which g++ 12
    // destroys twice.
    auto sweep_fn = [ports] { return poll_observe(*ports); };
    auto job = rt::spawn_blocking(sweep_fn);
    auto sweep = co_await job;
    if (!sweep) {
      TAVRIC_ERROR("tavric_host::window_watch", "window watch: sweep failed", {"e", sweep.error().text()});
      continue;
    }
    if (!permit->apply(*ports, *sweep)) co_return;
  }
}

}  // namespace

std::vector<WatchRoute> routes(const std::vector<stream_mgr::StreamDesc>& streams) {
  using State = stream_mgr::StreamState::Kind;
  std::vector<WatchRoute> out;
  for (const auto& s : streams) {
    if (s.source.kind != stream_mgr::SourceSel::Kind::Window) continue;
    const auto k = s.state.kind;
    if (k != State::Starting && k != State::Active && k != State::Paused) continue;
    out.push_back({s.source.id, s.sid.value(), s.confirm_gen});
  }
  return out;
}

std::vector<std::pair<WatchRoute, WindowObservation>> poll_observe(WatchPorts& ports) {
  std::vector<std::pair<WatchRoute, WindowObservation>> out;
  for (const auto& route : routes(ports.snapshot())) out.emplace_back(route, ports.observe(route.window));
  return out;
}

Applied apply_observation(WatchPorts& ports, const WatchRoute& route, const WindowObservation& observation) {
  const auto sid = route.stream;
  const auto gen = route.generation;
  if (const auto* v = std::get_if<Visible>(&observation)) {
    if (ports.resume_to_starting_if_gen(sid, gen)) return Applied::of(Kind::Resuming);
    if (recent_frames(ports, sid) && ports.resume_active_if_gen(sid, gen)) return Applied::of(Kind::Resumed);
    switch (ports.refresh_aim_bounds(sid, gen, route.window, v->rect)) {
      case AimRefresh::Changed: return Applied::moved(v->rect);
      case AimRefresh::Unchanged: return Applied::of(Kind::Unchanged);
      case AimRefresh::NotApplicable: break;
    }
    return Applied::of(Kind::Nothing);
  }
  if (const auto* h = std::get_if<Hidden>(&observation)) {
    if (recent_frames(ports, sid)) {
      // Frames still arrive: the window is showing whatever the system says.
      if (!ports.resume_to_starting_if_gen(sid, gen)) return Applied::of(Kind::Nothing);
      // Left in starting when the second step fails: say what did change.
      return ports.resume_active_if_gen(sid, gen) ? Applied::of(Kind::Resumed) : Applied::of(Kind::Resuming);
    }
    if (ports.pause_if_gen(sid, gen, h->reason)) return Applied::paused(h->reason);
    return Applied::of(Kind::Nothing);
  }
  if (std::holds_alternative<Missing>(observation)) {
    return ports.mark_failed_inner(sid, kWindowClosed, gen) ? Applied::of(Kind::Gone) : Applied::of(Kind::Nothing);
  }
  return Applied::of(Kind::Nothing);
}

std::optional<std::vector<std::pair<WatchRoute, Applied>>> Permit::apply(
    WatchPorts& ports, const std::vector<std::pair<WatchRoute, WindowObservation>>& observations) {
  std::lock_guard lock(mutex_);
  if (!open_) return std::nullopt;
  std::vector<std::pair<WatchRoute, Applied>> out;
  out.reserve(observations.size());
  bool changed = false;
  for (const auto& [route, observation] : observations) {
    out.emplace_back(route, apply_observation(ports, route, observation));
    changed = changed || out.back().second.changes_state();
  }
  if (changed) {
    for (const auto& [route, applied] : out) {
      TAVRIC_INFO("tavric_host::window_watch", "window watch", {"sid", route.stream}, {"gen", route.generation},
                  {"a", logged(applied)});
    }
    ports.advance_workspace();
  }
  return out;
}

void Permit::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

bool Permit::is_open() {
  std::lock_guard lock(mutex_);
  return open_;
}

WindowWatch WindowWatch::start(std::shared_ptr<WatchPorts> ports) {
  WindowWatch w;
  w.permit_ = std::make_shared<Permit>();
  w.wake_ = std::make_shared<rt::Notify>();
  w.stop_ = std::make_shared<std::atomic<bool>>(false);
  w.task_.emplace(rt::spawn(run_watch(std::move(ports), w.permit_, w.wake_, w.stop_)));
  return w;
}

void WindowWatch::wake() {
  if (wake_) wake_->notify_one();
}

WindowWatch::~WindowWatch() {
  if (!permit_) return;  // moved from
  permit_->close();
  stop_->store(true);
  if (task_) {
    task_->abort();
    task_.reset();
  }
}

}  // namespace tavric_host::window_watch
