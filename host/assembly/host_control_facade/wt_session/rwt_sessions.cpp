/*
 * Runs a remote viewer's session from accepted ingress to attached root. RwtSessions takes custody
 * for an accepted request and hands it to an RwtAccepted, whose own_quarantine() builds a
 * QuarantinedRwt and awaits its work in the roots book. The steps must run in order: claim()
 * stores the principal and the stream, admit() turns the principal into a binding and permissions,
 * and attachment() spends all of these on the transport and services. The callable from
 * registry_remote_admit() links claim and actor, and admit_remote() does its work.
 */
#include "host/assembly/host_control_facade/wt_session/rwt_sessions.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "host/assembly/host_control_facade/wt_session/internal/session_start.h"
#include "host/assembly/host_control_facade/wt_session/internal/wt_services.h"
#include "host/carriers/carrier_web_wt/quic_connection.h"
#include "host/carriers/carrier_web_wt/wt_session.h"
#include "host/sessions/actor_session/admission.h"
#include "host/sessions/signaling/pop_claim.h"
#include "host/web/authz/registry_adapter.h"
#include "host/web/authz_state/registry_grant.h"
#include "platform/log/log.h"
#include "platform/runtime/task.h"

namespace tavric_host::host_control_facade::wt_session {

namespace {

using namespace internal;

constexpr std::string_view kRwtTarget = "tavric_host::carrier_web_wt";
namespace authority = control::authority;
namespace hc = tavric_host_control;

// What an admission needs besides the principal and the startup. It is copied into each admission,
// so the shared pointers keep the registry state, adapter and grant alive while the actor decides.
struct RemoteParts {
  hc::handles::AdmissionHandle admissions;
  role_adapter::RoleAdapter roles;
  std::shared_ptr<authz_state::AuthzState> state;
  std::shared_ptr<authz::RegistryAuthzAdapter> adapter;
  std::shared_ptr<const authz_state::RegistryGrant> grant;
};

// Takes `parts` by value so the coroutine frame owns them across the awaits; the callable that
// started it may be gone by then.
rt::Task<std::expected<RemoteAdmission, std::string>> admit_remote(RemoteParts parts, authz::SessionHandle principal,
                                                                   std::optional<hc::command::SessionStartup> start) {
  // Looks the principal up again, since it may have been removed after the claim. In that case
  // nothing reaches the actor and the caller gets "Bridge(NotLive)".
  const std::optional<authz::SessionPrincipal> who = parts.state->registry().principal_of(principal);
  if (!who) co_return std::unexpected(actor_session::AdmitRefusal{authz::BridgeRefusal::NotLive}.debug());
  // The mode the principal was issued decides all but the media permission. With Control on a
  // console host, the session may act and claim control but not list the catalog; with another
  // mode it may only receive media.
  const bool control = who->issued_mode == authz::AccessMode::Control;
  // The permissions come from the custody the admission takes.
  hc::command::VerifiedAdmission verified{hc::command::ConnectionId{principal.connection_id},
                                          hc::ids::AuthorizationIncarnation{principal.generation},
                                          hc::ids::AuthorizationRevision{1},
                                          hc::command::PrincipalKey(who->provider + ":" + who->subject),
                                          {},
                                          hc::command::GrantBinding::durable_grant(who->grant_id)};
  actor_session::ActorAdmission admission{parts.adapter,
                                          authz::RegistryKey{principal.connection_id, principal.generation},
                                          parts.admissions,
                                          std::move(verified),
                                          start,
                                          parts.roles};
  auto admitting = actor_session::ActorAdmission::admit_with_startup(std::move(admission));
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::unexpected(admitted.error().debug());
  auto root = root_admitted(std::move(*admitted));
  if (!root) co_return std::unexpected(std::move(root.error()));
  const bool console = parts.state->device_access_host();
  co_return RemoteAdmission{
      .admitted = std::move(*root),
      .binding = {.authz = parts.grant, .connection_id = principal.connection_id, .generation = principal.generation},
      .permissions = {.may_receive_media = true,
                      .may_act = control,
                      .may_enumerate_catalog = control && !console,
                      .may_claim_control = control},
      .viewer = remote_viewer(who->pop_key_thumbprint.value_or(""))};
}

// Hands the claimed stream back to the carrier as its control channel, once;
// from then on the admitted principal's session plays.
sra::TransportSetup::ControlInstaller positioned_installer(cw::WebWtCarrier carrier,
                                                           std::optional<carrier::BiPair<cw::WebWtCarrier>> lane,
                                                           std::optional<authz::SessionHandle> principal) {
  // The lambda is mutable because it gives its streams away. A call that finds no stream installs
  // nothing and returns the missing-control error.
  return
      [carrier = std::move(carrier), lane = std::move(lane), principal]() mutable -> std::expected<void, std::string> {
        if (!lane) return std::unexpected(std::string(signaling::kMissingPositionedControl));
        carrier.install_positioned_control(std::move(lane->first), std::move(lane->second));
        // Moving the two halves out leaves the optional engaged, so it must be emptied by hand;
        // otherwise a second call would install moved-from streams instead of failing.
        lane.reset();
        TAVRIC_INFO(kRwtTarget, "/rwt quarantine: admitted — session started",
                    {"conn", principal ? principal->connection_id : 0},
                    {"generation", principal ? principal->generation : 0});
        return {};
      };
}

// Carries one viewer's state between the calls of its session work. Each optional member is filled
// by one step and read by a later one, so a step that did not succeed shows as an empty member.
class QuarantinedRwt final : public sra::RwtSession {
 public:
  QuarantinedRwt(HostContext ingress, WtSessionOptions options, cw::WebWtCarrier carrier,
                 authz_state::QuarantineReservation reservation, std::shared_ptr<authz_state::AuthzState> authz,
                 rt::Instant deadline, RemoteAdmit admit)
      : ingress_(std::move(ingress)),
        options_(std::move(options)),
        carrier_(std::move(carrier)),
        reservation_(std::move(reservation)),
        authz_(std::move(authz)),
        deadline_(deadline),
        admit_(std::move(admit)) {}

