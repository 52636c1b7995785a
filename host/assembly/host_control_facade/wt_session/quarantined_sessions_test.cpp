// A relayed viewer's session as the claim hand-off drives the actor's side,
// on the composed host: prepared around the claimed control installer,
// admitted as the principal the claim named, attached to the root the actor
// registered, where the installer runs and the connection's audio writer
// starts; the writer hears as the viewer's grant says (no audio right, or a
// host that keeps remote viewers to the console: empty samples and no audio
// offer in the session feedback's record). A refused admission reaches the
// hand-off as the actor gave it, and nothing is attached.
#include "host/assembly/host_control_facade/wt_session/quarantined_sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/assembly/host_control_facade/actor_host.h"
#include "host/assembly/host_control_facade/wt_session/internal/session_start.h"
#include "host/carriers/carrier_web_dc/testing/fake_link.h"
#include "host/carriers/carrier_web_dc/web_rtc_carrier.h"
#include "host/encode/encode_vt_mac/switches.h"
#include "host/policy/native_policy/adaptive_book.h"
#include "host/sessions/media_exclusivity/media_exclusivity.h"
#include "host/sessions/session_root_adapter/access_route.h"
#include "host/sessions/signaling/native_session.h"
#include "host/viewer_feedback/dc_capacity/capacity_book.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "host/viewer_feedback/feedback/switches.h"
#include "host/web/auth/auth.h"
#include "host/web/local_control/routes.h"
#include "platform/env/env.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "platform/webrtc/media/tracks.h"

