// The control liveness lease: proves end to end that the viewer still reads
// and answers its control channel. The host offers the lease ("control_cap")
// every 2 s until the viewer accepts with "control_ready"; then it sends a
// numbered "control_challenge" every 2 s, and each "control_pong" echoed
// within 8 s renews the lease for 10 s from its arrival. When the lease runs
// out a 60 s grace starts (one WARN); a valid pong in the grace clears it, and
// at its end the lease expires for good: it retires the session's control and
// `run` ends the control work with "negotiated control liveness expired".
//
//   Lease lease(retirement);                           // one per control task
//   ControlResult r = co_await lease.run(body());      // the control work
//   co_await lease.outbox(outbox_tx);                  // the lease branch
//   lease.ready(msg.version, msg.binding);             // from the message loop
//   lease.pong(msg.binding, msg.id);
//
// `on_lapse` hears the grace begin (true) and a pong that ends it (false),
// outside the lease's lock: the session registry (or the actor, told the
// session is hidden) hands a lapsed controller's control on, so a waiting
// viewer need not wait out the grace.
//
// The grace is for a page that stalls while its browser still answers the
// transport. Given `heard` (a count of what the viewer's transport received
// from it, read every 2 s once the viewer is ready), a lease whose viewer
// has sent nothing at all for 20 s expires in its grace at once: the
// challenges go out every 2 s and a live peer acknowledges them, so a dead
// viewer ends as soon on a still screen as the media watchdog ends it on a
// moving one, rather than when the transport gives up.
//
// Copies share one state. The lease ends with its last copy: waiters in `run`
// and `outbox` then return ("control lease closed" for `run`). A lease whose
// viewer never became ready never expires.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/viewer_control/control/push_writer.h"
#include "host/viewer_control/control_authority/flow.h"
#include "host/viewer_control/control_authority/retirement.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/task.h"

namespace tavric_host::control_liveness {

inline constexpr std::chrono::seconds kLeaseFrameInterval{2};
inline constexpr std::chrono::seconds kLeaseLength{10};
inline constexpr std::chrono::seconds kChallengeWindow{8};  // inclusive
inline constexpr std::chrono::seconds kLeaseGrace{60};
inline constexpr std::chrono::seconds kTransportSilence{20};
inline constexpr std::size_t kMaxOutstanding = 4;
inline constexpr std::uint32_t kLeaseVersion = 1;

inline constexpr std::string_view kLeaseExpired = "negotiated control liveness expired";
inline constexpr std::string_view kLeaseClosed = "control lease closed";

struct Challenge {
  std::uint64_t seq = 0;
  platform::runtime::Instant sent_at;
};

// The shared state, as a snapshot for diagnostics and tests.
struct State {
  std::deque<Challenge> outstanding;  // never more than 4
  std::optional<platform::runtime::Instant> deadline;
  std::optional<platform::runtime::Instant> grace;
  // The transport's count as last read, and when it last moved.
  std::optional<std::uint64_t> heard;
  std::optional<platform::runtime::Instant> heard_at;
  std::uint64_t seq = 0;
  bool ready = false;
  bool expired = false;
};

class Lease {
 public:
  // Draws the 16-byte binding from the secure random source (a failure is a
  // fatal fault).
  using LapseHook = std::function<void(bool lapsed)>;
  // Never decreasing while the transport lives; none: nothing to read now.
  using HeardProbe = std::function<std::optional<std::uint64_t>()>;
  explicit Lease(std::shared_ptr<Retirement> retirement, LapseHook on_lapse = {}, HeardProbe heard = {});

  const std::string& binding() const;
  State snapshot() const;

  // A control frame (4-byte big-endian length, then `json`) as an outbox item.
  static control::SessionFrame frame(std::string_view json);
  // The offer before the viewer is ready, else the next challenge; none once
  // expired or when the sequence would overflow.
  std::optional<control::SessionFrame> next_frame() const;
  // The lease branch: offers or challenges at most one per 2 s (the first
  // challenge at once when the viewer becomes ready). Returns when the
  // outbox closes or the lease ends; stays pending once expired.
  platform::runtime::Task<void> outbox(platform::runtime::mpsc::Sender<control::SessionFrame> tx) const;
  // "control_ready": true when the viewer is (now) accepted.
  bool ready(std::uint32_t version, std::string_view binding) const;
  // "control_pong": true when it matched a challenge answered in time.
  bool pong(std::string_view binding, std::string_view id) const;
  // Starts the grace at the first missed deadline; at the grace's end (or
  // in it, once the transport has been silent for 20 s) marks the lease
  // expired and retires. True once expired.
  bool expire() const;
  // Runs the control work under the lease: its result, or an error when the
  // lease expires or ends first (the work is then dropped).
  platform::runtime::Task<control::authority::ControlResult> run(
      platform::runtime::Task<control::authority::ControlResult> body) const;

  struct Core;
  struct Signal;

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<Signal> signal_;
};

}  // namespace tavric_host::control_liveness