  // Wraps claim_reserved() so that each of its error returns passes through one place that drops
  // the reservation. After a success the reservation stays with the session.
  rt::Task<std::expected<void, std::string>> claim() override {
    auto claiming = claim_reserved();
    auto claimed = co_await std::move(claiming);
    // A refused claim gives the capability back now, not once its refusal
    // has been said and its connection closed: the capability's own viewer
    // may be trying it already.
    if (!claimed) reservation_.reset();
    co_return claimed;
  }

  // Proves the viewer's key, makes room for it, then claims the principal. Members are written
  // only after the last check, so a refusal leaves principal_ and lane_ empty and admit() has
  // nothing to work with.
  rt::Task<std::expected<void, std::string>> claim_reserved() {
    auto accepting = carrier_.accept_first_control_bidi();
    auto lane = co_await std::move(accepting);
    if (!lane) co_return std::unexpected(std::move(lane.error().text));
    // Computed after the stream has arrived, so the eight seconds count from then. A stream opened
    // at second 3 is read until second 11 if the request's deadline is second 30, but only until
    // second 5 if that is the deadline.
    const rt::Instant read_deadline = signaling::pop_read_deadline(rt::now(), deadline_);
    auto reading = signaling::read_pop_frame(lane->second);
    // The result has two layers: the outer one is empty when the time ran out, the inner one holds
    // either the frame or the reason it could not be read.
    auto read = co_await rt::timeout_at(read_deadline, std::move(reading));
    if (!read) co_return std::unexpected(std::string(signaling::kPopDeadlineElapsed));
    if (!*read) co_return std::unexpected(std::move(read->error().text));
    // The same browser's old session, gone silent (its connection died), may
    // hold the host's one remote place: it gives way to this one, but only
    // once the frame has proved the key is this viewer's. The admission
    // below checks the proof again as it claims.
    if (auto proven = signaling::verify_claim(*authz_, *reservation_, **read); !proven) {
      co_return std::unexpected(std::move(proven.error().text));
    }
    // Must be worked out before the frame is moved into admit_claim() below. The same name is used
    // to make room now and to label this session's media claim afterwards.
    const std::string viewer = remote_viewer(authz::ec_jwk_thumbprint((*read)->x, (*read)->y));
    // Passes the capacity check as a callable, so it reads the registry when it is asked and not
    // when this line runs.
    auto making_room = make_room_for_remote(options_.media_paths, remote_places_taken(), viewer);
    co_await std::move(making_room);
    auto admitting = signaling::admit_claim(*authz_, *reservation_, std::move(**read));
    auto claimed = co_await std::move(admitting);
    if (!claimed) co_return std::unexpected(std::move(claimed.error().text));
    principal_ = *claimed;
    lane_.emplace(std::move(lane->first), std::move(lane->second));
    hold_media_for(viewer);
    co_return std::expected<void, std::string>{};
  }

