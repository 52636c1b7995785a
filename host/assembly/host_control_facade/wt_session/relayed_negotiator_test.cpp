// The actor's negotiator of relayed offers, on virtual time with a real
// authorisation state and a real host-control actor: an offer it cannot
// take is refused with its own message before anything is negotiated, and
// the viewer's reservation is given back at once, so the capability can be
// reserved again: while remote access is paused, once the roots are sealed,
// and for a native offer that asks for a selected source. No secret reaches
// the log.
#include "host/assembly/host_control_facade/wt_session/quarantined_sessions.h"
#include "host/capture/capture_mac/chain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/assembly/host_control_facade/wt_session/testing/actor_rig.h"
#include "host/chains/chain_adapter/coordinator.h"
#include "host/platform/lifecycle/lifecycle.h"
#include "host/web/authz_state/testing/remote_viewer.h"
#include "platform/log/filter.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::host_control_facade::wt_session {
namespace {

namespace rt = platform::runtime;
using authz_state::testing::RemoteWorld;
using namespace std::chrono_literals;

#define RN_ASSERT(c)                \
  if (!(c)) {                       \
    ADD_FAILURE() << "failed: " #c; \
    co_return;                      \
  }

rt::Task<std::expected<authz_state::QuarantineReservation, authz_state::AuthzError>> reserve_relayed(
    RemoteWorld& world, std::string capability) {
  authz::EdgeId edge;  // named: g++ 12 mishandles a braced temporary across co_await
  edge.id = "edge-node-a";
  co_return co_await world.state->reserve_quarantine(std::move(capability), std::move(edge));
}

struct RefusalCase {
  const char* name;
  bool paused = false;
  bool sealed = false;
  bool native = false;
  std::string offer = "v=0\r\n";
  std::string error;
  // The offer itself is at fault (the intake answers 400); else the host's state (500).
  bool refused_offer = false;
};

TEST(RelayedNegotiator, AnOfferItCannotTakeIsRefusedAndItsCapabilityGivenBack) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("debug").value());
  RemoteWorld world;
  const std::vector<RefusalCase> cases{
      {.name = "access paused", .paused = true, .error = "remote access to this Mac is paused"},
      {.name = "roots sealed", .sealed = true, .error = "Actor listener acceptance is sealed"},
      {.name = "native selected source",
       .native = true,
       .offer = "v=0\r\na=tavric-selected-source:1\r\n",
       .error = "selected sources require data-channel video",
       .refused_offer = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.run([](RemoteWorld& w, const RefusalCase& c) -> rt::Task<void> {
      auto cap = co_await w.signed_in("velid");
      RN_ASSERT(cap.has_value());
      auto reservation = co_await reserve_relayed(w, cap->capability_id);
      RN_ASSERT(reservation.has_value());
      auto rig = std::make_unique<testing::ActorRig>();
      auto running = std::make_shared<lifecycle::RunningFlag>();
      running->set_running(!c.paused);
      if (c.sealed) (void)co_await rig->owner.shutdown();
      auto negotiator = actor_relayed_negotiator(rig->ingress(), {}, {.running = running});
      auto negotiating = negotiator(w.state, authz::EdgeId{"edge-node-a"}, std::move(*reservation), rt::now() + 30s,
                                    c.offer, c.native, false, {});
      auto answered = co_await std::move(negotiating);
      EXPECT_FALSE(answered.has_value());
      if (!answered) {
        EXPECT_EQ(answered.error().message, c.error);
        EXPECT_FALSE(answered.error().native_codec_conflict);
        EXPECT_EQ(answered.error().refused_offer, c.refused_offer);
      }
      auto again = co_await reserve_relayed(w, cap->capability_id);
      EXPECT_TRUE(again.has_value()) << "the refused offer's reservation was released";
      EXPECT_EQ(rig->owner.registered_count(), 0U) << "nothing was admitted";
      if (c.sealed) {
        co_await rig->stop_actor();
      } else {
        co_await rig->stop();
      }
    }(world, c));
  }
  for (const auto& line : log->lines()) {
    for (const auto& secret : world.secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace tavric_host::host_control_facade::wt_session
