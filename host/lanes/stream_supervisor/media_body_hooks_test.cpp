#include "host/lanes/stream_supervisor/media_body_hooks.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::stream_supervisor {
namespace {

TEST(MediaPathClaimTest, APathIsRefusedOnlyWhileTheOtherHasALiveSession) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  MediaPathCounters counters;
  {
    auto native = claim_media_path(counters, MediaKind::Native);
    ASSERT_TRUE(native.has_value());
    auto second_native = claim_media_path(counters, MediaKind::Native);  // the same path may run twice
    ASSERT_TRUE(second_native.has_value());

    auto refused = claim_media_path(counters, MediaKind::DataChannel);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text,
              "a Native session is already active; native RTP and datachannel video cannot run at the same time");
    EXPECT_EQ(log->count("refusing session: the other media path is already live (they cannot share the encoder) "
                         "requested=\"DataChannel\" incumbent=\"Native\""),
              1u);
    EXPECT_EQ(counters.data_channel.load(), 0u);  // the refused claim was undone
    EXPECT_EQ(counters.native.load(), 2u);
  }
  // The last native session ended: the data-channel path is free, and then holds the native one off.
  EXPECT_EQ(counters.native.load(), 0u);
  auto dc = claim_media_path(counters, MediaKind::DataChannel);
  ASSERT_TRUE(dc.has_value());
  {
    MediaPathClaim moved = std::move(*dc);
    auto refused = claim_media_path(counters, MediaKind::Native);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text,
              "a DataChannel session is already active; native RTP and datachannel video cannot run at the same time");
  }
  EXPECT_EQ(counters.data_channel.load(), 0u);  // a moved claim releases once, from where it went
  platform::log::testing::reset_global();
}

// Tracks sessions on route 0 only while it is on; route 1 is switched off.
class FakeRoutes final : public RouteSessions {
 public:
  struct Entry final : RouteSession {
    explicit Entry(FakeRoutes* r) : routes(r) {}
    ~Entry() override { ++routes->untracked; }
    FakeRoutes* routes;
  };
  std::unique_ptr<RouteSession> track_session(std::optional<std::uint8_t> route,
                                              std::function<void()> revoke) override {
    if (!route) return nullptr;
    if (*route == 1) {
      revoke();
      return nullptr;
    }
    revokes.push_back(std::move(revoke));
    return std::make_unique<Entry>(this);
  }
  std::vector<std::function<void()>> revokes;
  int untracked = 0;
};

TEST(TrackReferenceSessionTest, RevokingTheRouteCancelsTheSessionsShutdownOnce) {
  FakeRoutes routes;
  platform::runtime::CancellationToken untracked_token;
  EXPECT_EQ(track_reference_session(routes, std::nullopt, untracked_token), nullptr);
  EXPECT_FALSE(untracked_token.is_cancelled());

  platform::runtime::CancellationToken off_route;
  EXPECT_EQ(track_reference_session(routes, 1, off_route), nullptr);
  EXPECT_TRUE(off_route.is_cancelled());  // a switched-off route ends the session at once

  platform::runtime::CancellationToken shutdown;
  {
    auto tracked = track_reference_session(routes, 0, shutdown);
    ASSERT_NE(tracked, nullptr);
    ASSERT_EQ(routes.revokes.size(), 1u);
    EXPECT_FALSE(shutdown.is_cancelled());
    routes.revokes[0]();
    routes.revokes[0]();
    EXPECT_TRUE(shutdown.is_cancelled());
  }
  EXPECT_EQ(routes.untracked, 1);  // the guard untracks the session when the body ends
}

}  // namespace
}  // namespace tavric_host::stream_supervisor
