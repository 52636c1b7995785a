#include "host/assembly/host_control_facade/webrtc_session/webrtc_offers.h"

#include <optional>
#include <utility>

#include "host/capture/capture_mac/chain.h"
#include "host/chains/chain_adapter/au_source/startup_claim.h"
#include "host/chains/chain_adapter/capture_idle_trials.h"
#include "host/chains/chain_adapter/capture_startup_side.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "platform/runtime/select.h"

namespace tavric_host::host_control_facade::webrtc_session {
namespace {

struct OfferWork {
  std::string sdp;
  bool native = false;
  bool safari = false;
  auth::LanOwner owner;
  // The access route the offer came over (none: this machine's own).
  std::optional<tavric_tray_ipc::Route> route;
};

// Holds the session's place on its access route and with the running flag
// until its carrier closes; the route turned off (or already off), or access
// paused, closes the carrier.
rt::Task<void> held_until_closed(WebRtcOfferOptions options, std::optional<tavric_tray_ipc::Route> route,
                                 std::shared_ptr<carrier_web_dc::WebRtcCarrier> carrier) {
  auto stop = stream_supervisor::StopSignal::create();
  std::optional<local_control::RouteSession> registered =
      options.routes && route ? options.routes->track_session(*route, [stop] { stop->trigger(); }) : std::nullopt;
  std::optional<lifecycle::AccessEntry> access =
      options.running ? options.running->admit([stop] { stop->trigger(); }) : std::nullopt;
  if (options.running && !access) stop->trigger();
  auto stopped = stop->wait();
  auto closed = carrier->closed();
  (void)co_await rt::select_biased(std::move(stopped), std::move(closed));
  if (stop->is_set()) carrier->close();
  registered.reset();
  access.reset();
}

// The answer or the offer's failure as the value of an ingress task: a
// refused offer keeps its mark, a refused start is the host's.
rt::Task<std::expected<web_app::OfferResult, std::string>> handle_actor_offer(sra::RootsHandle accepted,
                                                                              DcSessionStart start,
                                                                              WebRtcOfferOptions options,
                                                                              OfferWork work) {
  using Failure = web_app::OfferFailure;
  signaling::NegotiationOptions negotiation{.track_owner = accepted,
                                            .native = work.native,
                                            .safari = work.safari,
                                            .quarantined = false,
                                            .loop = options.loop,
                                            .local_addresses = options.local_addresses,
                                            .hints = options.hints,
                                            .game_mode = options.game_mode,
                                            .native_book = options.native_book,
                                            .hevc = options.hevc,
                                            .pacer_gauges = options.pacer_gauges,
                                            .native_startup = options.native_startup,
                                            .unread_ledger = options.unread_ledger};
  auto negotiating = signaling::negotiate_with_track_owner(std::move(work.sdp), std::move(negotiation));
  auto negotiated = co_await std::move(negotiating);
  if (!negotiated) {
    co_return web_app::OfferResult(std::unexpected(Failure{.message = std::move(negotiated.error().message),
                                                           .codec_conflict = negotiated.error().codec_conflict,
                                                           .refused_offer = negotiated.error().refused_offer}));
  }
  auto carrier = negotiated->carrier;
  // The audio writer's track and packets go with the session: dropped here
  // they would close the track's channel under the session's sound.
  auto starting = start(accepted, carrier, std::move(work.owner), std::move(negotiated->starter));
  auto driver = co_await std::move(starting);
  if (!driver) {
    auto closing = carrier->close_joined();
    co_await std::move(closing);
    co_return web_app::OfferResult(std::unexpected(Failure{.message = std::move(driver.error())}));
  }
  // The roots book keeps its own driver; the route's hold lives as long as the carrier.
  if ((options.routes && work.route) || options.running) {
    (void)rt::spawn(held_until_closed(options, work.route, carrier));
  }
  co_return web_app::OfferResult(std::move(negotiated->answer));
}

class Offers final : public web_app::WebRtcOfferIngress {
 public:
  Offers(AcceptRoots accept, DcSessionStart start, WebRtcOfferOptions options)
      : accept_(std::move(accept)), start_(std::move(start)), options_(std::move(options)) {}

