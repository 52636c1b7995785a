// Test pieces for the actor-mode input owner: a viewer session's fences and
// guard, the actor's route table for it, a resolver over fixed targets, and
// a backend that records what it posts (optionally held at a gate).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host-control/handles/fences.h"
#include "host-control/ports/dispatch/ports.h"
#include "host/desktop/actor_input/batch.h"
#include "host/desktop/input_dispatch/input_dispatch.h"
#include "host/desktop/input_dispatch/testing/scripted_backend.h"

namespace tavric_host::actor_input::testing {

using M = input::ClientMessage;
using input_dispatch::DispatchOutcome;

// One viewer session as the actor sees it: its ingress fence (open) and its
// guard over the host's input fence.
struct Viewer {
  Viewer(std::shared_ptr<handles::InputAdmissionFence> input, std::uint64_t session)
      : id(session),
        ingress(std::make_shared<handles::SessionIngressFence>(ids::SessionId{session}, ids::SessionTaskLease{session},
                                                               ids::AuthorizationIncarnation{1},
                                                               ids::AuthorizationRevision{1})),
        guard(std::make_shared<const handles::InputApplyGuard>(std::move(input), ingress)) {
    *ingress->lock() = handles::IngressState::Open;
  }
  std::uint64_t id;
  std::shared_ptr<handles::SessionIngressFence> ingress;
  std::shared_ptr<const handles::InputApplyGuard> guard;
};

// The host's input fence and the route tables the actor publishes on it.
struct Routes {
  std::shared_ptr<handles::InputAdmissionFence> fence = std::make_shared<handles::InputAdmissionFence>();

  // Control of `streams` (sid → generation) goes to `controller` under
  // (revision, epoch): the fence is advanced and the request returned.
  pd::ReconcileInputRoutesRequest give(std::optional<std::uint64_t> controller, std::uint64_t revision,
                                       std::uint64_t epoch, const std::map<std::uint32_t, std::uint32_t>& streams) {
    handles::InputFenceState state;
    state.revision = ids::InputRouteRevision{revision};
    state.authority_epoch = ids::AuthorityEpoch{epoch};
    if (controller) state.controller = ids::SessionId{*controller};
    pd::ReconcileInputRoutesRequest request;
    request.controller = state.controller;
    request.revision = state.revision;
    request.authority_epoch = state.authority_epoch;
    for (const auto& [sid, gen] : streams) {
      state.aimable.emplace(ids::StreamId{sid}, ids::Generation{gen});
      request.routes.push_back(pd::InputRoute{ids::StreamId{sid}, ids::Generation{gen}});
    }
    request.admission = fence;
    fence->advance(state);
    return request;
  }
};

// Fixed targets: stream → where its input lands. Its gate holds the
// thread in `resolve`, which runs before the batch takes any lock, so a test
// can fill the queue behind an aimed batch.
class FixedTargets final : public TargetResolver {
 public:
  std::map<std::uint32_t, control::AimResolution> targets;
  // Runs in `resolve`, after the gate: what changes while no lock is held.
  std::function<void()> on_resolve;

  static control::AimResolution display(double w, double h) {
    return control::AimResolution{control::ResolvedAim{control::GlobalRect{0, 0, w, h}}, false, 0, 0};
  }
  static control::AimResolution window(std::uint64_t id, double w, double h) {
    return control::AimResolution{control::ResolvedAim{control::GlobalRect{100, 100, w, h}}, false, 42, id};
  }

  std::optional<control::AimResolution> resolve(std::uint32_t sid, std::uint32_t) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !gate_closed_; });
    if (on_resolve) on_resolve();
    const auto it = targets.find(sid);
    if (it == targets.end()) return std::nullopt;
    return it->second;
  }
  void close_gate() {
    std::lock_guard lock(mu_);
    gate_closed_ = true;
  }
  void open_gate() {
    {
      std::lock_guard lock(mu_);
      gate_closed_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool gate_closed_ = false;
};

// The scripted backend, thread-safe, with a hook run before each post and
// a resize answer; records every post in order.
class RecordingBackend final : public input_dispatch::InputDispatch {
 public:
  struct Log {
    std::mutex mu;
    std::vector<std::string> seen;
    int raises = 0;
    std::function<DispatchOutcome(const std::string&)> answer = [](const std::string&) {
      return DispatchOutcome::Applied;
    };
    std::function<void(const std::string&)> before = [](const std::string&) {};
    DispatchOutcome raise_answer = DispatchOutcome::Applied;

    std::vector<std::string> posted() {
      std::lock_guard lock(mu);
      return seen;
    }
    void script(std::function<DispatchOutcome(const std::string&)> f) {
      std::lock_guard lock(mu);
      answer = std::move(f);
    }
  };

  explicit RecordingBackend(std::shared_ptr<Log> log) : log_(std::move(log)) {}

  static std::string text_of(const M& m) {
    if (const auto* t = m.get_if<M::Text>()) return "text " + t->text;
    if (const auto* c = m.get_if<M::Clipboard>()) return "clip " + c->text;
    return input_dispatch::testing::ScriptedBackend::text_of(m);
  }

  DispatchOutcome dispatch(const M& m) override {
    const std::string s = text_of(m);
    log_->before(s);
    std::lock_guard lock(log_->mu);
    log_->seen.push_back(s);
    return log_->answer(s);
  }
  DispatchOutcome dispatch_with_target(const M& m, const control::AimResolution&) override { return dispatch(m); }
  DispatchOutcome dispatch_gnome_window(const M&) override { return DispatchOutcome::Unsupported; }
  input_dispatch::ResizeResult resize_gnome_window(std::uint64_t, std::uint32_t, std::uint32_t) override {
    return std::unexpected(std::string("unsupported"));
  }
  bool raw_focus_barrier() override { return false; }
  bool is_supported(const M&) override { return true; }
  DispatchOutcome raise(const control::AimResolution&) override {
    std::lock_guard lock(log_->mu);
    ++log_->raises;
    log_->seen.push_back("raise");
    return log_->raise_answer;
  }
  DispatchOutcome make_reachable(control::AimResolution&) override { return DispatchOutcome::Applied; }
  input_dispatch::ResizeResult resize(const control::AimResolution&, std::uint32_t w, std::uint32_t h) override {
    std::lock_guard lock(log_->mu);
    log_->seen.push_back("resize " + std::to_string(w) + "x" + std::to_string(h));
    return input_dispatch::WindowSize{w, h};
  }
  void note_window_resize(const control::AimResolution&, std::uint32_t, std::uint32_t, std::uint32_t) override {}

 private:
  std::shared_ptr<Log> log_;
};

inline M pmove(double x, std::uint32_t sid = 0) { return M(M::PointerMove{x, 1, 100, 100, sid}); }
inline M button(std::uint32_t b, std::uint32_t s, std::uint32_t sid = 0) { return M(M::PointerButton{b, s, sid}); }
inline M key(std::uint32_t c, std::uint32_t s) { return M(M::Key{c, s}); }

template <typename... Ms>
std::vector<M> msgs(Ms&&... ms) {
  std::vector<M> out;
  (out.push_back(std::forward<Ms>(ms)), ...);
  return out;
}

}  // namespace tavric_host::actor_input::testing
