#include "host/assembly/reference_host/reference_sessions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "host/sessions/media_session/reference_modes.h"
#include "host/sessions/signaling/testing/data_channel_offer.h"
#include "host/web/authz_state/testing/remote_viewer.h"
#include "platform/env/env.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::reference_host {
namespace {

namespace rt = platform::runtime;
namespace web = platform::webrtc;
using namespace std::chrono_literals;
using signaling::testing::data_channel_offer;

struct Case {
  std::string name;
  bool native;
  std::string offer;
  // The answer's first bytes, or the refusal's message.
  std::string answer_or_refusal;
  std::optional<std::string> quarantine_warn;
};

// A relayed offer reaches the reference host's sessions: a native one, and
// one that asks to start on a selected source, are refused before anything is
// negotiated; a data-channel one is answered (INFO with the edge) and then
// held in quarantine, where a viewer that never claims is torn down at the
// offer's deadline: WARN, connection closed. Either way the quarantine slot
// is free again afterwards.
TEST(ReferenceRelayedOffer, AnsweredThenHeldInQuarantineOrRefused) {
  const Case cases[] = {
      {"a data-channel offer", false, data_channel_offer(), "v=0",
       "webrtc quarantine: claim failed — tearing down error=\"overall quarantine deadline elapsed before claim\""},
      {"a native-video offer", true, data_channel_offer(), std::string(media_session::kNativeNotServed), std::nullopt},
      {"a selected-source offer", false, data_channel_offer() + "a=tavric-selected-source:1\r\n",
       "selected-source startup requires the actor host", std::nullopt},
  };
  const platform::env::ScopedVar no_stun("TAVRIC_ICE_STUN", "");
  authz_state::testing::RemoteWorld world;
  auto loop = web::IceLoop::start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cap = world.run(world.signed_in("velid"));
    ASSERT_TRUE(cap.has_value());
    authz::EdgeId edge;
    edge.id = "edge-1";
    auto reserved = world.run(world.state->reserve_quarantine(cap->capability_id, edge));
    ASSERT_TRUE(reserved.has_value());
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    rt::Runtime runtime = rt::Runtime::multi_thread(2);
    runtime.block_on([&]() -> rt::Task<void> {
      auto sessions = ReferenceWtSessions::create({.enable_input = false});
      signaling_expose::Negotiator negotiate = sessions->relayed_negotiator(loop);
      auto answering =
          negotiate(world.state, edge, std::move(*reserved), rt::now() + 500ms, c.offer, c.native, false, {});
      auto answered = co_await std::move(answering);
      if (answered) {
        EXPECT_TRUE(answered->starts_with(c.answer_or_refusal)) << *answered;
      } else {
        EXPECT_EQ(answered.error().message, c.answer_or_refusal);
      }
      EXPECT_EQ(log->count("webrtc: answered offer (quarantine) — awaiting PoP claim edge=\"edge-1\""),
                answered ? 1U : 0U)
          << ::testing::PrintToString(log->lines());
      if (c.quarantine_warn) {
        for (int i = 0; i < 100 && log->count(*c.quarantine_warn) == 0; ++i) co_await rt::sleep(50ms);
        EXPECT_EQ(log->count(*c.quarantine_warn), 1U) << ::testing::PrintToString(log->lines());
        EXPECT_EQ(log->count("webrtc quarantine: admitted"), 0U);
      }
      for (int i = 0; i < 100 && loop->live_agents() > 0; ++i) co_await rt::sleep(50ms);
      EXPECT_EQ(loop->live_agents(), 0U) << "the connection is closed";
    }());
    // The slot is free again: the capability can be reserved anew.
    auto again = world.run(world.state->reserve_quarantine(cap->capability_id, edge));
    EXPECT_TRUE(again.has_value()) << "the quarantine slot was released";
  }
}

}  // namespace
}  // namespace tavric_host::reference_host
