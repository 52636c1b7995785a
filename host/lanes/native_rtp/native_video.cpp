/*
 * Turns the session's native parts into a running video stream. A factory's start takes the gate
 * from admission, may prepare the start-up key, copies the pump session, hangs the gate's
 * callbacks on it and passes a task to run_native_video. The task's pump callback enters run_pump,
 * which checks the codec, attaches to the native policy if one is installed and awaits the pump. A
 * failure comes back as text, which lane_result weighs against the connection's state. Key
 * requests from outside enter through KeyRequests, which start points at the new stream.
 */
#include "host/lanes/native_rtp/native_video.h"

#include <utility>

#include "host/lanes/lane_pump/native_pump/native_rtp_writer.h"
#include "host/lanes/native_rtp/release.h"
#include "host/policy/native_policy/adaptive_book.h"

namespace tavric_host::native_rtp {

namespace {

namespace rt = platform::runtime;
namespace ss = stream_supervisor;
namespace np = lane_pump::native_pump;
using Reason = tavric_host_control::ports::dispatch::KeyframeReason;

Reason gate_reason(np::KeyReason reason) {
  switch (reason) {
    case np::KeyReason::NativeStartup: return Reason::NativeStartup;
    case np::KeyReason::NativeClientRequest: return Reason::NativeClientRequest;
    case np::KeyReason::NativeLag: return Reason::NativeLag;
    case np::KeyReason::NativeCadence: return Reason::NativeCadence;
    case np::KeyReason::StaleNack: return Reason::StaleNack;
  }
  // A value outside the cases above counts as a client request.
  return Reason::NativeClientRequest;
}

// The pump's session of one stream: its writes go through the track, its
// originals are released by the session's coordinator and its admission is
// stream 0's gate.
ss::NativePumpSession pump_session(const NativeVideoParts& parts,
                                   const std::shared_ptr<egress_adapter::ActorLaneGate>& gate, bool startup_cache) {
  // Works on a copy, so the template in the parts stays unchanged for the next stream. Except for
  // the writer, the release, the wire turn and the two gate queries, a field that the template
  // already fills is kept.
  ss::NativePumpSession session = parts.pump;
  const auto& track = parts.track->track();
  session.writer = std::make_shared<np::TrackRtpWriter>(track);
  session.release = std::make_shared<CoordinatorRelease>(parts.stats, track);
  session.wire_turn = [stats = std::weak_ptr<adaptive::NativeTxStats>(parts.stats)] { return repair_wire_turn(stats); };
  if (!session.stats) session.stats = parts.stats;
  // Only ever clears the flag: without the start-up cache the template's own choice stands.
  if (startup_cache) session.start_key = false;
  if (!session.chain_source) session.chain_source = parts.startup_keys.chain_source;
  if (!session.chain_src_gen) session.chain_src_gen = parts.startup_keys.chain_src_gen;
  if (!session.primary) session.primary = parts.startup_keys.primary;
  if (gate) {
    session.gate_admits = [gate] { return gate->native_admits(); };
    session.gate_observes_recovery = [gate] { return gate->observes_native_recovery(); };
    // The first key of a stream that does not start from the start-up cache.
    if (!session.force_key)
      session.force_key = [gate](std::string_view) { (void)gate->request_native_keyframe(Reason::NativeStartup); };
    if (!session.request_keyframe)
      session.request_keyframe = [gate](np::KeyReason reason) {
        return gate->request_native_keyframe(gate_reason(reason));
      };
    // Recovery keys are armed only when the gate observes recovery and the session has a watch to
    // follow them. Whether this is set later decides how route_key_requests routes the viewer's
    // requests.
    if (!session.arm_recovery && gate->observes_native_recovery() && session.recovery_watch)
      session.arm_recovery = [gate](np::KeyReason reason) -> std::optional<np::ArmedRecovery> {
        auto armed = gate->arm_native_recovery(gate_reason(reason));
        if (!armed) return std::nullopt;
        return np::ArmedRecovery{.receipt = std::move(armed->receipt), .is_current = std::move(armed->is_current)};
      };
    // The viewer's start-up claims: each one the gate's SubscriberJoin key.
    if (parts.startup_keys.claim_of && parts.startup_keys.side && !session.startup_claim) {
      // The key is prepared when the pump calls this, not when the session is built, so a second
      // claim gets a newly prepared key.
      session.startup_claim = [gate, claim_of = parts.startup_keys.claim_of] {
        return claim_of(gate->prepare_keyframe(Reason::SubscriberJoin));
      };
      session.startup_side = parts.startup_keys.side;
    }
  }
  return session;
}

// The outcome of the stream's task as the forwarder set reads it.

using Base = rt::broadcast::Receiver<video_au::BaseAu>;

// The pump is made on the stream's task, once it is ready. While it runs it
// is attached to the session's native policy, if the session holds one: the
// host's chains then see a native consumer of the primary.
rt::Task<Outcome> run_pump(ss::NativePumpSession session, Base base, std::shared_ptr<ss::StopSignal> stop,
                           bool fixed_av1) {
  // Lives in the coroutine frame, so the attachment lasts across the awaited pump and ends with
  // this task.
  std::optional<native_policy::PumpPolicy> attached;
  const auto policy = session.stats ? native_policy::installed_policy(*session.stats) : nullptr;
  // Without a policy there is no reservation: an H.264 pump then passes the check and runs
  // unattached, while an AV1 pump is refused.
  const auto reserved = policy ? std::optional(policy->codec()) : std::nullopt;
  if (auto checked = check_codec_reservation(session.codec, reserved, fixed_av1); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  if (policy) {
    auto pump = policy->attach();
    if (!pump) co_return std::unexpected(std::move(pump.error()));
    attached.emplace(std::move(*pump));
    session.queue_pressure = attached->shared_pressure();
    // Zero counts as no reservation below, so one that the session already carries is not replaced
    // by the policy's hint.
    if (!session.startup_key_delivered)
      session.startup_key_delivered = [policy] { policy->mark_startup_key_delivered(); };
    // The first key is the policy's: its start-up hint names the reservation.
    if (session.startup_claim && session.startup_reservation == 0)
      session.startup_reservation = policy->startup_hint().first;
  }
  auto ran = co_await ss::run_native_pump(std::move(session), std::move(base), std::move(stop), std::nullopt);
  if (!ran) co_return std::unexpected(std::move(ran.error().text));
  co_return Outcome{};
}

rt::Task<ss::Result> run_stream(VideoTask task) {
  // Copied out first because the task is moved away on the next line. It is called only after the
  // stream has ended, so the verdict rests on the state at that moment; with no getter the state
  // counts as connected and a failure is a fault.
  auto connection = task.connection;
  auto ended = co_await run_native_video(std::move(task));
  co_return lane_result(std::move(ended), connection ? connection() : native_googcc_root::ConnectionState::Connected);
}

}  // namespace

ss::Result lane_result(Outcome outcome, native_googcc_root::ConnectionState connection) {
  using State = native_googcc_root::ConnectionState;
  // A clean end is a success whatever the connection's state.
  if (outcome) return {};
  const bool session_ended = connection == State::Failed || connection == State::Closed;
  return ss::fail(std::move(outcome.error()), session_ended ? ss::LaneEnd::viewer_closed : ss::LaneEnd::fault);
}

std::expected<void, std::string> check_codec_reservation(lane_pump::native_payload::NativeCodec pump,
                                                         std::optional<lane_pump::native_payload::NativeCodec> reserved,
                                                         bool fixed_av1) {
  using lane_pump::native_payload::NativeCodec;
  if (pump == NativeCodec::Av1 && !reserved) {
    return std::unexpected(std::string("native AV1 requires an admitted fixed codec reservation"));
  }
  // A fixed-AV1 session's H.264 track over its AV1 reservation is the
  // session's own build, not a mismatch.
  const bool fixed_pair = fixed_av1 && reserved == NativeCodec::Av1;
  // With an AV1 reservation, an H.264 pump passes if fixed_av1 is set and fails otherwise. With no
  // reservation there is nothing to compare.
  if (reserved && *reserved != pump && !fixed_pair) {
    return std::unexpected(std::string("native track differs from its codec reservation"));
  }
  return {};
}

// Must run before the session is moved into the pump's closure, since it may add the flag and the
// notifier that the pump has to share with the installed request.
void route_key_requests(KeyRequests& keys, KeyRequests::Request gate_request, ss::NativePumpSession& session,
                        bool fixed_av1) {
  if (!session.arm_recovery || fixed_av1 || session.codec == lane_pump::native_payload::NativeCodec::Av1) {
    keys.install(std::move(gate_request));
    return;
  }
  if (!session.key_request) session.key_request = std::make_shared<std::atomic<bool>>(false);
  if (!session.key_request_woken) session.key_request_woken = std::make_shared<rt::Notify>();
  // The flag is raised before the wake, so the woken task finds it set. The reason is dropped,
  // several requests before the pump looks merge into one, and true means only that the request
  // was noted, not that a key was granted.
  keys.install([flag = session.key_request, woken = session.key_request_woken](Reason) {
    flag->store(true, std::memory_order_release);
    woken->notify_one();
    return true;
  });
}

// The callback is copied under the lock and called outside it, so a slow gate does not hold up
// install and a callback may use this object again. A request that races with install may
// therefore still reach the previous stream's gate.
bool KeyRequests::request(feedback::KeyframeReason reason) const {
  Request request;
  {
    const std::lock_guard lock(mutex_);
    request = request_;
  }
  return request && request(reason);
}

void KeyRequests::install(Request request) {
  const std::lock_guard lock(mutex_);
  request_ = std::move(request);
}

std::optional<std::uint64_t> NativeVideo::ready_source_stamp() const {
  return parts_.source_stamp ? parts_.source_stamp() : std::nullopt;
}

// The factory receives a copy of the parts, so what they hold by shared pointer, such as the pump
// numbers, stays common to the service. The NACK inbox and the generation count belong to the one
// factory.
std::shared_ptr<ss::NativeVideoFactory> NativeVideo::factory(egress_adapter::NativeVideoStart start) {
  return std::make_shared<NativeTrackFactory>(parts_, std::move(start));
}

NativeTrackFactory::NativeTrackFactory(NativeVideoParts parts, egress_adapter::NativeVideoStart start)
    : parts_(std::move(parts)), start_(std::move(start)) {}

// Not a coroutine itself: the gate lookup, the key preparation and the request routing are done
// within this call, before the returned task is awaited.
rt::Task<ss::Result> NativeTrackFactory::start(rt::broadcast::Receiver<video_au::BaseAu> base,
                                               std::shared_ptr<ss::StopSignal> stop,
                                               std::optional<ss::LaneOpenedSender> opened,
                                               const feedback::SharedLedger& /*ledger*/,
                                               feedback::ByteLedger& /*locked*/) {
  std::shared_ptr<egress_adapter::ActorLaneGate> gate = start_.admission ? start_.admission() : nullptr;
  // The start-up key is prepared now, while the gate is the one this start
  // was made for, and armed once the connection and activation are up.
  std::shared_ptr<std::unique_ptr<feedback::PreparedKey>> key;
  // Otherwise the key stays null and arm_startup_key answers false, as it does when the gate
  // prepares none. The outer shared pointer keeps the closure that holds the move-only key
  // copyable.
  if (gate && (parts_.fixed_av1 || start_.startup_cache))
    key = std::make_shared<std::unique_ptr<feedback::PreparedKey>>(gate->prepare_keyframe(Reason::NativeStartup));
  auto session = pump_session(parts_, gate, start_.startup_cache);
  // Without a gate the earlier request stays installed.
  if (parts_.keys && gate) {
    route_key_requests(
        *parts_.keys, [gate](Reason reason) { return gate->request_native_keyframe(reason); }, session,
        parts_.fixed_av1);
  }
  // The pump closure copies the session but moves the receiver out of its shared holder, so it can
  // feed only one run. The generation is the old count plus one: the first start reads 0 and
  // carries 1, the second carries 2.
  VideoTask task{
      .track = parts_.track,
      .connection = parts_.connection,
      .stats = parts_.stats,
      .carrier_closed = parts_.carrier_closed,
      .stop = stop,
      .ready = std::move(opened),
      .fixed_av1 = parts_.fixed_av1,
      .arm_startup_key = [key] { return key && *key && std::move(**key).arm(); },
      .nack_inbox = nack_inbox_,
      .pump = [session = std::move(session), base = std::make_shared<Base>(std::move(base)), stop,
               fixed_av1 = parts_.fixed_av1] { return run_pump(session, std::move(*base), stop, fixed_av1); },
      .expected_generation = generation_.fetch_add(1, std::memory_order_relaxed) + 1,
  };
  return run_stream(std::move(task));
}

}  // namespace tavric_host::native_rtp
