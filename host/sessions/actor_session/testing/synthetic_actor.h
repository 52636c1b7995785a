// A running host-control actor over the synthetic world, with the role adapter
// as its input ports, for the tests that take sessions through it:
//
//   SyntheticActor rig;
//   auto admitted = co_await ActorAdmission::admit_with_startup(...rig.actor.admissions()...);
//   EXPECT_TRUE(co_await rig.until_live(1));
//   co_await rig.stop();
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

#include "host-control/actor_loop/actor.h"
#include "host-control/synthetic_world/clock.h"
#include "host-control/synthetic_world/synthetic.h"
#include "host/viewer_control/role_adapter/handoff.h"
#include "host/viewer_control/role_adapter/role_adapter.h"

namespace tavric_host::actor_session::testing {

struct SyntheticActor {
  SyntheticActor()
      : world(std::make_shared<tavric_host_control::synthetic_world::SyntheticWorld>()),
        roles(role_adapter::RoleAdapter::compose(std::make_shared<role_adapter::PadlessHandoff>(), world, false)),
        actor(tavric_host_control::actor_loop::spawn_host_actor(
            tavric_host_control::model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt},
            std::make_shared<tavric_host_control::synthetic_world::MonotonicClock>(platform::runtime::now()),
            ports())) {}

  tavric_host_control::ports::dispatch::HostPorts ports() {
    auto p = tavric_host_control::synthetic_world::SyntheticWorld::host_ports(world);
    p.input_routes = std::make_shared<role_adapter::RoleAdapter>(roles);
    p.input_lifecycle = std::make_shared<role_adapter::RoleAdapter>(roles);
    return p;
  }

  std::uint64_t live_sessions() const {
    auto status = *actor.watches->host_status.borrow();
    return status ? status->live_sessions : 0;
  }

  // Waits (virtual time, 5 s at most) until the actor reports `n` live sessions.
  platform::runtime::Task<bool> until_live(std::uint64_t n) {
    auto watch = actor.watches->host_status;
    auto done = co_await platform::runtime::timeout(
        std::chrono::seconds(5), [](decltype(watch)& w, std::uint64_t want) -> platform::runtime::Task<void> {
          for (;;) {
            auto status = *w.borrow_and_update();
            if ((status ? status->live_sessions : 0) == want) co_return;
            if (!co_await w.changed()) co_return;
          }
        }(watch, n));
    co_return done.has_value() && live_sessions() == n;
  }

  platform::runtime::Task<void> stop() {
    actor.lifecycle.request_shutdown();
    (void)co_await actor.wait();
    (void)co_await actor.join();
  }

  std::shared_ptr<tavric_host_control::synthetic_world::SyntheticWorld> world;
  role_adapter::RoleAdapter roles;
  tavric_host_control::actor_loop::ActorHandle actor;
};

}  // namespace tavric_host::actor_session::testing
