#include "host/assembly/host_control_facade/wt_session/wt_sessions.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/assembly/host_control_facade/wt_session/internal/session_start.h"
#include "host/assembly/host_control_facade/wt_session/internal/wt_services.h"
#include "host/carriers/carrier_web_wt/quic_connection.h"
#include "host/carriers/carrier_web_wt/wt_session.h"
#include "host/lanes/stream_supervisor/stop_signal.h"
#include "host/media/ladder_alloc/registry.h"
#include "host/platform/process_ids/process_ids.h"
#include "host/platform/session_power/viewer_display.h"
#include "media-core/ladder/ladder.h"
#include "platform/log/log.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::host_control_facade::wt_session {

namespace {

using namespace internal;

constexpr std::string_view kPaused = "remote access to this Mac is paused";
constexpr std::string_view kTarget = "tavric_host";

// How long a viewer's older session must stay unheard to count as gone. A
// live page is heard many times in it: the page reports every 250 ms (every
// second when hidden), and its browser acknowledges what the host sends.
constexpr auto kSilentFor = std::chrono::milliseconds(1000);
// How long its ended session may take to stop its media and give its claim
// back, and how often the claim is tried meanwhile.
constexpr auto kGiveBackWithin = std::chrono::milliseconds(3000);
constexpr auto kGiveBackPoll = std::chrono::milliseconds(20);

// A session's place in its access route's table and in the host-running
// flag's, held for the session's life: the route turned off, or access
// paused, closes the session's carrier.
struct RouteHold {
  std::optional<local_control::RouteSession> session;
  std::optional<lifecycle::AccessEntry> access;
  rt::AbortOnDrop<void> closer;
};

rt::Task<void> close_on_stop(std::shared_ptr<ss::StopSignal> stop, cw::WebWtCarrier carrier) {
  co_await stop->wait();
  carrier.close();
}

// Registers the session on its route and with the running flag. A route
// already off, or access paused meanwhile, fires the stop at once, and the
// carrier closes.
RouteHold hold_route(const WtSessionOptions& options, std::optional<tavric_tray_ipc::Route> route,
                     const cw::WebWtCarrier& carrier) {
  const bool on_route = options.routes && route;
  if (!on_route && !options.running) return {};
  auto stop = ss::StopSignal::create();
  const auto fire = [stop] { stop->trigger(); };
  RouteHold held{.session = on_route ? options.routes->track_session(*route, fire) : std::nullopt,
                 .access = options.running ? options.running->admit(fire) : std::nullopt,
                 .closer = rt::AbortOnDrop<void>(rt::spawn(close_on_stop(stop, carrier)))};
  // Paused meanwhile: the session was admitted before the pause, and ends now.
  if (options.running && !held.access) stop->trigger();
  return held;
}

class Root final : public web_app::WtRoot {
 public:
  Root(sra::RootDriver driver, cw::WebWtCarrier carrier, RouteHold route,
       std::optional<media_exclusivity::MediaClaim> media)
      : driver_(std::move(driver)), carrier_(std::move(carrier)), route_(std::move(route)), media_(std::move(media)) {}

  rt::Task<std::expected<void, std::string>> finished() override {
    const sra::RootOutcome outcome = co_await driver_.wait();
    if (!outcome) co_return std::unexpected(outcome.error()->text());
    co_return std::expected<void, std::string>{};
  }
  void close_carrier() override { carrier_.close(); }

 private:
  sra::RootDriver driver_;
  cw::WebWtCarrier carrier_;
  RouteHold route_;
  // Given back when the session's root is dropped.
  std::optional<media_exclusivity::MediaClaim> media_;
};

rt::Task<void> cancel_on_stop(std::shared_ptr<ss::StopSignal> stop, rt::CancellationToken token) {
  co_await stop->wait();
  token.cancel();
}

class Accepted final : public web_app::WtAcceptedIngress {
 public:
  Accepted(HostContext custody, WtSessionOptions options, std::optional<tavric_tray_ipc::Route> route)
      : custody_(std::move(custody)), options_(std::move(options)), route_(route) {}

  rt::CancellationToken stop_signal() override {
    rt::CancellationToken token;
    watcher_ = rt::AbortOnDrop<void>(rt::spawn(cancel_on_stop(custody_.roots->stop_signal(), token)));
    return token;
  }

