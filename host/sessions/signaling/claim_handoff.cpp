/*
 * Holds a negotiated WebRTC session until its claim is accepted, then turns it into a running
 * session root. claim_handoff drives this in one coroutine: prepare the transport, race the claim
 * against two stops and a deadline, admit the principal, attach the root and wait for it to end.
 * The control channel crosses from the claim to the installer through a oneshot slot, as the
 * installer is built before the claim exists. The other functions check and wrap the session's
 * native parts, so that work depending on the native path waits for its activation.
 */
#include "host/sessions/signaling/claim_handoff.h"

#include <optional>
#include <utility>

#include "host/sessions/session_root_adapter/access_route.h"
#include "host/sessions/signaling/close_guard.h"
#include "host/sessions/signaling/pop_claim.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "platform/log/log.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/panic.h"
#include "platform/runtime/select.h"
#include "platform/runtime/task_set.h"
#include "platform/runtime/time.h"

namespace tavric_host::signaling {
namespace {

namespace rt = platform::runtime;
namespace sra = session_root_adapter;
namespace cwd = carrier_web_dc;

constexpr const char* kHandoffTarget = "tavric_host::signaling";

using ControlClaim = LaneClaim<cwd::WebRtcCarrier::ControlWriter, cwd::WebRtcCarrier::ControlReader>;

// The claimed control channel's halves, from the hand-off to the installer.
struct ClaimedControl {
  cwd::WebRtcCarrier::ControlWriter writer;
  cwd::WebRtcCarrier::ControlReader reader;
};

// The root runs it once, after admission: the claim has filled the slot by
// then. The claimed mark goes up before the channel is installed, so the
// post-claim lanes it lets in find their control channel.
sra::TransportSetup::ControlInstaller quarantined_installer(std::shared_ptr<cwd::WebRtcCarrier> carrier,
                                                            rt::oneshot::Receiver<ClaimedControl> slot) {
  // Does not wait: an empty slot, or a second run after the halves were taken, gives the
  // missing-control error and leaves the carrier unmarked.
  return [carrier = std::move(carrier), slot = std::move(slot)]() mutable -> std::expected<void, std::string> {
    auto got = slot.try_recv();
    if (!got) return std::unexpected(std::string(kMissingPositionedControl));
    carrier->set_claimed();
    carrier->install_positioned_control(std::move(got->writer), std::move(got->reader));
    return {};
  };
}

// The claim on the carrier's control channel before the overall deadline.
template <typename Authz, typename Reservation>
rt::Task<std::expected<ControlClaim, std::string>> bounded_claim(QuarantinedSessionOf<Authz, Reservation>& s,
                                                                 std::shared_ptr<QuarantinedAdmission> admission) {
  // The callback holds its own share of the admission, and reduces the claimed key to its
  // thumbprint before handing it on.
  auto before = [admission](const authz::PopClaim& claim) {
    return admission->before_admit(authz::ec_jwk_thumbprint(claim.x, claim.y));
  };
  auto claim = open_read_claim(s.deadline, *s.authz, s.reservation, *s.negotiated.carrier, std::move(before));
  auto bounded = co_await rt::timeout_at(s.deadline, std::move(claim));
  // Two layers of result: the outer one is empty when time ran out, the inner one carries the
  // claim's own refusal.
  if (!bounded) co_return std::unexpected(std::string("overall quarantine deadline elapsed before claim"));
  if (!*bounded) co_return std::unexpected(std::move(bounded->error().text));
  co_return std::move(**bounded);
}

// The first of the roots' stop, the run token and the claim, polled in that
// order, so a stop already set wins over a claim that has come in.
template <typename Authz, typename Reservation>
rt::Task<std::expected<ControlClaim, std::string>> claim_before(QuarantinedSessionOf<Authz, Reservation>& s,
                                                                std::shared_ptr<QuarantinedAdmission> admission) {
  auto stop = s.roots.stop_signal();
  auto listener_stopped = stop->wait();
  auto host_stopped = s.run_token.cancelled();
  auto claim = bounded_claim(s, std::move(admission));
  auto won = co_await rt::select_biased(std::move(listener_stopped), std::move(host_stopped), std::move(claim));
  // Indexes follow the argument order above, so reordering the race means reordering these cases.
  switch (won.index()) {
    case 0: co_return std::unexpected(std::string("Actor listener stopped before claim"));
    case 1: co_return std::unexpected(std::string("host stopped before claim"));
    default: co_return std::move(std::get<2>(won));
  }
}

}  // namespace

rt::Task<void> QuarantinedAdmission::before_admit(std::string) { co_return; }

// A starter with no native parts passes; only a present part with track_bound unset fails.
std::expected<void, std::string> check_native_parts(const SessionStarter& starter) {
  if (starter.native && !starter.native->track_bound)
    return std::unexpected(std::string("Actor native video lacks its track binding receipt"));
  return {};
}

sra::TransportSetup::SessionTaskStarter with_native_root(sra::TransportSetup::SessionTaskStarter inner,
                                                         NativeRootStart root,
                                                         std::shared_ptr<adaptive::NativeTxStats> stats) {
  if (!root) return inner;
  return [inner = std::move(inner), root = std::move(root),
          stats = std::move(stats)](std::shared_ptr<feedback::SessionFeedback> hub) mutable {
    // Binding comes before any task starts and needs `root` to be still there: a second start,
    // with the root spent, skips it and so cannot trip the panic.
    if (root && stats && stats->activation() && hub && !hub->native_send().bind_native_source_work(stats))
      rt::panic("selected native Work owner already bound");
    // `inner` gets a copy of the hub because the root takes the original below; with no inner
    // starter the set begins empty.
    rt::TaskSet<stream_supervisor::Result> tasks = inner ? inner(hub) : rt::TaskSet<stream_supervisor::Result>();
    // Once: a second start of the same session finds no root to run.
    if (root) tasks.spawn(std::exchange(root, NativeRootStart{})(std::move(hub)));
    return tasks;
  };
}

std::shared_ptr<adaptive::NativeTxStats> native_stats(const SessionStarter& starter) {
  return starter.native && starter.native->parts ? starter.native->parts->stats() : nullptr;
}

// Null at any step gives null: no native part, no parts in it, no statistics or no activation. The
// wrappers below then add no wait.
std::shared_ptr<native_googcc_root::Activation> googcc_activation(const SessionStarter& starter) {
  const auto stats = native_stats(starter);
  return stats ? stats->activation() : nullptr;
}

namespace {

// A free coroutine with by-value parameters, so its own frame, not the lambda that called it, owns
// what it uses across suspensions.
rt::Task<lane_pump::audio::AudioEnd> start_audio_after(sra::TransportSetup::AudioStarter inner,
                                                       std::shared_ptr<native_googcc_root::Activation> activation,
                                                       std::shared_ptr<stream_supervisor::StopSignal> stop) {
  // The waiter is taken first, then this share of the activation is dropped, so waiting here does
  // not itself keep the activation alive.
  auto ready = activation->ready();
  activation.reset();
  auto won = co_await rt::select_biased(stop->wait(), std::move(ready));
  if (won.index() == 0) co_return lane_pump::audio::AudioEnd::source_closed();
  if (const auto& up = std::get<1>(won); !up)
    co_return lane_pump::audio::AudioEnd::lane_failed("audio activation failed: " + up.error());
  // The race reports only its winning branch, so a stop set since then is caught here before any
  // sound starts.
  if (stop->is_set()) co_return lane_pump::audio::AudioEnd::source_closed();
  auto running = inner(std::move(stop));
  co_return co_await std::move(running);
}

}  // namespace

sra::TransportSetup::AudioStarter audio_after_activation(sra::TransportSetup::AudioStarter inner,
                                                         std::shared_ptr<native_googcc_root::Activation> activation) {
  if (!activation) return inner;
  // Good for one start: the call moves both captures into the coroutine.
  return [inner = std::move(inner), activation = std::move(activation)](
             std::shared_ptr<stream_supervisor::StopSignal> stop) mutable -> rt::Task<lane_pump::audio::AudioEnd> {
    return start_audio_after(std::move(inner), std::move(activation), std::move(stop));
  };
}

rt::Task<stream_supervisor::Result> after_activation(std::shared_ptr<native_googcc_root::Activation> activation,
                                                     rt::Task<stream_supervisor::Result> work) {
  if (activation) {
    auto waiting = activation->ready();
    // Only the waiter's channel is held from here: an activation no one is
    // left to decide ends the wait.
    activation.reset();
    // On failure `work` is destroyed with this frame, without having been awaited.
    if (auto up = co_await std::move(waiting); !up) co_return stream_supervisor::fail(std::move(up.error()));
  }
  co_return co_await std::move(work);
}

template <typename Authz, typename Reservation>
rt::Task<void> claim_handoff(QuarantinedSessionOf<Authz, Reservation> s,
                             std::shared_ptr<QuarantinedAdmission> admission) {
  // Closes the connection unless the session reaches its root (or its
  // refusal has closed the carrier already).
  PcCloseGuard guard(s.roots, s.negotiated.pc);
  // The installer takes the receiving end now; the sending end stays here until a claim has
  // passed.
  auto [slot_tx, slot_rx] = rt::oneshot::channel<ClaimedControl>();
  auto carrier = s.negotiated.carrier;

  std::expected<sra::TransportSetup, std::string> setup = std::unexpected(std::string());
  if (auto native = check_native_parts(s.negotiated.starter); !native) {
    setup = std::unexpected(std::move(native.error()));
  } else {
    setup = admission->prepare(std::move(s.negotiated.starter), quarantined_installer(carrier, std::move(slot_rx)));
  }
  if (!setup) {
    TAVRIC_WARN(kHandoffTarget, "Actor native transport preparation failed", {"error", setup.error()});
    { auto released = std::move(s.reservation); }  // the slot now, not when the frame goes
    co_return;
  }
  // Device access overrides the offer's choice: selected with device access gives false, selected
  // without it gives true. The same flag picks the startup passed to admit.
  const bool selected_source = s.selected_source && !s.device_access;
  setup->selected_source_startup = selected_source;

  // The race borrows `s`, which lives in this frame. Only the starter has been moved out by now;
  // the deadline, reservation, carrier and stops it reads are intact.
  auto claiming = claim_before(s, admission);
  auto claimed = co_await std::move(claiming);
  if (!claimed) {
    TAVRIC_WARN(kHandoffTarget, "Actor WebRTC claim refused", {"error", claimed.error()});
    { auto released = std::move(s.reservation); }  // the connection is closed by the guard
    co_return;
  }
  // The installer reads the slot after admission; a receiver already gone
  // drops the halves.
  (void)slot_tx.send(ClaimedControl{std::move(claimed->writer), std::move(claimed->reader)});

  // Only the writer and reader have been moved out of the claim; its session handle is still there
  // to pass on.
  auto admitting = admission->admit(claimed->session,
                                    selected_source ? QuarantineStartup::selected_source : QuarantineStartup::none);
  auto admitted = co_await std::move(admitting);
  if (!admitted) {
    // The guard stays armed until the carrier has closed, so a task dropped during this wait still
    // closes the connection.
    auto closing = carrier->close_joined();
    co_await std::move(closing);
    (void)guard.disarm();
    TAVRIC_WARN(kHandoffTarget, "Actor WebRTC admission refused", {"error", "Actor admission: " + admitted.error()});
    co_return;
  }
  const auto id = admitted->session;
  // A local share, so the controls passed by reference below live at least until this coroutine
  // ends.
  const std::shared_ptr<local_control::LocalControl> controls =
      s.controls ? s.controls : std::make_shared<local_control::LocalControl>(local_control::LocalControlOptions{});
  sra::RootAttachment attachment = sra::on_access_route(
      admission->attachment(std::move(*admitted), carrier, std::move(*setup)), tavric_tray_ipc::Route::edge, *controls);
  auto attaching = s.roots.attach(id, std::move(attachment));
  auto driver = co_await std::move(attaching);
  // Attached, the root owns the connection; refused, the attach closed it.
  (void)guard.disarm();
  if (!driver) {
    TAVRIC_WARN(kHandoffTarget, "Actor WebRTC admission refused", {"error", driver.error()});
    co_return;
  }
  // Keeps the coroutine running for the root's whole life; an end without error logs nothing.
  auto driving = driver->wait();
  const sra::RootOutcome ended = co_await std::move(driving);
  if (!ended) TAVRIC_WARN(kHandoffTarget, "Actor WebRTC root died", {"error", ended.error()->text()});
}

// The template's body is visible only in this source, so another authorisation type needs an
// instantiation here and its extern declaration in the header.
template rt::Task<void> claim_handoff(QuarantinedSession, std::shared_ptr<QuarantinedAdmission>);
template rt::Task<void> claim_handoff(RelayedQuarantinedSession, std::shared_ptr<QuarantinedAdmission>);

}  // namespace tavric_host::signaling