  rt::Task<web_app::OfferResult> offer(web_app::OfferPayload payload, auth::LanOwner owner,
                                       std::optional<tavric_tray_ipc::Route> route) override {
    if (options_.running && !options_.running->is_running()) {
      co_return std::unexpected(web_app::OfferFailure{"remote access to this Mac is paused"});
    }
    auto accepted = accept_();
    if (!accepted) co_return std::unexpected(web_app::OfferFailure{std::move(accepted.error())});
    OfferWork work{std::move(payload.sdp), payload.native, payload.safari, std::move(owner), route};
    auto task = handle_actor_offer(*accepted, start_, options_, std::move(work));
    auto owned = accepted->own_ingress(std::move(task));
    auto answer = co_await std::move(owned);
    if (!answer) co_return std::unexpected(web_app::OfferFailure{std::move(answer.error())});
    co_return std::move(*answer);  // the answer, or the offer's failure
  }

 private:
  AcceptRoots accept_;
  DcSessionStart start_;
  WebRtcOfferOptions options_;
};

}  // namespace

native_rtp::NativeStartupKeys native_startup_keys(const chain_adapter::ChainsHandle& chains) {
  std::shared_ptr<const chain_api::ChainPort> port = chains.directory()->primary();
  auto primary = std::dynamic_pointer_cast<capture_mac::chain::CaptureChain>(chains.directory()->primary());
  if (!primary) return {};
  using Identity = lane_pump::native_presentation::SourceIdentity;
  auto source = [primary]() -> Identity {
    const auto sel = primary->source();
    if (!sel) return {};
    const auto kind =
        sel->kind == capture_mac::chain::SourceSel::Kind::Window ? Identity::Kind::Window : Identity::Kind::Display;
    return {.kind = kind, .id = sel->id};
  };
  auto generation = [primary] { return primary->source_generation(); };
  auto trials = chain_adapter::capture_idle_trials(primary);
  return {.claim_of = chain_adapter::au_source::native_startup_claim,
          .side = std::make_shared<chain_adapter::CaptureStartupSide>(std::move(primary)),
          .chain_source = std::move(source),
          .chain_src_gen = std::move(generation),
          .primary = std::move(port),
          .idle_trials = std::move(trials)};
}

std::shared_ptr<web_app::WebRtcOfferIngress> webrtc_offer_ingress(AcceptRoots accept, DcSessionStart start,
                                                                  WebRtcOfferOptions options) {
  if (!options.pacer_gauges) options.pacer_gauges = std::make_shared<carrier_web_dc::PacerGauges>();
  if (!options.unread_ledger) options.unread_ledger = std::make_shared<platform::webrtc::datachannel::UnreadLedger>();
  return std::make_shared<Offers>(std::move(accept), std::move(start), std::move(options));
}

std::shared_ptr<web_app::WebRtcOfferIngress> actor_webrtc_offers(HostContext ingress, DcSessionStart start,
                                                                 WebRtcOfferOptions options) {
  if (!options.hints) options.hints = ingress.hints;
  if (!options.game_mode) options.game_mode = ingress.game_mode;
  if (!options.native_book) options.native_book = ingress.native_book;
  if (!options.hevc) options.hevc = ingress.hevc;
  if (!options.native_startup.side) options.native_startup = native_startup_keys(*ingress.chains);
  AcceptRoots accept = [ingress = std::move(ingress)]() -> std::expected<sra::RootsHandle, std::string> {
    auto custody = ingress.accepted();
    if (!custody) return std::unexpected(std::move(custody.error()));
    return std::move(*custody->roots);
  };
  return webrtc_offer_ingress(std::move(accept), std::move(start), std::move(options));
}

DcSessionStart refuse_dc_sessions() {
  return [](sra::RootsHandle, std::shared_ptr<carrier_web_dc::WebRtcCarrier>, auth::LanOwner,
            signaling::SessionStarter) -> rt::Task<std::expected<sra::RootDriver, std::string>> {
    co_return std::unexpected(std::string("data-channel session start is not composed"));
  };
}

}  // namespace tavric_host::host_control_facade::webrtc_session
