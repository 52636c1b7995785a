// A real host-control actor for tests of the control channel: one spawned on a
// port set for a host whose one display is "Main display" (display 0, the
// source the host picks itself, which its catalog lists as the only one), a
// viewer it admits with every permission and whose session it activates, and
// `with_actor_session`, which runs a body with that session's handle on a
// virtual-time runtime and then shuts the actor down.
//
//   with_actor_session(viewer_admission(11), [](std::shared_ptr<hc::handles::SessionHandle> session)
//                                                -> rt::Task<void> {
//     ActorControl actor(ActorControlParts{.session = session});
//     ...
//   });
//
// Or step by step, where the test needs the actor itself:
//
//   auto actor_host = spawn_actor(applying_egress_ports(world));
//   auto admitted = co_await admit_viewer(actor_host, viewer_admission(21));
//   ...                                       // admitted->activated.handle
//   co_await stop_actor(actor_host);
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "host-control/actor_loop/actor.h"
#include "host-control/effect/effect.h"
#include "host-control/handles/admission.h"
#include "host-control/ports/dispatch/outcomes.h"
#include "host-control/ports/dispatch/ports.h"
#include "host-control/ports/dispatch/task.h"
#include "host-control/synthetic_world/clock.h"
#include "host-control/synthetic_world/synthetic.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

namespace tavric_host::control::testing {

// "alice" on connection `connection`, with every permission.
inline tavric_host_control::command::VerifiedAdmission viewer_admission(std::uint64_t connection) {
  namespace hc = tavric_host_control;
  return hc::command::VerifiedAdmission{hc::command::ConnectionId{connection},
                                        hc::ids::AuthorizationIncarnation{connection},
                                        hc::ids::AuthorizationRevision{1},
                                        hc::command::PrincipalKey("alice"),
                                        hc::model::session::PermissionSet{true, true, true, true},
                                        {}};
}

// The catalog of that host: every enumeration answers at once with its one
// display, which the primary shows.
class OneDisplayCatalog final : public tavric_host_control::ports::dispatch::CatalogPort {
 public:
  tavric_host_control::ports::dispatch::TaskHandle<tavric_host_control::ports::dispatch::CatalogOutcome> enumerate()
      override {
    namespace hc = tavric_host_control;
    namespace pd = hc::ports::dispatch;
    hc::effect::CatalogSnapshot snapshot;
    snapshot.displays.push_back(
        hc::effect::CatalogEntry{std::nullopt, hc::model::stream::SourceSel::display(0), "Main display", 1920, 1080});
    snapshot.current = hc::model::stream::SourceSel::display(0);
    auto task = pd::EffectTask<pd::CatalogOutcome>::make();
    std::move(task.completer).send(pd::CatalogOutcome{std::move(snapshot)});
    return std::move(task.handle);
  }
};

// The synthetic world's ports, with that host's catalog.
inline tavric_host_control::ports::dispatch::HostPorts one_display_ports(
    const std::shared_ptr<tavric_host_control::synthetic_world::SyntheticWorld>& world) {
  auto ports = tavric_host_control::synthetic_world::SyntheticWorld::host_ports(world);
  ports.catalog = std::make_shared<OneDisplayCatalog>();
  return ports;
}

// A real actor on `ports`, inside the running runtime.
inline tavric_host_control::actor_loop::ActorHandle spawn_actor(tavric_host_control::ports::dispatch::HostPorts ports) {
  namespace hc = tavric_host_control;
  return hc::actor_loop::spawn_host_actor(
      hc::model::host::BootFacts{std::nullopt, "Main display", 4, true, std::nullopt},
      std::make_shared<tavric_host_control::synthetic_world::MonotonicClock>(platform::runtime::now()),
      std::move(ports));
}

// A viewer as the actor admitted it, its session activated. The revocation
// and the reply route are held as long as the session is wanted.
struct AdmittedViewer {
  tavric_host_control::handles::SessionRevocationHandle revocation;
  tavric_host_control::handles::WireReplyRoute reply;
  tavric_host_control::handles::ActivatedSession activated;
};

// None, with the failure recorded, when the actor refuses the viewer or does
// not activate its session.
inline platform::runtime::Task<std::optional<AdmittedViewer>> admit_viewer(
    tavric_host_control::actor_loop::ActorHandle& actor_host, tavric_host_control::command::VerifiedAdmission viewer) {
  auto admissions = actor_host.admissions();
  auto admitting = admissions.admit_with_presentation(std::move(viewer), std::nullopt, {});
  auto provisional = co_await std::move(admitting);
  if (!provisional) {
    ADD_FAILURE() << "the actor did not admit the viewer";
    co_return std::nullopt;
  }
  auto [revocation, reply, activation] = std::move(*provisional).release();
  auto activated = co_await std::move(activation).activated();
  if (!activated) {
    ADD_FAILURE() << "the actor did not activate the viewer's session";
    co_return std::nullopt;
  }
  AdmittedViewer admitted{std::move(revocation), std::move(reply), std::move(*activated)};
  co_return admitted;
}

// Asks the actor to shut down and joins it.
inline platform::runtime::Task<void> stop_actor(tavric_host_control::actor_loop::ActorHandle& actor_host) {
  actor_host.lifecycle.request_shutdown();
  (void)co_await actor_host.wait();
  (void)co_await actor_host.join();
}

// Runs `body` with the session handle of `viewer`, admitted by a real actor
// on the synthetic world, then shuts the actor down. With `stop_first` the
// actor halts before `body` runs: the handle then reaches nothing.
template <typename Body>
void with_actor_session(tavric_host_control::command::VerifiedAdmission viewer, Body body, bool stop_first = false) {
  namespace rt = platform::runtime;
  rt::Runtime runtime = rt::Runtime::virtual_time();
  runtime.block_on(
      [](tavric_host_control::command::VerifiedAdmission viewer, Body& body, bool stop_first) -> rt::Task<void> {
        auto world = std::make_shared<tavric_host_control::synthetic_world::SyntheticWorld>();
        auto actor_host = spawn_actor(one_display_ports(world));
        auto admitted = co_await admit_viewer(actor_host, std::move(viewer));
        if (!admitted) co_return;
        if (stop_first) {
          actor_host.lifecycle.request_shutdown();
          (void)co_await actor_host.wait();
        }
        co_await body(admitted->activated.handle);
        if (!stop_first) {
          actor_host.lifecycle.request_shutdown();
          (void)co_await actor_host.wait();
        }
        (void)co_await actor_host.join();
      }(std::move(viewer), body, stop_first));
}

}  // namespace tavric_host::control::testing
