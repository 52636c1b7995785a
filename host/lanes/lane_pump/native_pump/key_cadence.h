// The native pump's delta gate and periodic key cadence, as a state machine
// that reads no clock and calls no port: the pump hands it each access
// unit's kind and the instant, and it answers whether to send the unit and
// whether to ask the encoder for a key (reason 12 for a continuity loss,
// 13 for the cadence).
//
// - a key opens the gate (unless a warm start-up fence is pending) and
//   restarts the cadence; deltas are dropped while the gate is closed;
// - a lag closes the gate. More than 700 ms after the last key event it asks
//   for a key at once; within 700 ms it arms one request for the end of that
//   spacing (`lag_request_due`), so a closed gate is never left waiting for
//   a key nobody asked for. A unit stopped part-way (or a repair pass the
//   gate ended) is the same loss of continuity and asks the same way;
// - the cadence asks for a key when a delta comes more than the interval
//   after the reference; at a 15 s interval with a progressing viewer the
//   request is deferred to reference + 30 s.
//
//   KeyCadence cadence(now);
//   auto verdict = cadence.classify({.key = unit.is_key(), .idle_refresh = unit.idle_refresh}, now, env);
//   if (verdict.request) request_keyframe(*verdict.request);
//   if (!verdict.send) continue;
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/runtime/clock.h"

namespace tavric_host::lane_pump::native_pump {

namespace rt = platform::runtime;

enum class KeyReason : std::uint8_t {
  NativeStartup = 10,
  NativeClientRequest = 11,
  NativeLag = 12,
  NativeCadence = 13,
  StaleNack = 14
};

inline constexpr rt::Duration kLagKeySpacing = std::chrono::milliseconds(700);
inline constexpr rt::Duration kDefaultKeyInterval = std::chrono::seconds(3);
inline constexpr rt::Duration kDeferredInterval = std::chrono::seconds(15);

struct CadenceUnit {
  bool key = false;
  bool idle_refresh = false;
  std::uint64_t bytes = 0;
};

// What the cadence reads of the session for one unit.
struct CadenceEnv {
  bool game_mode = false;
  // Key-budget policy on (and not game mode): the interval for the current
  // interval and last key size; absent means the fixed 3 s.
  std::function<rt::Duration(rt::Duration current, std::uint64_t last_key_bytes)> budget_interval{};
  bool deferral_on = true;
  std::function<bool()> viewer_progressing{};
  bool warm_fence_pending = false;
};

struct CadenceVerdict {
  bool send = false;
  std::optional<KeyReason> request{};
  // A deferral began or ended on this unit (for the pump's log).
  bool deferral_began = false, deferral_ended = false;
  // Whether the viewer was progressing when the cadence asked (a deferral
  // that ended because the viewer stopped, or because its deadline came).
  bool progress = false;
};

class KeyCadence {
 public:
  explicit KeyCadence(rt::Instant start, bool deltas_open = true)
      : deltas_open_(deltas_open), periodic_reference_(start), last_key_event_(start) {}

  CadenceVerdict classify(const CadenceUnit& unit, rt::Instant now, const CadenceEnv& env);
  // The receiver skipped units: the key to ask for now, if any.
  std::optional<KeyReason> on_lagged(rt::Instant now);
  // A unit did not reach the viewer whole (it was stopped part-way, or the
  // gate ended during a repair pass): the viewer's next delta would refer
  // to a picture it lacks. Closes the gate and asks as a lag does; a
  // periodic deferral in progress ends with it.
  std::optional<KeyReason> continuity_lost(rt::Instant now) {
    deferral_deadline_.reset();
    return on_lagged(now);
  }
  // The same loss while the session's gate admits nothing (its admission
  // ended, as when the viewer leaves): a key asked for now would only be
  // refused, so none is; one is armed for a spacing from now, should the
  // gate open again.
  void continuity_lost_unadmitted(rt::Instant now) {
    deferral_deadline_.reset();
    deltas_open_ = false;
    if (!armed_lag_ || *armed_lag_ < now + kLagKeySpacing) armed_lag_ = now + kLagKeySpacing;
  }
  // When the armed lag request falls due, for the loop's select.
  std::optional<rt::Instant> lag_request_due() const { return armed_lag_; }
  // At or after lag_request_due: the request, once.
  std::optional<KeyReason> take_due_lag_request(rt::Instant now);
  // Closes the gate (clock rejection, unclaimed work, staged start-up key).
  void close_gate() {
    deltas_open_ = false;
    deferral_deadline_.reset();
  }
  void open_gate() { deltas_open_ = true; }

  bool deltas_open() const { return deltas_open_; }
  rt::Duration key_interval() const { return key_interval_; }
  std::optional<rt::Instant> deferral_deadline() const { return deferral_deadline_; }

 private:
  void key_requested(rt::Instant now) {
    last_key_event_ = periodic_reference_ = now;
    armed_lag_.reset();
  }
  bool deltas_open_;
  rt::Duration key_interval_ = kDefaultKeyInterval;
  rt::Instant periodic_reference_;
  rt::Instant last_key_event_;
  std::optional<rt::Instant> deferral_deadline_;
  std::optional<rt::Instant> armed_lag_;
  std::uint64_t last_key_bytes_ = 0;
};

// Requests for a rejected sample time are spaced 700 ms apart.
class SpacedRequest {
 public:
  bool allow(rt::Instant now) {
    if (last_ && now - *last_ < kLagKeySpacing) return false;
    last_ = now;
    return true;
  }

 private:
  std::optional<rt::Instant> last_;
};

// The periodic pump summary goes out on units 1, 301, 601, ...
constexpr bool summary_due(std::uint64_t aus_sent) { return aus_sent % 300 == 1; }

}  // namespace tavric_host::lane_pump::native_pump
