// A session start claims its media path before any of its media starts: a
// data-channel session is refused while a native one runs and the other way
// round, the refusal logged with both kinds and the table's counts left as
// they were; options without a table count nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/assembly/host_control_facade/wt_session/dc_sessions.h"
#include "host/assembly/host_control_facade/wt_session/internal/session_start.h"
#include "host/assembly/host_control_facade/wt_session/testing/actor_rig.h"
#include "host/capture/capture_mac/chain.h"
#include "host/carriers/carrier_web_dc/testing/fake_link.h"
#include "host/carriers/carrier_web_dc/web_rtc_carrier.h"
#include "host/chains/chain_adapter/coordinator.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::host_control_facade::wt_session {
namespace {

namespace rt = platform::runtime;
namespace sra = session_root_adapter;
using media_exclusivity::MediaExclusivity;
using media_exclusivity::MediaKind;

signaling::SessionStarter starter_of(MediaKind kind) {
  signaling::SessionStarter starter;
  if (kind == MediaKind::Native) starter.native.emplace();
  return starter;
}

TEST(MediaPathClaim, ADataChannelSessionStartIsRefusedWhileTheOtherPathRuns) {
  struct Case {
    MediaKind live;
    MediaKind requested;
    std::string error;
  };
  const std::vector<Case> cases{
      {MediaKind::Native, MediaKind::DataChannel,
       "a Native session is already active; native RTP and datachannel video cannot run at the same time"},
      {MediaKind::DataChannel, MediaKind::Native,
       "a DataChannel session is already active; native RTP and datachannel video cannot run at the same time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(media_exclusivity::name_of(c.requested)));
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    auto table = MediaExclusivity::create();
    auto incumbent = table->claim(c.live);
    ASSERT_TRUE(incumbent.has_value());
    WtSessionOptions options;
    options.media_paths = table;
    rt::Runtime runtime = rt::Runtime::virtual_time();
    const auto started = runtime.block_on([&]() -> rt::Task<std::expected<sra::RootDriver, std::string>> {
      testing::ActorRig rig;
      const HostContext ingress = rig.ingress();
      const webrtc_session::DcSessionStart start = actor_dc_sessions(ingress, options);
      auto starting = start(rig.owner, nullptr, auth::LanOwner{.user = "alice"}, starter_of(c.requested));
      auto result = co_await std::move(starting);
      co_await rig.stop();
      co_return result;
    }());
    platform::log::testing::reset_global();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.error);
    EXPECT_EQ(table->live(c.requested), 0) << "the refused session's count is back where it was";
    EXPECT_EQ(table->live(c.live), 1);
    const auto events = log->events();
    const auto refusal = std::find_if(events.begin(), events.end(), [](const auto& e) {
      return e.level == platform::log::Level::warn && e.target == "tavric_host";
    });
    ASSERT_NE(refusal, events.end());
    EXPECT_EQ(refusal->level, platform::log::Level::warn);
    EXPECT_NE(refusal->payload.find("refusing session: the other media path is already live (they cannot share the "
                                    "encoder)"),
              std::string::npos);
    EXPECT_NE(refusal->payload.find(std::string(media_exclusivity::name_of(c.requested))), std::string::npos);
  }
}

TEST(MediaPathClaim, SessionsOfOnePathShareItAndOptionsWithoutATableCountNothing) {
  auto table = MediaExclusivity::create();
  WtSessionOptions options;
  options.media_paths = table;
  auto first = internal::claim_media_path(options, MediaKind::DataChannel);
  auto second = internal::claim_media_path(options, MediaKind::DataChannel);
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ(table->live(MediaKind::DataChannel), 2);
  first->reset();
  second->reset();
  // The last data-channel session gone, a native one is admitted.
  auto native = internal::claim_media_path(options, MediaKind::Native);
  ASSERT_TRUE(native && *native);
  EXPECT_EQ(table->live(MediaKind::Native), 1);

  const WtSessionOptions uncounted;
  const auto free = internal::claim_media_path(uncounted, MediaKind::DataChannel);
  ASSERT_TRUE(free.has_value());
  EXPECT_FALSE(free->has_value());
}

// A session of one viewer's finds that viewer's older session of the other
// path in its way: when the older one has not been heard for the listen it
// is ended and the new session runs once its claim is back; one still heard,
// another viewer's, or one that never gives its claim back keeps the refusal.
// Either way round: a dead WebTransport session gives way to native RTP, a
// dead native RTP one to WebTransport.
TEST(MediaPathClaim, AViewersSilentOlderSessionGivesWayToItsNewOne) {
  struct Case {
    const char* name;
    MediaKind older;  // the older session's path; the new one asks for the other
    std::string holder_viewer;
    bool heard_meanwhile;  // the older session's peer sends while the new one listens
    bool gives_back;       // closing the older session ends its claim
    bool admitted;
    bool closed;
  };
  const std::vector<Case> cases = {
      {"silent, same viewer", MediaKind::DataChannel, "v1", false, true, true, true},
      {"still heard, same viewer", MediaKind::DataChannel, "v1", true, true, false, false},
      {"another viewer's", MediaKind::DataChannel, "v2", false, true, false, false},
      {"silent but never gives its claim back", MediaKind::DataChannel, "v1", false, false, false, true},
      {"native, silent, same viewer", MediaKind::Native, "v1", false, true, true, true},
      {"native, still heard, same viewer", MediaKind::Native, "v1", true, true, false, false},
      {"native, another viewer's", MediaKind::Native, "v2", false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::log::testing::replace_global(std::make_shared<platform::log::testing::RecordingReceiver>(),
                                           platform::log::Filter::parse("error").value());
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](Case c) -> rt::Task<void> {
      auto table = MediaExclusivity::create();
      const MediaKind newer = c.older == MediaKind::Native ? MediaKind::DataChannel : MediaKind::Native;
      auto older = std::make_shared<std::optional<media_exclusivity::MediaClaim>>(table->claim(c.older).value());
      auto heard = std::make_shared<std::uint64_t>(10);
      auto closed = std::make_shared<bool>(false);
      (**older).hold_for({.viewer = c.holder_viewer,
                          .heard = [heard] { return *heard; },
                          .close =
                              [older, closed, c] {
                                *closed = true;
                                // The session's media stops a little later, then its claim goes.
                                if (c.gives_back) {
                                  (void)rt::spawn([](auto older) -> rt::Task<void> {
                                    co_await rt::sleep(std::chrono::milliseconds(200));
                                    older->reset();
                                  }(older));
                                }
                              }});
      if (c.heard_meanwhile) {
        (void)rt::spawn([](auto heard) -> rt::Task<void> {
          co_await rt::sleep(std::chrono::milliseconds(900));
          *heard += 1;
        }(heard));
      }
      const rt::Instant started = rt::now();
      auto claiming = internal::claim_media_path_for(table, newer, "v1");
      auto claimed = co_await std::move(claiming);
      EXPECT_EQ(claimed.has_value(), c.admitted);
      EXPECT_EQ(*closed, c.closed);
      if (c.admitted) {
        EXPECT_TRUE(*claimed);
        EXPECT_EQ(table->live(newer), 1);
        EXPECT_EQ(table->live(c.older), 0);
        // The listen, the older session's teardown and a poll.
        EXPECT_LE(rt::now() - started, std::chrono::milliseconds(1300));
      } else {
        EXPECT_EQ(claimed.error(), "a " + std::string(media_exclusivity::name_of(c.older)) +
                                       " session is already active; native RTP and datachannel video cannot run at "
                                       "the same time");
        EXPECT_EQ(table->live(newer), 0);
      }
      // Break the holder's hold on its own claim.
      older->reset();
    }(c));
    platform::log::testing::reset_global();
  }
}