namespace tavric_host::host_control_facade::wt_session {
namespace {

namespace rt = platform::runtime;
namespace sra = session_root_adapter;
namespace dcw = carrier_web_dc;
namespace web = platform::webrtc;
namespace authority = control::authority;
using namespace std::chrono_literals;

#define QS_ASSERT(c)                \
  if (!(c)) {                       \
    ADD_FAILURE() << "failed: " #c; \
    co_return;                      \
  }

// The principal registry as the viewer's grant answers: live, with the
// audio right while `audio` is set.
class Grant final : public authority::AuthzState {
 public:
  bool principal_live(std::uint64_t, std::uint64_t) const override { return true; }
  bool may_control(std::uint64_t, std::uint64_t, bool, bool) const override { return true; }
  bool may_claim_controller(std::uint64_t, std::uint64_t) const override { return true; }
  bool may_receive_audio(std::uint64_t connection, std::uint64_t generation) const override {
    ++asked;
    return audio.load() && connection == 7 && generation == 1;
  }
  bool device_access_host() const override { return console.load(); }
  std::atomic<bool> audio{false};
  std::atomic<bool> console{false};
  mutable std::atomic<int> asked{0};
};

// What the transport would send on the audio track.
class RecordingWriter final : public web::media::RtpWriter {
 public:
  rt::Task<web::Result<std::size_t>> write(web::rtp::Packet packet) override {
    const std::lock_guard lock(mu);
    const std::size_t n = packet.payload_view().size();
    packets.push_back(std::move(packet));
    co_return n + 12;
  }
  std::size_t count() {
    const std::lock_guard lock(mu);
    return packets.size();
  }
  std::mutex mu;
  std::vector<web::rtp::Packet> packets;
};

template <typename F>
rt::Task<bool> within(F done) {
  // Generous: only a failing run waits this long.
  for (int i = 0; i < 2000 && !done(); ++i) co_await rt::sleep(5ms);
  co_return done();
}

std::size_t recorded_offers(feedback::SessionFeedback& hub) {
  return hub.audio_capacity().with_offers([](const dc_capacity::AudioOfferHistory& h) { return h.size(); });
}

// The composed host's remote admission stands in as the owner's direct one
// (the relayed intake brings the real one), with the grant of principal 7.
RemoteAdmit admit_as(const HostContext& ingress, std::shared_ptr<Grant> grant,
                     std::shared_ptr<std::optional<authz::SessionHandle>> asked, std::string viewer = {}) {
  return [ingress, grant = std::move(grant), asked = std::move(asked), viewer = std::move(viewer)](
             authz::SessionHandle principal, std::optional<tavric_host_control::command::SessionStartup>)
             -> rt::Task<std::expected<RemoteAdmission, std::string>> {
    *asked = principal;
    auto owner = internal::owner_admission(ingress, auth::LanOwner{.user = "relayed"}, 7);
    auto admitting = owner->direct_with_startup(std::nullopt);
    auto admitted = co_await std::move(admitting);
    if (!admitted) co_return std::unexpected(std::move(admitted.error()));
    co_return RemoteAdmission{.admitted = std::move(*admitted),
                              .binding = {.authz = grant, .connection_id = 7, .generation = 1},
                              .permissions = {true, true, true, true},
                              .viewer = viewer};
  };
}

// A relayed session through the admission's three steps, as the hand-off
// takes them, attached to its root on the composed host.
struct Relayed {
  std::shared_ptr<dcw::testing::FakeLink> link = std::make_shared<dcw::testing::FakeLink>();
  std::shared_ptr<dcw::WebRtcCarrier> carrier;
  std::shared_ptr<RecordingWriter> wire = std::make_shared<RecordingWriter>();
  std::optional<rt::mpsc::Sender<std::vector<std::uint8_t>>> packets;
  std::shared_ptr<std::atomic<int>> installed = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::optional<authz::SessionHandle>> asked = std::make_shared<std::optional<authz::SessionHandle>>();
  bool attached = false;
  // The session's options, and the remote viewer its admission names.
  WtSessionOptions options;
  std::string viewer;
  // What the negotiated connection has heard from the viewer.
  std::shared_ptr<std::atomic<std::uint64_t>> heard = std::make_shared<std::atomic<std::uint64_t>>(3);
  // Held as the hand-off holds it: it holds the session's media path.
  std::shared_ptr<signaling::QuarantinedAdmission> admission;
};

rt::Task<void> attach_relayed(const HostContext& accepted, std::shared_ptr<Grant> grant, Relayed& r) {
  r.link->association.emplace();
  r.link->association->state = web::sctp::AssociationState::established;
  r.carrier = dcw::WebRtcCarrier::build(r.link, std::nullopt, false);
  // The negotiation's Opus track and its packet channel.
  signaling::SessionStarter starter;
  starter.audio_track = std::make_shared<web::media::SampleTrack>();
  QS_ASSERT(starter.audio_track->bind(
      {.info = {.mime_type = "audio/opus", .ssrc = 7, .payload_type = 111, .clock_rate = 48000}, .writer = r.wire}));
  auto [packets, received] = rt::mpsc::channel<std::vector<std::uint8_t>>(16);
  r.packets.emplace(std::move(packets));
  starter.audio_packets.emplace(std::move(received));
  starter.heard = [heard = r.heard] { return heard->load(); };

  auto admission =
      actor_quarantined_admission(accepted, r.options, admit_as(accepted, std::move(grant), r.asked, r.viewer));
  r.admission = admission;
  auto setup = admission->prepare(std::move(starter), [installed = r.installed]() -> std::expected<void, std::string> {
    ++*installed;
    return {};
  });
  QS_ASSERT(setup.has_value());
  auto admitting =
      admission->admit(authz::SessionHandle{.connection_id = 7, .generation = 1}, signaling::QuarantineStartup::none);
  auto admitted = co_await std::move(admitting);
  QS_ASSERT(admitted.has_value());
  const auto id = admitted->session;
  // Local controls whose routes are unmanaged: the session is not tracked.
  local_control::LocalControl controls(local_control::LocalControlOptions{});
  auto attachment = sra::on_access_route(admission->attachment(std::move(*admitted), r.carrier, std::move(*setup)),
                                         tavric_tray_ipc::Route::edge, controls);
  r.link->open("control");
  auto attaching = accepted.roots->attach(id, std::move(attachment));
  auto driver = co_await std::move(attaching);
  QS_ASSERT(driver.has_value());
  r.attached = true;
}

// Composes the actor host, runs `body` on an accepted clone of its context
// (let go before the drain), then drains the host.
rt::Task<void> on_composed_host(std::function<rt::Task<void>(HostContext&)> body) {
  auto composed = compose_actor_host_with_physical_input(8'000'000, 0, false);
  QS_ASSERT(composed.has_value());
  auto ingress = (*composed)->context();
  QS_ASSERT(ingress.has_value());
  {
    auto accepted = ingress->accepted();
    QS_ASSERT(accepted.has_value());
    co_await body(*accepted);
  }
  auto report = co_await ActorHost::drain(std::move(*composed), DrainReason::Console);
  EXPECT_TRUE(report.has_value()) << (report ? "" : report.error());
}

TEST(QuarantinedSessions, AClaimedSessionIsAdmittedAttachedAndHearsAsItsGrantSays) {
  // Audio observed: the session feedback records each completed audio offer.
  const platform::env::Switch<bool>::ScopedOverride observed(feedback::CAPACITY_SWITCHES.mixed_audio, true);
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([]() -> rt::Task<void> {
    auto hosting = on_composed_host([](HostContext& accepted) -> rt::Task<void> {
      auto grant = std::make_shared<Grant>();
      Relayed r;
      auto attaching = attach_relayed(accepted, grant, r);
      co_await std::move(attaching);
      QS_ASSERT(r.attached);
      EXPECT_EQ(*r.asked, std::optional(authz::SessionHandle{.connection_id = 7, .generation = 1}))
          << "the claim's principal is the one admitted";
      auto& carrier = r.carrier;
      auto& wire = r.wire;
      auto& packets = *r.packets;
      EXPECT_TRUE(co_await within([&] { return r.installed->load() == 1; })) << "the root ran the installer once";
      EXPECT_TRUE(co_await within([&] { return carrier->audio_writer_active(); })) << "the writer started";
      auto hub = carrier->capacity_feedback();
      QS_ASSERT(hub != nullptr);

      // No audio right: empty samples, nothing on the wire, no audio offer.
      // The writer asks the grant once a packet, after the one before it is
      // done: at the third ask the first two are.
      for (std::uint8_t i = 1; i <= 3; ++i) EXPECT_TRUE(co_await packets.send(std::vector<std::uint8_t>(40, i)));
      EXPECT_TRUE(co_await within([&] { return grant->asked.load() >= 3; })) << "asked for each packet";
      EXPECT_EQ(recorded_offers(*hub), 0U) << "no audio offer for an empty sample";
      // The grant gains the audio right: the next packet is heard.
      grant->audio = true;
      EXPECT_TRUE(co_await packets.send(std::vector<std::uint8_t>(40, 4)));
      EXPECT_TRUE(co_await within([&] { return wire->count() >= 1; })) << "heard";
      EXPECT_TRUE(co_await within([&] { return recorded_offers(*hub) == 1; })) << "its offer is recorded";
      {
        const std::lock_guard lock(wire->mu);
        QS_ASSERT(wire->packets.size() == 1U);
        const auto payload = wire->packets[0].payload_view();
        EXPECT_EQ(std::vector<std::uint8_t>(payload.begin(), payload.end()), std::vector<std::uint8_t>(40, 4))
            << "only the heard packet went out";
      }
    });
    co_await std::move(hosting);
  }());
}

// An admitted relayed session's media path is held for its remote viewer:
// that viewer's next session finds it, hears what its connection hears and
// can end it; a session whose admission names no viewer is never offered.
TEST(QuarantinedSessions, AnAdmittedSessionsMediaPathIsHeldForItsRemoteViewer) {
  struct Case {
    const char* name;
    std::string viewer;
    std::size_t offered;
  };
  const std::vector<Case> cases = {{"a remote viewer", "rv1", 1}, {"no viewer", "", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::multi_thread(2);
    runtime.block_on([](Case c) -> rt::Task<void> {
      auto hosting = on_composed_host([&c](HostContext& accepted) -> rt::Task<void> {
        auto table = media_exclusivity::MediaExclusivity::create();
        Relayed r;
        r.options.media_paths = table;
        r.viewer = c.viewer;
        auto attaching = attach_relayed(accepted, std::make_shared<Grant>(), r);
        co_await std::move(attaching);
        QS_ASSERT(r.attached);
        EXPECT_EQ(table->live(media_exclusivity::MediaKind::DataChannel), 1);
        const auto held = table->holders_of("rv1");
        EXPECT_EQ(held.size(), c.offered);
        if (!held.empty()) {
          EXPECT_EQ(held[0]->heard(), 3U);
          r.heard->store(9);
          EXPECT_EQ(held[0]->heard(), 9U) << "heard as the connection hears";
          const int closes = r.link->closes.load();
          held[0]->close();
          EXPECT_TRUE(co_await within([&] { return r.link->closes.load() > closes; }))
              << "ending it closes the carrier";
        }
      });
      co_await std::move(hosting);
    }(c));
  }
}

// Before a relayed claim is admitted while the host's remote place is
// taken, the session of the key the frame names gives way once it has gone
// unheard; another key's session, or a host with room, keeps its session.
TEST(QuarantinedSessions, ARelayedClaimMakesRoomOnlyForItsOwnKeysSilentSession) {
  struct Case {
    const char* name;
    std::string frame_key;  // the thumbprint the new session's frame names
    bool taken;             // the host's remote place is taken
    bool closed;
  };
  const std::vector<Case> cases = {
      {"the same key, place taken", "key-1", true, true},
      {"another key", "key-2", true, false},
      {"room to spare", "key-1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::Runtime runtime = rt::Runtime::multi_thread(2);
    runtime.block_on([](Case c) -> rt::Task<void> {
      auto composed = compose_actor_host_with_physical_input(8'000'000, 0, false);
      QS_ASSERT(composed.has_value());
      auto ingress = (*composed)->context();
      QS_ASSERT(ingress.has_value());
      auto table = media_exclusivity::MediaExclusivity::create();
      auto old = std::make_shared<std::optional<media_exclusivity::MediaClaim>>(
          table->claim(media_exclusivity::MediaKind::DataChannel).value());
      auto taken = std::make_shared<bool>(c.taken);
      auto closed = std::make_shared<bool>(false);
      (**old).hold_for({.viewer = internal::remote_viewer("key-1"),
                        .heard = [] { return std::uint64_t{4}; },
                        .close =
                            [closed, taken] {
                              *closed = true;
                              *taken = false;
                            }});
      WtSessionOptions options;
      options.media_paths = table;
      {
        auto accepted = ingress->accepted();
        QS_ASSERT(accepted.has_value());
        auto admission = actor_quarantined_admission(*accepted, options, {}, [taken] { return *taken; });
        auto making = admission->before_admit(c.frame_key);
        co_await std::move(making);
        EXPECT_EQ(*closed, c.closed);
        EXPECT_EQ(*taken, c.taken && !c.closed);
      }
      old->reset();
      auto report = co_await ActorHost::drain(std::move(*composed), DrainReason::Console);
      EXPECT_TRUE(report.has_value()) << (report ? "" : report.error());
    }(c));
  }
}

// A host that keeps its remote viewers to the console: the viewer hears
// nothing, even with the audio right.
TEST(QuarantinedSessions, AConsoleOnlyViewerHearsNothing) {
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([]() -> rt::Task<void> {
    auto hosting = on_composed_host([](HostContext& accepted) -> rt::Task<void> {
      auto grant = std::make_shared<Grant>();
      grant->audio = true;
      grant->console = true;
      Relayed r;
      auto attaching = attach_relayed(accepted, grant, r);
      co_await std::move(attaching);
      QS_ASSERT(r.attached);
      EXPECT_TRUE(co_await within([&] { return r.carrier->audio_writer_active(); })) << "the writer started";
      for (std::uint8_t i = 1; i <= 3; ++i) EXPECT_TRUE(co_await r.packets->send(std::vector<std::uint8_t>(40, i)));
      // The channel closed: the writer ends once it has taken every packet.
      r.packets.reset();
      EXPECT_TRUE(co_await within([&] { return !r.carrier->audio_writer_active(); })) << "the writer stopped";
      EXPECT_EQ(r.wire->count(), 0U) << "nothing went out";
    });
    co_await std::move(hosting);
  }());
}

TEST(QuarantinedSessions, ARefusedAdmissionIsTheHandoffsAndAttachesNothing) {
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([]() -> rt::Task<void> {
    auto hosting = on_composed_host([](HostContext& accepted) -> rt::Task<void> {
      auto refuse = [](authz::SessionHandle, std::optional<tavric_host_control::command::SessionStartup>)
          -> rt::Task<std::expected<RemoteAdmission, std::string>> {
        co_return std::unexpected(std::string("Bridge(NotLive)"));
      };
      auto admission = actor_quarantined_admission(accepted, {}, refuse);
      auto setup = admission->prepare({}, [] { return std::expected<void, std::string>{}; });
      EXPECT_TRUE(setup.has_value());
      auto again = admission->prepare({}, [] { return std::expected<void, std::string>{}; });
      EXPECT_FALSE(again.has_value()) << "one offer's admission prepares one transport";
      auto admitting = admission->admit(authz::SessionHandle{.connection_id = 7, .generation = 1},
                                        signaling::QuarantineStartup::selected_source);
      auto admitted = co_await std::move(admitting);
      EXPECT_EQ(admitted ? std::string() : admitted.error(), "Bridge(NotLive)");
      EXPECT_EQ(accepted.roots->registered_count(), 0U) << "no root registered for a refused principal";
      // Without a composed remote admission every claim is refused.
      auto bare = actor_quarantined_admission(accepted, {}, {});
      auto asking = bare->admit(authz::SessionHandle{}, signaling::QuarantineStartup::none);
      auto unadmitted = co_await std::move(asking);
      EXPECT_EQ(unadmitted ? std::string() : unadmitted.error(), "remote admission is not composed");
    });
    co_await std::move(hosting);
  }());
}

// The start-up a claimed relayed viewer is admitted with: its one selected
// source when it picked one, else a native viewer's capture start-up (the
// reservation and payload rate of its policy), else none.
TEST(QuarantinedSessions, AClaimedViewerIsAdmittedWithItsSelectedSourceOrItsNativeCaptureStartup) {
  namespace cmd = tavric_host_control::command;
  platform::env::ScopedVar seed("TAVRIC_NATIVE_STARTUP_SEED", std::nullopt);
  encode_vt_mac::testing::ScopedSwitches configured(true, std::nullopt);
  const auto book = native_policy::Book::make();
  rt::Runtime runtime = rt::Runtime::multi_thread(2);
  runtime.block_on([](std::shared_ptr<native_policy::Book> book) -> rt::Task<void> {
    auto hosting = on_composed_host([&book](HostContext& accepted) -> rt::Task<void> {
      struct Case {
        const char* name;
        bool native;
        signaling::QuarantineStartup startup;
      };
      const Case cases[] = {
          {"native viewer", true, signaling::QuarantineStartup::none},
          {"native viewer that picked a source", true, signaling::QuarantineStartup::selected_source},
          {"data-channel viewer", false, signaling::QuarantineStartup::none},
      };
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto asked = std::make_shared<std::optional<std::optional<cmd::SessionStartup>>>();
        RemoteAdmit record = [asked](authz::SessionHandle, std::optional<cmd::SessionStartup> startup)
            -> rt::Task<std::expected<RemoteAdmission, std::string>> {
          *asked = startup;
          co_return std::unexpected(std::string("Bridge(NotLive)"));
        };
        signaling::SessionStarter starter;
        std::optional<cmd::NativeCaptureStartup> seed;
        if (c.native) {
          auto parts = signaling::NativeParts::make(signaling::NativeDecisions{.reserve_codec = true}, nullptr,
                                                    native_policy::adaptive_book(book));
          const auto policy = native_policy::installed_policy(*parts->stats());
          QS_ASSERT(policy != nullptr);
          const auto [reservation, bps] = policy->startup_hint();
          seed = cmd::NativeCaptureStartup{reservation, bps};
          starter.native = signaling::NativeStarter{.track_bound = true, .parts = std::move(parts)};
        }
        auto admission = actor_quarantined_admission(accepted, {}, record);
        auto setup = admission->prepare(std::move(starter), [] { return std::expected<void, std::string>{}; });
        EXPECT_TRUE(setup.has_value());
        auto admitting = admission->admit(authz::SessionHandle{.connection_id = 7, .generation = 1}, c.startup);
        (void)co_await std::move(admitting);
        QS_ASSERT(asked->has_value());
        std::optional<cmd::SessionStartup> expected;
        if (c.startup == signaling::QuarantineStartup::selected_source) {
          expected = cmd::SelectedSource{};
        } else if (seed) {
          expected = cmd::NativeSelectedSource{*seed};
        }
        EXPECT_EQ(**asked, expected);
      }
    });
    co_await std::move(hosting);
  }(book));
}

}  // namespace
}  // namespace tavric_host::host_control_facade::wt_session
