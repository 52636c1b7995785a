#include "host/sessions/signaling/ice_servers.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/webrtc/ice_agent.h"

namespace tavric_host::signaling {
namespace {

TEST(HostIce, DefaultEntryThenEdgeServers) {
  const IceServerList edge = {{{"turn:10.0.0.1"}, "u", "c"}};
  {
    platform::env::ScopedVar stun("TAVRIC_ICE_STUN", std::nullopt);
    platform::env::ScopedVar off("TAVRIC_ICE_NO_TURN", std::nullopt);
    const auto got = host_ice_servers(edge);
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[0].urls.size(), 2U);
    EXPECT_TRUE(got[0].urls[0].starts_with("stun:"));
    EXPECT_NE(got[0].urls[0], got[0].urls[1]);
    EXPECT_TRUE(got[0].username.empty() && got[0].credential.empty());
    EXPECT_EQ(got[1], edge[0]);
  }
  struct Case {
    std::optional<std::string> stun, no_turn;
    IceServerList want;
  };
  const IceServerEntry local{{"stun:127.0.0.1:3478"}, "", ""};
  const std::vector<Case> cases = {
      {"stun:127.0.0.1:3478", "1", {local}},
      {"stun:127.0.0.1:3478", "0", {local, edge[0]}},
      {"stun:127.0.0.1:3478", "true", {local, edge[0]}},
      {"stun:127.0.0.1:3478", " 1", {local, edge[0]}},
      {"", std::nullopt, {edge[0]}},
      {"none", "1", {}},
      {"stun:127.0.0.1:1,stun:127.0.0.1:2",
       std::nullopt,
       {{{"stun:127.0.0.1:1", "stun:127.0.0.1:2"}, "", ""}, edge[0]}},
  };
  for (const auto& c : cases) {
    platform::env::ScopedVar stun("TAVRIC_ICE_STUN", c.stun);
    platform::env::ScopedVar off("TAVRIC_ICE_NO_TURN", c.no_turn);
    EXPECT_EQ(host_ice_servers(edge), c.want) << c.stun.value_or("-") << " " << c.no_turn.value_or("-");
  }
}

TEST(HostIce, ResolvesNamesAndLeavesBadUrlsOut) {
  auto rt = platform::runtime::Runtime::multi_thread(1);
  const IceServerList list = {{{"stun:localhost:3479", "stun:127.0.0.1:3478", "stun:[::1]:3478", "http://x"}, "", ""},
                              {{"turn:127.0.0.1:3478?transport=udp"}, "u", "c"}};
  auto got = rt.block_on(resolve_ice_servers(list));
  ASSERT_EQ(got.size(), 4U);
  EXPECT_EQ(got[0].host, "127.0.0.1");
  EXPECT_EQ(got[0].port, 3479);
  EXPECT_EQ(got[1].host, "127.0.0.1");
  EXPECT_EQ(got[2].host, "::1");
  EXPECT_EQ(got[3].kind, platform::webrtc::IceServer::Kind::turn);
  EXPECT_EQ(got[3].username, "u");
}

// No route out is the normal case for the public STUN names: the default
// entry is resolved once for the loop and what it leaves out said once at
// info level, so offers log nothing about it. A new configuration is
// resolved anew; names left out are tried again, quietly, after the retry
// interval. The edge's servers still come after the default entry.
TEST(HostIce, TheDefaultEntryIsResolvedOncePerLoopAndWhatItLeavesOutSaidOnce) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("debug").value());
  auto rt = platform::runtime::Runtime::virtual_time();
  auto loop = platform::webrtc::IceLoop::start();
  platform::env::ScopedVar stun("TAVRIC_ICE_STUN", "stun:stun.invalid:3478,stun:127.0.0.1:3478");
  platform::env::ScopedVar off("TAVRIC_ICE_NO_TURN", std::nullopt);
  auto count = [&](platform::log::Level level, std::string_view text) {
    std::size_t n = 0;
    for (const auto& e : log->events()) n += e.level == level && e.payload.find(text) != std::string::npos ? 1 : 0;
    return n;
  };
  auto warnings = [&] {
    std::size_t n = 0;
    for (const auto& e : log->events())
      n += e.level == platform::log::Level::warn || e.level == platform::log::Level::error ? 1 : 0;
    return n;
  };
  for (int offer = 0; offer < 3; ++offer) {
    auto got = rt.block_on(resolve_host_ice_servers(loop, {{{"turn:127.0.0.2:3478"}, "u", "c"}}));
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[0].host, "127.0.0.1");
    EXPECT_EQ(got[1].host, "127.0.0.2");
  }
  EXPECT_EQ(warnings(), 0U) << ::testing::PrintToString(log->lines());
  EXPECT_EQ(count(platform::log::Level::info, "stun:stun.invalid:3478"), 1U) << ::testing::PrintToString(log->lines());

  rt.advance(kDefaultIceRetry);
  EXPECT_EQ(rt.block_on(resolve_host_ice_servers(loop, {})).size(), 1U);
  EXPECT_EQ(count(platform::log::Level::debug, "default ICE servers still left out"), 1U);

  platform::env::ScopedVar other("TAVRIC_ICE_STUN", "stun:other.invalid:3478");
  EXPECT_TRUE(rt.block_on(resolve_host_ice_servers(loop, {})).empty());
  EXPECT_TRUE(rt.block_on(resolve_host_ice_servers(loop, {})).empty());
  EXPECT_EQ(count(platform::log::Level::info, "stun:other.invalid:3478"), 1U);
  EXPECT_EQ(warnings(), 0U) << ::testing::PrintToString(log->lines());
  platform::log::testing::reset_global();
}

}  // namespace
}  // namespace tavric_host::signaling