  // The session's media path, held as long as the session.
  void hold_media(std::optional<media_exclusivity::MediaClaim> media) {
    // An empty argument leaves the session with no media claim, and hold_media_for() then does
    // nothing.
    media_.reset();
    if (media) media_.emplace(std::move(*media));
  }

  rt::Task<std::expected<sra::Admitted, std::string>> admit() override {
    // Reached without a successful claim, this returns an error before the actor is asked
    // anything.
    if (!principal_) co_return std::unexpected(std::string("no principal was claimed"));
    if (!admit_) co_return std::unexpected(std::string("remote admission is not composed"));
    auto admitting = admit_(*principal_, std::nullopt);
    auto admitted = co_await std::move(admitting);
    if (!admitted) co_return std::unexpected(std::move(admitted.error()));
    // Kept for attachment(), which copies both into the services' inputs; `admitted` itself
    // carries only the root onwards.
    binding_ = std::move(admitted->binding);
    permissions_ = admitted->permissions;
    co_return std::move(admitted->admitted);
  }

  // Needs admit() first: without it the binding is empty, the permissions grant nothing and no
  // audio is started.
  sra::RootAttachment attachment(sra::Admitted admitted) override {
    const SessionCarrier carrier = carrier_;
    // The services get a connection id of their own here. The registry's connection id and
    // generation travel separately, in inputs.remote.
    SessionInputs inputs = session_inputs(options_, carrier, next_connection_id());
    inputs.remote = binding_;
    inputs.permissions = permissions_;
    auto services = std::make_shared<WtServices>(session_context(ingress_, options_), std::move(inputs));
    // The Mac's sound only for a grant with the audio right, on a host that
    // does not keep its remote viewers to the console.
    std::optional<sra::TransportSetup::AudioStarter> audio;
    // The starter takes the audio from the services, so they must exist before this line and be
    // moved away only in the return below.
    if (hears()) audio.emplace(audio_starter(carrier, services->audio(), options_.audio_bus));
    sra::TransportSetup setup =
        sra::TransportSetup::plain(positioned_installer(carrier_, std::move(lane_), principal_), std::move(audio));
    // A moved-from optional still counts as engaged. Clearing it makes a later attachment() carry
    // no stream, which its installer reports as an error.
    lane_.reset();
    return sra::actor_with_transport(std::move(admitted), carrier_, std::move(setup), std::move(services),
                                     ingress_.quality);
  }

  void close() override { carrier_.close(); }
  void refuse(std::string_view reason) override { carrier_.refuse(reason); }

  // Does nothing when the carrier was made without a QUIC connection.
  void close_connection(std::uint64_t code, std::string_view reason) override {
    if (const auto& connection = carrier_.connection()) connection->close(code, reason);
  }

 private:
  // Whether the host's remote places are all taken (a new principal would be refused for capacity).
  std::function<bool()> remote_places_taken() const {
    // Captures the state and the connection id by value, not `this`. The id comes from the
    // reservation, so this must be called while the claim still holds it.
    return [authz = authz_, connection = reservation_->connection_id()] {
      // Only AtCapacity counts as full. A registry that is not running, or a refusal for another
      // reason, answers false, since ending an old session would not help there.
      const auto epoch = authz->registry().claim_epoch_if_running();
      return epoch && authz->registry().admission_refusal(connection, *epoch) == authz::AdmitError::AtCapacity;
    };
  }

  // Says whose the claimed session is, so the same viewer's next session can
  // end it once it has gone unheard (what its connection receives stops moving).
  void hold_media_for(const std::string& viewer) {
    // Needs a media claim, a viewer name and a connection to count on. If one is missing, the
    // claim stays unlabelled.
    if (!media_ || viewer.empty() || !carrier_.connection()) return;
    // Held weakly so that the media claim does not keep the connection alive.
    std::weak_ptr<cw::QuicConnectionPort> heard_on = carrier_.connection();
    media_->hold_for({.viewer = viewer,
                      .heard =
                          [heard_on] {
                            const auto conn = heard_on.lock();
                            // A connection that is gone reports 0 each time, a count that no
                            // longer moves, so the session reads as unheard.
                            return conn ? conn->counters().udp_rx : 0;
                          },
                      .close = [carrier = carrier_] { carrier.close(); }});
  }

