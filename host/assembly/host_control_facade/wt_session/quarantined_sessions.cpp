#include "host/assembly/host_control_facade/wt_session/quarantined_sessions.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "host/assembly/host_control_facade/wt_session/internal/dc_audio_writer.h"
#include "host/assembly/host_control_facade/wt_session/internal/session_start.h"
#include "host/assembly/host_control_facade/wt_session/internal/wt_services.h"
#include "host/assembly/host_control_facade/wt_session/rwt_sessions.h"
#include "host/media/carrier/media_carrier.h"
#include "host/sessions/signaling/claim_handoff.h"
#include "host/sessions/signaling/quarantined_offer.h"

namespace tavric_host::host_control_facade::wt_session {

namespace {

using namespace internal;
namespace dc = carrier_web_dc;
namespace authority = control::authority;

// Whether the viewer may hear now: its grant's audio right, on a host that
// does not keep remote viewers to the console.
signaling::MayHearAudio grant_hears(authority::RemoteBinding binding) {
  return [binding = std::move(binding)] {
    return binding.authz && !binding.authz->device_access_host() &&
           binding.authz->may_receive_audio(binding.connection_id, binding.generation);
  };
}

class QuarantinedDcAdmission final : public signaling::QuarantinedAdmission {
 public:
  QuarantinedDcAdmission(HostContext ingress, WtSessionOptions options, RemoteAdmit admit,
                         std::function<bool()> places_taken)
      : ingress_(std::move(ingress)),
        options_(std::move(options)),
        admit_(std::move(admit)),
        places_taken_(std::move(places_taken)) {}

  // The same browser's old session, gone silent, may hold the host's one
  // remote place: it gives way to this one. The claim reaches this step only
  // once its proof for the key has verified.
  rt::Task<void> before_admit(std::string pop_key_thumbprint) override {
    auto making = make_room_for_remote(options_.media_paths, places_taken_, remote_viewer(pop_key_thumbprint));
    co_await std::move(making);
  }

  std::expected<sra::TransportSetup, std::string> prepare(signaling::SessionStarter starter,
                                                          sra::TransportSetup::ControlInstaller installer) override {
    if (starter_) return std::unexpected(std::string("a quarantined session's transport is prepared once"));
    // Native RTP and data-channel video share the encoder: claimed before
    // the claim is awaited, given back with the hand-off's end.
    auto media = claim_media_path(
        options_, starter.native ? media_exclusivity::MediaKind::Native : media_exclusivity::MediaKind::DataChannel);
    if (!media) return std::unexpected(std::move(media.error()));
    if (*media) media_.emplace(std::move(**media));
    heard_ = starter.heard;
    // The writer and the sound wait for the grant the admission brings.
    starter_.emplace(std::move(starter));
    return sra::TransportSetup::plain(std::move(installer), std::nullopt);
  }

  rt::Task<std::expected<sra::Admitted, std::string>> admit(authz::SessionHandle principal,
                                                            signaling::QuarantineStartup startup) override {
    if (!admit_) co_return std::unexpected(std::string("remote admission is not composed"));
    // The viewer's one selected source; else a native viewer's capture
    // start-up, so that a primary started for it alone encodes its first
    // key before its pump attaches.
    std::optional<tavric_host_control::command::SessionStartup> start;
    if (startup == signaling::QuarantineStartup::selected_source) {
      start = tavric_host_control::command::SelectedSource{};
    } else if (starter_ && starter_->native && starter_->native->parts) {
      if (auto native = starter_->native->parts->capture_startup())
        start = tavric_host_control::command::NativeSelectedSource{*native};
    }
    auto admitting = admit_(principal, start);
    auto admitted = co_await std::move(admitting);
    if (!admitted) co_return std::unexpected(std::move(admitted.error()));
    binding_ = std::move(admitted->binding);
    permissions_ = admitted->permissions;
    viewer_ = std::move(admitted->viewer);
    co_return std::move(admitted->admitted);
  }

  sra::RootAttachment attachment(sra::Admitted admitted, std::shared_ptr<dc::WebRtcCarrier> negotiated,
                                 sra::TransportSetup setup) override {
    if (media_ && !viewer_.empty() && heard_ && negotiated) {
      // The same remote viewer's next session may end this one once its
      // browser has gone unheard (a dead connection stays up until ICE and
      // SCTP give up).
      std::weak_ptr<dc::WebRtcCarrier> closing = negotiated;
      media_->hold_for({.viewer = viewer_, .heard = heard_, .close = [closing] {
                          if (const auto carrier = closing.lock()) carrier->close();
                        }});
    }
    const DcCarrier carrier = negotiated;
    const std::uint64_t id = next_connection_id();
    SessionInputs inputs = session_inputs(options_, carrier, id);
    inputs.remote = binding_;
    inputs.permissions = permissions_;
    if (starter_ && starter_->native) inputs.native_video = starter_->native->video;
    if (starter_) inputs.native_activation = signaling::googcc_activation(*starter_);
    auto services = std::make_shared<WtServices>(session_context(ingress_, options_), std::move(inputs));
    if (starter_ && starter_->native && starter_->native->parts)
      starter_->native->parts->set_session_ladder(services->ladder());
    negotiated->bind_capacity_feedback(services->feedback());
    negotiated->set_feedback_diag_owner(id);
    // The sound waits for a native path under the congestion controller.
    setup.audio = signaling::audio_after_activation(audio_starter(carrier, services->audio(), options_.audio_bus),
                                                    starter_ ? signaling::googcc_activation(*starter_) : nullptr);
    if (starter_) {
      signaling::MayHearAudio may_hear = binding_ ? grant_hears(*binding_) : signaling::MayHearAudio{};
      signaling::NativeRootStart root = starter_->native ? starter_->native->root : signaling::NativeRootStart{};
      auto stats = signaling::native_stats(*starter_);
      setup.session_tasks = signaling::with_native_root(
          audio_writer_tasks(std::move(*starter_), carrier, std::move(may_hear)), root, stats);
      starter_.reset();
    }
    const carrier::SharedCarrier<dc::WebRtcCarrier> shared(std::move(negotiated));
    return sra::actor_with_transport(std::move(admitted), shared, std::move(setup), std::move(services),
                                     ingress_.quality);
  }

