// One reference-mode session's stream requests as its control authority
// decides them, in process: "stream_add", "stream_remove", "stream_swap",
// "primary_capture" and "stream_sub". Each answers with a "stream_ack" on the
// session's control outbox (a closed outbox drops it; the request still
// counts as handled). Add, remove, swap and a subscription that changes the
// effective set share one budget: four at once, two more a second.
//
//   ReferenceStreams streams({.ports = ports, .registry_session = 12, ...}, {outbox, desired, applied});
//   co_await streams.add("a1", "window", 7);            // stream_ack ok [s], or a refusal
//   auto r = co_await streams.subscribe("s1", {0, 2});  // an error ends the session
//
// Every method runs on the session's control task, one request at a time;
// stream-manager work runs on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/lanes/stream_supervisor/forwarder_set.h"
#include "host/media/ladder_alloc/allocation.h"
#include "host/media/ladder_alloc/split.h"
#include "host/media/subscription/subscription.h"
#include "host/viewer_control/control/control_rate.h"
#include "host/viewer_control/control/push_writer.h"
#include "host/viewer_control/control/stream_requests/stream_requests.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"

namespace tavric_host::control::authority {

// The longest a subscription waits for the media side to apply it: the
// media side's own bound (2 s a stream of the session's highest cap, plus
// 7 s) but never more than 30 s, so the session's later messages (its
// liveness answers among them) are not held past the liveness grace.
inline constexpr std::chrono::seconds kSubscriptionWaitCeiling{30};
std::chrono::seconds subscription_wait_bound(std::size_t max_cap);

struct ReferenceStreamParts {
  StreamRequestPorts ports;
  // The session's `may_act` permission.
  std::function<bool()> may_act = [] { return false; };
  // Whether multi-stream workspaces are on (TAVRIC_MULTISTREAM).
  std::function<bool()> supervisor_enabled = [] { return false; };
  // Whether the carrier's multi-stream wire is latched on.
  std::function<bool()> multistream_latched = [] { return false; };
  // Closes the session's carrier.
  std::function<void()> close_carrier = [] {};
  // The session's id in the session registry; none: not registered.
  std::optional<std::uint64_t> registry_session;
  // The session's media runs the supervised multi-stream path.
  bool supervised = false;
  // Focus: the session's live lanes, the host's one focus request, the
  // controller generation, the generation in the session's own role (none:
  // not registered) and the eco cap that follows the focus.
  std::function<std::vector<ladder_alloc::SubSlot>()> live_lanes = [] { return std::vector<ladder_alloc::SubSlot>{}; };
  std::shared_ptr<ladder_alloc::FocusRequest> focus_request = std::make_shared<ladder_alloc::FocusRequest>();
  ladder_alloc::ControllerGen controller_gen;
  std::function<std::optional<std::uint64_t>()> own_role_gen = [] { return std::optional<std::uint64_t>{}; };
  std::function<void(std::optional<std::uint32_t>)> eco_follows_focus = [](std::optional<std::uint32_t>) {};
};

// The session's channels: its control outbox, its desired subscriptions,
// and the highest subscription generation the media side has applied.
struct ReferenceStreamChannels {
  platform::runtime::mpsc::Sender<SessionFrame> outbox;
  platform::runtime::watch::Sender<stream_supervisor::DesiredSubs> desired_subs;
  platform::runtime::watch::Receiver<std::uint64_t> applied_gen;
};

class ReferenceStreams {
 public:
  ReferenceStreams(ReferenceStreamParts parts, ReferenceStreamChannels channels);

  platform::runtime::Task<void> add(std::string op, std::string kind, std::uint64_t id);
  platform::runtime::Task<void> remove(std::string op, std::uint32_t sid);
  platform::runtime::Task<void> swap(std::string op, std::uint32_t sid, std::string kind, std::uint64_t id);
  // The stream the controller looks at; the focus in effect is answered
  // (none when the session has no lanes). Its own budget: 20, 10 a second.
  platform::runtime::Task<void> focus(std::string op, std::uint32_t sid);
  // Always "unsupported" here.
  platform::runtime::Task<void> primary_capture(std::string op);
  // Commits and publishes the subscription, then waits for the media side to
  // apply it; an error (the wait ran out: the carrier is closed) ends the
  // session.
  platform::runtime::Task<std::expected<void, std::string>> subscribe(std::string op, std::vector<std::uint32_t> sids);

  // The viewer's capabilities were latched: on the multi-stream wire a
  // registered session is noted capable in the host's custody; the viewer's
  // advertised stream count, raised to 1 and lowered to the host's limit,
  // becomes the subscription's cap (drawing on the stream budget); a changed
  // effective set is published when the multi-stream wire is on. Nothing
  // waits for the media side.
  void capability_latched(bool wire_on, std::uint32_t max_streams);
  std::size_t cap() const;

 private:
  platform::runtime::Task<void> answer(FrameBuf frame);
  platform::runtime::Task<void> refuse(const std::string& op, std::string_view reason);
  std::string_view stream_op_refusal(std::string_view primary, bool opens);
  platform::runtime::Task<void> accept(const std::string& op, std::vector<std::uint32_t> sids);
  // The applied generation's outcome once it reaches `gen`.
  platform::runtime::Task<std::expected<void, std::string>> await_applied(std::string op, std::uint64_t gen,
                                                                          std::vector<std::uint32_t> accepted);

  ReferenceStreamParts parts_;
  ReferenceStreamChannels channels_;
  ControlRate stream_rate_;
  ControlRate focus_rate_;
  mutable std::mutex subscription_lock_;
  subscription::Subscription subscription_;
  std::mutex subs_gen_lock_;
  std::uint64_t subs_gen_ = 0;
};

}  // namespace tavric_host::control::authority
