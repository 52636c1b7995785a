// The reference injector's per-item dispatcher: one queued item becomes
// platform operations, with the held-input ledger and the aim state kept true
// to what was really posted.
//
// The rule on every road: an operation is delivered only in the state it was
// admitted for. Input admitted under an authority epoch no longer in force is
// refused; buttons and keys other routes left held are released first; and
// when the platform fails one message of a routed batch, the rest of the
// batch is dropped rather than applied out of context.
//
//   DispatchContext ctx{.backend = mac, .ledger = ledger, .authority = authority, .state = aim_state};
//   dispatch_item(std::move(item), ctx);
//
// A routed batch holds the stream manager's source-version lock from its
// validation to its last message, so no retarget runs in between.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "host/desktop/input_dispatch/input_dispatch.h"
#include "host/policy/stream_mgr/stream_mgr.h"
#include "host/viewer_control/control/input_classify.h"
#include "host/viewer_control/input/held_input.h"
#include "host/viewer_control/input/injector_item.h"
#include "host/viewer_control/input_authority/input_authority.h"

namespace tavric_host::input_dispatch {

using Instant = std::chrono::steady_clock::time_point;

// Wall-clock µs of the last viewer input the injector took (the process's
// input telemetry).
inline constexpr std::atomic<std::uint64_t>& LAST_INPUT_US = input_telemetry::TELEMETRY.last_input_us;

// The window routes' resolved aims: at most 64, each good for under a second.
class AimResolutionCache {
 public:
  static constexpr std::size_t kCapacity = 64;
  // A fresh entry's resolution (none inside: no such window), if any.
  std::optional<std::optional<control::AimResolution>> find(const stream_mgr::InputRoute& route, Instant now);
  void put(const stream_mgr::InputRoute& route, std::optional<control::AimResolution> resolution, Instant now);
  std::size_t size();
  bool contains(const stream_mgr::InputRoute& route);

 private:
  struct Entry {
    stream_mgr::InputRoute route;
    std::optional<control::AimResolution> resolution;
    Instant at;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
};

struct PendingAim {
  input::ClientMessage message;
  std::uint64_t stamp = 0;
};

// The reference path's aim state, each part behind its own lock.
class ReferenceState {
 public:
  std::optional<control::ResolvedAim> applied_target();
  void set_applied_target(control::ResolvedAim aim);
  std::optional<PendingAim> pending_aim();
  void set_pending_aim(input::ClientMessage message, std::uint64_t stamp);
  void drop_pending_aim();
  // Drops it only when it was admitted under `stamp`.
  void retire_pending_aim_for(std::uint64_t stamp);
  std::optional<input::RouteRef> applied_route();
  void set_applied_route(std::optional<input::RouteRef> route);
  void clear_applied_route_if(const input::RouteRef& route);
  AimResolutionCache& cache() { return cache_; }

 private:
  std::mutex target_mu_;
  std::optional<control::ResolvedAim> target_;
  std::mutex pending_mu_;
  std::optional<PendingAim> pending_;
  std::mutex route_mu_;
  std::optional<input::RouteRef> route_;
  AimResolutionCache cache_;
};

// What one item is dispatched against; the injector's owner builds the
// ledger, the authority and the aim state once and keeps them for its life.
struct DispatchContext {
  InputDispatch& backend;
  input::ReferenceHeld& ledger;
  input_authority::Authority& authority;
  ReferenceState& state;
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
  // Tests: runs between a routed batch's resolution and its validation.
  std::function<void()> after_resolve{};
};

struct RawResult {
  DispatchOutcome code = DispatchOutcome::Applied;
  std::uint8_t reason = 0;  // abandoned: 0 held input unsettled, 2 pending aim not replayed
  friend bool operator==(const RawResult&, const RawResult&) = default;
};
inline constexpr RawResult kRawApplied{DispatchOutcome::Applied, 0};
inline constexpr RawResult kRawNotApplied{DispatchOutcome::Unsupported, 0};
inline constexpr RawResult kRawUnsettled{DispatchOutcome::Ambiguous, 0};
inline constexpr RawResult kRawAimNotReplayed{DispatchOutcome::Ambiguous, 2};

void dispatch_item(input::InjectorItem item, DispatchContext& ctx);
RawResult dispatch_raw(const input::ClientMessage& message, std::uint64_t stamp, DispatchContext& ctx);
void run_pointer_transaction(input::RoutedPointerBatch batch, DispatchContext& ctx);
void note_raw_aim_barrier(const input::ClientMessage& message, ReferenceState& state);
void remember_unapplied_raw(const input::ClientMessage& message, std::uint64_t stamp, DispatchContext& ctx);

}  // namespace tavric_host::input_dispatch