  bool hears() const {
    // The right is asked for this exact connection and generation, not for the viewer in general.
    // A host in device-access mode answers false even when the grant allows audio.
    return binding_ && binding_->authz && !binding_->authz->device_access_host() &&
           binding_->authz->may_receive_audio(binding_->connection_id, binding_->generation);
  }

  HostContext ingress_;
  WtSessionOptions options_;
  cw::WebWtCarrier carrier_;
  // Dropped with the session, or when its claim is refused: unclaimed, it
  // gives the capability back.
  std::optional<authz_state::QuarantineReservation> reservation_;
  std::shared_ptr<authz_state::AuthzState> authz_;
  rt::Instant deadline_;
  RemoteAdmit admit_;
  // Set only by a successful claim; admit() depends on it and the start log takes its ids from it.
  std::optional<authz::SessionHandle> principal_;
  // The claimed stream, kept from the claim until attachment() moves it into the control
  // installer.
  std::optional<carrier::BiPair<cw::WebWtCarrier>> lane_;
  std::optional<authority::RemoteBinding> binding_;
  // Until an admission says otherwise, nothing.
  authority::PermissionSet permissions_{};
  std::optional<media_exclusivity::MediaClaim> media_;
};

// The returned token and the watcher's copy share one state, so the stop signal cancels both. The
// caller owns `watcher` and must keep it as long as the token should follow the roots.
rt::CancellationToken cancelled_on_stop(const sra::RootsHandle& roots, std::optional<rt::AbortOnDrop<void>>& watcher) {
  rt::CancellationToken token;
  // The signal and token are parameters, not captures: a coroutine copies its parameters into its
  // frame, while captures would die with this lambda when the function returns.
  auto fire = [](std::shared_ptr<ss::StopSignal> stop, rt::CancellationToken t) -> rt::Task<void> {
    co_await stop->wait();
    t.cancel();
  };
  watcher.emplace(rt::spawn(fire(roots.stop_signal(), token)));
  return token;
}

// The work holds the controls it tracks the session on for as long as it runs.
rt::Task<std::expected<std::monostate, std::string>> tracked_work(std::shared_ptr<local_control::LocalControl> controls,
                                                                  sra::RootsHandle roots, rt::CancellationToken run,
                                                                  rt::Instant deadline,
                                                                  std::shared_ptr<sra::RwtSession> session) {
  // Awaiting here keeps `controls` in this coroutine's frame until the work ends. A plain function
  // returning the task would let go of the pointer at once.
  auto work = sra::rwt_session_work(std::move(roots), std::move(run), deadline, std::move(session), *controls);
  co_return co_await std::move(work);
}

class RwtAccepted final : public web_app::RwtAcceptedIngress {
 public:
  RwtAccepted(HostContext custody, WtSessionOptions options, std::shared_ptr<local_control::LocalControl> controls)
      : custody_(std::move(custody)), options_(std::move(options)), controls_(std::move(controls)) {}

  rt::CancellationToken stop_signal() override { return cancelled_on_stop(*custody_.roots, watcher_); }

  // Returns only when the session's work has ended, so `access` in this frame covers the whole
  // run. Paused access or a media path that cannot be claimed ends it before a session is built.
  rt::Task<std::expected<void, std::string>> own_quarantine(web_app::RwtQuarantine q) override {
    auto carrier = cw::WebWtCarrier::create(cw::wt_session(std::move(q.session)),
                                            q.connection ? cw::quic_connection(std::move(*q.connection)) : nullptr);
    // Taken before the reservation is moved into the session below. The pause callback and the
    // session's work use this same run.
    const rt::CancellationToken run = q.reservation.run_token().cancellation();
    // Held while the session runs: pausing access cancels its run.
    const std::optional<lifecycle::AccessEntry> access =
        options_.running ? options_.running->admit([run] { run.cancel(); }) : std::nullopt;
    // An empty `access` has two meanings: with no `running` gate configured the session goes
    // ahead, and with one it was turned away.
    if (options_.running && !access) co_return std::unexpected(std::string("remote access to this Mac is paused"));
    // Held by the session while its work runs.
    auto media = claim_media_path(options_, media_exclusivity::MediaKind::DataChannel);
    if (!media) co_return std::unexpected(media.error());
    RemoteAdmit admit = registry_remote_admit(*custody_.admissions, *custody_.role_adapter, q.authz);
    auto session = std::make_shared<QuarantinedRwt>(custody_, options_, carrier, std::move(q.reservation), q.authz,
                                                    q.deadline, std::move(admit));
    // Must come before the work starts, because the claim labels the media claim with its viewer
    // and skips this if none is held yet.
    session->hold_media(std::move(*media));
    auto work = tracked_work(controls_, *custody_.roots, run, q.deadline, std::move(session));
    auto done = co_await custody_.roots->own_ingress(std::move(work));
    // Only a failure to own the work is reported. A refused proof is logged by the work itself,
    // which still ends in success.
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return std::expected<void, std::string>{};
  }