// A native RTP session's claim says whose it is, hears what its connection
// receives and ends its connection: without that a killed browser's native
// session keeps its own viewer's new WebTransport session out until ICE and
// SCTP give up. Another viewer is never offered it.
TEST(MediaPathClaim, ANativeSessionsClaimCanBeHeardAndEndedForItsOwnViewer) {
  platform::log::testing::replace_global(std::make_shared<platform::log::testing::RecordingReceiver>(),
                                         platform::log::Filter::parse("error").value());
  auto table = MediaExclusivity::create();
  WtSessionOptions options;
  options.media_paths = table;
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on([](WtSessionOptions options, std::shared_ptr<MediaExclusivity> table) -> rt::Task<void> {
    testing::ActorRig rig;
    const HostContext ingress = rig.ingress();
    const webrtc_session::DcSessionStart start = actor_dc_sessions(ingress, options);
    auto link = std::make_shared<carrier_web_dc::testing::FakeLink>();
    auto carrier = carrier_web_dc::WebRtcCarrier::build(link, std::nullopt, false);
    auto received = std::make_shared<std::atomic<std::uint64_t>>(5);
    signaling::SessionStarter starter = starter_of(MediaKind::Native);
    starter.heard = [received] { return received->load(); };
    std::optional<sra::RootsHandle> accepted;
    if (auto custody = rig.owner.accept()) accepted.emplace(std::move(*custody));
    WT_ASSERT(accepted.has_value());
    auto starting =
        rt::spawn(start(*accepted, carrier, auth::LanOwner{.user = "alice", .viewer = "v1"}, std::move(starter)));
    co_await rt::sleep(std::chrono::milliseconds(1));
    EXPECT_EQ(table->live(MediaKind::Native), 1);
    EXPECT_TRUE(table->same_viewer_incumbents(MediaKind::DataChannel, "v2").empty());
    const auto offered = table->same_viewer_incumbents(MediaKind::DataChannel, "v1");
    EXPECT_EQ(offered.size(), 1U);
    if (offered.size() == 1) {
      EXPECT_EQ(offered[0]->heard(), 5U);
      received->store(9);
      EXPECT_EQ(offered[0]->heard(), 9U) << "the holder reads the connection's count as it moves";
      offered[0]->close();
      for (int i = 0; i < 1000 && link->closes == 0; ++i) co_await rt::sleep(std::chrono::milliseconds(1));
      EXPECT_GT(link->closes, 0) << "ending the holder closes the session's connection";
    }
    // The session's start waits for the viewer's channels, which never open
    // here: the host's stop ends it.
    accepted.reset();
    co_await rig.stop();
    (void)co_await std::move(starting);
  }(options, table));
  platform::log::testing::reset_global();
}