  rt::Task<std::expected<std::unique_ptr<web_app::WtRoot>, std::string>> start_direct(
      platform::quic::Session session, platform::quic::Connection connection, auth::LanOwner owner) override {
    if (options_.running && !options_.running->is_running()) co_return std::unexpected(std::string(kPaused));
    auto claiming = claim_media_path_for(options_.media_paths, media_exclusivity::MediaKind::DataChannel, owner.viewer);
    auto media = co_await std::move(claiming);
    if (!media) co_return std::unexpected(std::move(media.error()));
    std::shared_ptr<cw::QuicConnectionPort> quic = connection ? cw::quic_connection(std::move(connection)) : nullptr;
    auto carrier = cw::WebWtCarrier::create(cw::wt_session(std::move(session)), quic);
    if (*media && quic) {
      // A new session of this viewer's on the other media path may end this
      // one once it has gone unheard (what it receives stops moving).
      std::weak_ptr<cw::QuicConnectionPort> heard_on = quic;
      (*media)->hold_for({.viewer = owner.viewer,
                          .heard =
                              [heard_on] {
                                const auto conn = heard_on.lock();
                                return conn ? conn->counters().udp_rx : 0;
                              },
                          .close = [carrier] { carrier.close(); }});
    }
    const std::uint64_t id = next_connection_id();
    auto services =
        std::make_shared<WtServices>(session_context(custody_, options_), session_inputs(options_, carrier, id));
    // The actor registers the session's root when it admits the session;
    // the transport is attached to that root.
    auto admission = owner_admission(custody_, owner, id);
    // The session's audio lane: the Mac's sound from the host's audio bus.
    sra::TransportSetup setup =
        sra::TransportSetup::plain({}, audio_starter(carrier, services->audio(), options_.audio_bus));
    rt::Task<std::expected<sra::RootDriver, std::string>> work = sra::start_direct_with_transport(
        *custody_.roots, std::move(admission), carrier, std::move(setup), services, custody_.quality);
    auto driver = co_await custody_.roots->own_ingress(std::move(work));
    if (!driver) co_return std::unexpected(std::move(driver.error()));
    RouteHold route = hold_route(options_, route_, carrier);
    co_return std::make_unique<Root>(std::move(*driver), std::move(carrier), std::move(route), std::move(*media));
  }

 private:
  // The acceptance custody: the drain waits until the session is gone.
  HostContext custody_;
  WtSessionOptions options_;
  // The access route the session came over (none: this machine's own).
  std::optional<tavric_tray_ipc::Route> route_;
  rt::AbortOnDrop<void> watcher_;
};

class Sessions final : public web_app::WtActorIngress {
 public:
  Sessions(HostContext ingress, WtSessionOptions options)
      : ingress_(std::move(ingress)), options_(std::move(options)) {}
  std::expected<std::unique_ptr<web_app::WtAcceptedIngress>, std::string> accepted(
      std::optional<tavric_tray_ipc::Route> route) override {
    auto custody = ingress_.accepted();
    if (!custody) return std::unexpected(std::move(custody.error()));
    return std::make_unique<Accepted>(std::move(*custody), options_, route);
  }

 private:
  HostContext ingress_;
  WtSessionOptions options_;
};

// One handle on the display-wake hold every active viewer session shares.
class ViewerDisplayHold final : public actor_session::DisplayAssertion {
 public:
  explicit ViewerDisplayHold(session_power::ViewerDisplay held) : held_(std::move(held)) {}

 private:
  session_power::ViewerDisplay held_;
};

class ViewerDisplayWake final : public actor_session::DisplayWake {
 public:
  // The session's activation does not wait for the power tool's spawn: the
  // hold starts on the blocking pool and stays the session's until it ends.
  std::shared_ptr<actor_session::DisplayAssertion> acquire() override {
    return std::make_shared<ViewerDisplayHold>(displays_.acquire_in_background());
  }

 private:
  session_power::ViewerDisplays displays_;
};

}  // namespace

