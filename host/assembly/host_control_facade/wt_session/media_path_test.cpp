// A session start claims its media path before any of its media starts: a
// data-channel session is refused while a native one runs and the other way
// round, the refusal logged with both kinds and the table's counts left as
// they were; options without a table count nothing.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "host/chains/chain_adapter/coordinator.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"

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
      const ActorIngress ingress{
          .role_adapter = rig.roles,
          .roots = rig.owner,
          .chains = std::make_shared<chain_adapter::ChainsHandle>(std::make_shared<chain_adapter::Coordinator>(
              [](std::move_only_function<void()>) {}, capture_mac::chain::ChainRegistry::make())),
          .watches = *rig.actor.watches,
          .admissions = rig.actor.admissions()};
      const webrtc_session::DcSessionStart start = actor_dc_sessions(ingress, options);
      auto starting = start(rig.owner, nullptr, auth::LanOwner{"alice"}, starter_of(c.requested));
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

}  // namespace
}  // namespace tavric_host::host_control_facade::wt_session