// A remote viewer is known by the key its browser proves it holds: the same
// key gives the same viewer, never a LAN sign-in's, and no key gives none.
TEST(RemoteViewer, OneKeyIsOneViewerApartFromEverySignIn) {
  const std::string key = "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs";
  EXPECT_EQ(internal::remote_viewer(key), internal::remote_viewer(key));
  EXPECT_EQ(internal::remote_viewer(key).size(), 32U);
  EXPECT_NE(internal::remote_viewer(key), internal::remote_viewer("another-key"));
  EXPECT_NE(internal::remote_viewer(key), auth::viewer_of_token(key));
  EXPECT_EQ(internal::remote_viewer(key).find(key), std::string::npos);
  EXPECT_EQ(internal::remote_viewer(""), "");
}

// While the host's remote places are taken, a remote viewer's new session
// ends that viewer's own sessions once they have gone unheard for the
// listen, and waits for the place they give back; a session still heard
// (another tab of the same browser), another viewer's, or a host with room
// ends nothing.
TEST(RemoteViewer, ItsSilentSessionMakesRoomForItsNewOne) {
  struct Case {
    const char* name;
    bool full;                  // the host's remote places are taken
    std::string holder_viewer;  // whose the running session is
    bool heard_meanwhile;
    bool closed;
    rt::Duration took;
  };
  using std::chrono::milliseconds;
  const std::vector<Case> cases = {
      {"silent, same viewer", true, "v1", false, true, milliseconds(1200)},
      {"still heard, same viewer", true, "v1", true, false, milliseconds(1000)},
      {"another viewer's", true, "v2", false, false, milliseconds(0)},
      {"room to spare", false, "v1", false, false, milliseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::log::testing::replace_global(std::make_shared<platform::log::testing::RecordingReceiver>(),
                                           platform::log::Filter::parse("error").value());
    rt::Runtime runtime = rt::Runtime::virtual_time();
    runtime.block_on([](Case c) -> rt::Task<void> {
      auto table = MediaExclusivity::create();
      auto older =
          std::make_shared<std::optional<media_exclusivity::MediaClaim>>(table->claim(MediaKind::DataChannel).value());
      auto heard = std::make_shared<std::uint64_t>(10);
      auto full = std::make_shared<bool>(c.full);
      auto closed = std::make_shared<bool>(false);
      (**older).hold_for({.viewer = c.holder_viewer,
                          .heard = [heard] { return *heard; },
                          .close =
                              [closed, full] {
                                *closed = true;
                                // The old session's principal leaves a little later.
                                (void)rt::spawn([](auto full) -> rt::Task<void> {
                                  co_await rt::sleep(std::chrono::milliseconds(200));
                                  *full = false;
                                }(full));
                              }});
      if (c.heard_meanwhile) {
        (void)rt::spawn([](auto heard) -> rt::Task<void> {
          co_await rt::sleep(std::chrono::milliseconds(900));
          *heard += 1;
        }(heard));
      }
      const rt::Instant started = rt::now();
      auto making = internal::make_room_for_remote(
          table, [full] { return *full; }, "v1");
      co_await std::move(making);
      EXPECT_EQ(*closed, c.closed);
      EXPECT_EQ(*full, c.full && !c.closed);
      // The listen, then the place given back, seen at the next poll.
      EXPECT_GE(rt::now() - started, c.took);
      EXPECT_LE(rt::now() - started, c.took + std::chrono::milliseconds(20));
      older->reset();
    }(c));
    platform::log::testing::reset_global();
  }
}

}  // namespace
}  // namespace tavric_host::host_control_facade::wt_session