namespace internal {

std::uint64_t next_connection_id() { return process_ids::next(); }

HostContext session_context(HostContext custody, const WtSessionOptions& options) {
  if (options.game_mode) custody.game_mode = options.game_mode;
  return custody;
}

SessionInputs session_inputs(const WtSessionOptions& options, SessionCarrier carrier, std::uint64_t id) {
  return SessionInputs{.carrier = std::move(carrier),
                       .identity = id,
                       .connection = id,
                       .base_bps = options.base_bps,
                       .fps = options.fps,
                       .display = options.display,
                       .active = options.active,
                       .desktop = options.desktop,
                       .software_producer = options.software_producer,
                       .recovery_budget = options.recovery_budget,
                       .ladders = options.ladders,
                       .keyframes = options.keyframes,
                       .webdata = options.webdata,
                       .devices = options.devices,
                       .shares = options.shares};
}

std::expected<std::optional<media_exclusivity::MediaClaim>, std::string> claim_media_path(
    const WtSessionOptions& options, media_exclusivity::MediaKind kind) {
  if (!options.media_paths) return std::optional<media_exclusivity::MediaClaim>{};
  auto claim = options.media_paths->claim(kind);
  if (!claim) return std::unexpected(claim.error().message());
  return std::optional<media_exclusivity::MediaClaim>(std::move(*claim));
}

// Listens to `incumbents` for a while: true when none of them was heard in
// it (and `still` still finds as many in the way), false when one was.
rt::Task<bool> all_silent(std::vector<std::shared_ptr<const media_exclusivity::ClaimHolder>> incumbents,
                          std::function<std::size_t()> still) {
  std::vector<std::uint64_t> before;
  before.reserve(incumbents.size());
  for (const auto& h : incumbents) before.push_back(h->heard());
  co_await rt::sleep(kSilentFor);
  bool silent = true;
  for (std::size_t i = 0; i < incumbents.size(); ++i) silent = silent && incumbents[i]->heard() == before[i];
  co_return silent&& still() == incumbents.size();
}

rt::Task<std::expected<std::optional<media_exclusivity::MediaClaim>, std::string>> claim_media_path_for(
    std::shared_ptr<media_exclusivity::MediaExclusivity> table, media_exclusivity::MediaKind kind, std::string viewer) {
  using Claimed = std::expected<std::optional<media_exclusivity::MediaClaim>, std::string>;
  if (!table) co_return std::optional<media_exclusivity::MediaClaim>{};
  if (auto claimed = table->try_claim(kind)) co_return Claimed(std::move(*claimed));
  auto incumbents = table->same_viewer_incumbents(kind, viewer);
  // Still the same sessions in the way, all of them silent: they are gone.
  if (!incumbents.empty() &&
      co_await all_silent(incumbents, [&] { return table->same_viewer_incumbents(kind, viewer).size(); })) {
    TAVRIC_INFO(kTarget,
                "media path: ending the viewer's silent session on the other path, replaced by the same viewer's "
                "new session",
                {"requested", media_exclusivity::name_of(kind)},
                {"ended", static_cast<std::uint64_t>(incumbents.size())});
    for (const auto& h : incumbents) h->close();
    incumbents.clear();
    const rt::Instant deadline = rt::now() + kGiveBackWithin;
    while (rt::now() < deadline) {
      if (auto claimed = table->try_claim(kind)) co_return Claimed(std::move(*claimed));
      co_await rt::sleep(kGiveBackPoll);
    }
  }
  auto claimed = table->claim(kind);
  if (!claimed) co_return std::unexpected(claimed.error().message());
  co_return Claimed(std::move(*claimed));
}

std::string remote_viewer(std::string_view pop_key_thumbprint) {
  if (pop_key_thumbprint.empty()) return {};
  // The LAN rule over the key instead of a sign-in token: a token never
  // holds a space, so the two never meet.
  return auth::viewer_of_token("remote key " + std::string(pop_key_thumbprint));
}

rt::Task<void> make_room_for_remote(std::shared_ptr<media_exclusivity::MediaExclusivity> table,
                                    std::function<bool()> full, std::string viewer) {
  if (!table || !full || !full()) co_return;
  auto incumbents = table->holders_of(viewer);
  if (incumbents.empty() || !co_await all_silent(incumbents, [&] { return table->holders_of(viewer).size(); })) {
    co_return;
  }
  TAVRIC_INFO(kTarget, "remote session: ending the viewer's silent session, replaced by the same viewer's new session",
              {"ended", static_cast<std::uint64_t>(incumbents.size())});
  for (const auto& h : incumbents) h->close();
  incumbents.clear();
  const rt::Instant deadline = rt::now() + kGiveBackWithin;
  while (full() && rt::now() < deadline) co_await rt::sleep(kGiveBackPoll);
}

std::shared_ptr<OwnerAdmission> owner_admission(const HostContext& custody, const auth::LanOwner& owner,
                                                std::uint64_t id) {
  return std::make_shared<OwnerAdmission>(
      actor_session::LocalOwner{owner.user, tavric_host_control::command::ConnectionId{id},
                                tavric_host_control::ids::AuthorizationIncarnation{id},
                                tavric_host_control::ids::AuthorizationRevision{1}},
      *custody.admissions, *custody.role_adapter);
}

}  // namespace internal

std::shared_ptr<actor_session::DisplayWake> viewer_display_wake() { return std::make_shared<ViewerDisplayWake>(); }

std::function<bool(std::uint32_t)> host_software_producer() {
  return [](std::uint32_t) { return true; };
}

std::function<bool(std::uint32_t, std::uint64_t)> host_recovery_budget(
    std::uint32_t top_bps, std::shared_ptr<const game_mode::GameMode> game_mode,
    std::shared_ptr<const ladder_alloc::AllocRegistry> allocations) {
  return [rungs = media_core::ladder::build_ladder(top_bps), game = std::move(game_mode),
          registry = std::move(allocations)](std::uint32_t sid, std::uint64_t now_us) {
    if (game_mode::on(game.get()) || !registry) return false;
    const auto ceiling = registry->ceiling_for(sid, now_us);
    if (!ceiling || !ceiling->tier) return false;
    // The ceiling's rung: the first within 95 % of its rate, the last when none is.
    std::size_t rung = rungs.size() - 1;
    for (std::size_t i = 0; i < rungs.size(); ++i) {
      if (std::uint64_t{ceiling->bps} * 100 >= std::uint64_t{rungs[i]} * 95) {
        rung = i;
        break;
      }
    }
    return rung >= std::min(ceiling->rung_floor, rungs.size() - 1);
  };
}

std::shared_ptr<web_app::WtActorIngress> actor_wt_sessions(HostContext ingress, WtSessionOptions options) {
  return std::make_shared<Sessions>(std::move(ingress), std::move(options));
}

}  // namespace tavric_host::host_control_facade::wt_session