 private:
  HostContext ingress_;
  WtSessionOptions options_;
  RemoteAdmit admit_;
  std::function<bool()> places_taken_;
  std::optional<signaling::SessionStarter> starter_;
  std::optional<authority::RemoteBinding> binding_;
  // Until an admission says otherwise, nothing.
  authority::PermissionSet permissions_{};
  // The session's media path, held as long as the hand-off holds this.
  std::optional<media_exclusivity::MediaClaim> media_;
  // What the connection has heard from the viewer, and whose it is once admitted.
  std::function<std::uint64_t()> heard_;
  std::string viewer_;
};

rt::Task<signaling_expose::OfferResult> relayed_offer(
    HostContext ingress, WtSessionOptions options, webrtc_session::WebRtcOfferOptions offers,
    std::shared_ptr<authz_state::AuthzState> authz, authz::EdgeId edge, authz_state::QuarantineReservation reservation,
    rt::Instant deadline, std::string offer, bool native, bool safari, signaling::IceServerList ice_servers) {
  using Failure = signaling_expose::OfferFailure;
  // A coroutine's parameters live as long as its frame: a refused offer's
  // slot is freed before the refusal reaches the edge.
  const auto release = [](authz_state::QuarantineReservation held) { (void)held; };
  if (offers.running && !offers.running->is_running()) {
    release(std::move(reservation));
    co_return std::unexpected(Failure{.message = "remote access to this Mac is paused"});
  }
  auto custody = ingress.accepted();
  if (!custody) {
    release(std::move(reservation));
    co_return std::unexpected(Failure{.message = std::move(custody.error())});
  }
  RemoteAdmit admit = registry_remote_admit(*custody->admissions, *custody->role_adapter, authz);
  // Whether a new principal would be refused for capacity now.
  auto places_taken = [authz, connection = reservation.connection_id()] {
    const auto epoch = authz->registry().claim_epoch_if_running();
    return epoch && authz->registry().admission_refusal(connection, *epoch) == authz::AdmitError::AtCapacity;
  };
  // Holds the acceptance custody for as long as the hand-off runs.
  auto admission = actor_quarantined_admission(*custody, std::move(options), std::move(admit), std::move(places_taken));
  const rt::CancellationToken run = reservation.run_token().cancellation();
  const bool device_access = authz->device_access_host();
  signaling::RelayedQuarantinedOffer quarantined{
      .authz = std::move(authz),
      .edge = std::move(edge.id),
      .reservation = std::move(reservation),
      .run_token = run,
      .deadline = deadline,
      .offer = std::move(offer),
      .native = native,
      .safari = safari,
      .device_access = device_access,
      .negotiation = {.ice_servers = std::move(ice_servers),
                      .loop = offers.loop,
                      .local_addresses = offers.local_addresses,
                      .hints = offers.hints ? offers.hints : custody->hints,
                      .game_mode = offers.game_mode ? offers.game_mode : custody->game_mode,
                      .native_book = offers.native_book ? offers.native_book : custody->native_book,
                      .hevc = offers.hevc ? offers.hevc : custody->hevc,
                      .pacer_gauges = offers.pacer_gauges,
                      .native_startup = offers.native_startup.side
                                            ? offers.native_startup
                                            : webrtc_session::native_startup_keys(*custody->chains),
                      .unread_ledger = offers.unread_ledger},
      .controls = offers.routes};
  auto answering = signaling::handle_actor_offer_quarantined(*custody->roots, std::move(quarantined), admission);
  auto answered = co_await std::move(answering);
  if (!answered) {
    co_return std::unexpected(signaling_expose::failure_of(std::move(answered.error())));
  }
  co_return std::move(*answered);
}

}  // namespace

signaling_expose::Negotiator actor_relayed_negotiator(HostContext ingress, WtSessionOptions options,
                                                      webrtc_session::WebRtcOfferOptions offers) {
  // One set of send-pacer gauges for every relayed connection.
  if (!offers.pacer_gauges) offers.pacer_gauges = std::make_shared<carrier_web_dc::PacerGauges>();
  // And one bound on what their data channels keep unread.
  if (!offers.unread_ledger) offers.unread_ledger = std::make_shared<platform::webrtc::datachannel::UnreadLedger>();
  return [ingress = std::move(ingress), options = std::move(options), offers = std::move(offers)](
             std::shared_ptr<authz_state::AuthzState> authz, authz::EdgeId edge,
             authz_state::QuarantineReservation reservation, rt::Instant deadline, std::string offer, bool native,
             bool safari, signaling::IceServerList ice_servers) -> rt::Task<signaling_expose::OfferResult> {
    return relayed_offer(ingress, options, offers, std::move(authz), std::move(edge), std::move(reservation), deadline,
                         std::move(offer), native, safari, std::move(ice_servers));
  };
}

std::shared_ptr<signaling::QuarantinedAdmission> actor_quarantined_admission(HostContext ingress,
                                                                             WtSessionOptions options,
                                                                             RemoteAdmit admit,
                                                                             std::function<bool()> places_taken) {
  return std::make_shared<QuarantinedDcAdmission>(std::move(ingress), std::move(options), std::move(admit),
                                                  std::move(places_taken));
}

}  // namespace tavric_host::host_control_facade::wt_session