 private:
  // The acceptance custody: the drain waits until the session is gone.
  HostContext custody_;
  WtSessionOptions options_;
  std::shared_ptr<local_control::LocalControl> controls_;
  std::optional<rt::AbortOnDrop<void>> watcher_;
};

class RwtSessions final : public web_app::RwtActorIngress {
 public:
  RwtSessions(HostContext ingress, WtSessionOptions options, std::shared_ptr<local_control::LocalControl> controls)
      : ingress_(std::move(ingress)), options_(std::move(options)), controls_(std::move(controls)) {}

  // Takes fresh custody for each request and moves it into the returned ingress, so the roots wait
  // for that request alone to let go. The route is not used.
  std::expected<std::unique_ptr<web_app::RwtAcceptedIngress>, std::string> accepted(
      std::optional<tavric_tray_ipc::Route>) override {
    auto custody = ingress_.accepted();
    if (!custody) return std::unexpected(std::move(custody.error()));
    return std::make_unique<RwtAccepted>(std::move(*custody), options_, controls_);
  }

 private:
  HostContext ingress_;
  WtSessionOptions options_;
  std::shared_ptr<local_control::LocalControl> controls_;
};

}  // namespace

// `state` must not be null: it is read here, before the first admission. The adapter and grant are
// built once and shared by the admissions made through the returned callable.
RemoteAdmit registry_remote_admit(hc::handles::AdmissionHandle admissions, role_adapter::RoleAdapter roles,
                                  std::shared_ptr<authz_state::AuthzState> state) {
  // A host in device-access mode withholds the catalog from every bridged session.
  auto adapter = std::make_shared<authz::RegistryAuthzAdapter>(state, state->device_access_host());
  auto grant = std::make_shared<const authz_state::RegistryGrant>(state);
  // `state` is moved only now, after the adapter and the grant have taken their copies.
  RemoteParts parts{std::move(admissions), std::move(roles), std::move(state), std::move(adapter), std::move(grant)};
  return
      [parts = std::move(parts)](authz::SessionHandle principal, std::optional<hc::command::SessionStartup> startup) {
        return admit_remote(parts, principal, startup);
      };
}

// Makes no media claim, unlike own_quarantine(), so a session built here is not labelled for its
// viewer's next one to end.
std::shared_ptr<sra::RwtSession> rwt_session(HostContext ingress, WtSessionOptions options, cw::WebWtCarrier carrier,
                                             authz_state::QuarantineReservation reservation,
                                             std::shared_ptr<authz_state::AuthzState> authz, rt::Instant deadline,
                                             RemoteAdmit admit) {
  return std::make_shared<QuarantinedRwt>(std::move(ingress), std::move(options), std::move(carrier),
                                          std::move(reservation), std::move(authz), deadline, std::move(admit));
}

std::shared_ptr<web_app::RwtActorIngress> actor_rwt_sessions(HostContext ingress, WtSessionOptions options,
                                                             std::shared_ptr<local_control::LocalControl> controls) {
  // Filled in once here, so the sessions of this ingress share one set of controls, and
  // tracked_work() can dereference the pointer without a check.
  if (!controls) controls = std::make_shared<local_control::LocalControl>(local_control::LocalControlOptions{});
  return std::make_shared<RwtSessions>(std::move(ingress), std::move(options), std::move(controls));
}

}  // namespace tavric_host::host_control_facade::wt_session
