// The local state dump: with TAVRIC_ACTOR_LOCAL_DUMP exactly "1", every
// SIGUSR1 while the host serves logs the actor's diagnostics document
// ("Actor local state dump"), or why it could not ("Actor local state dump
// unavailable"). The request never waits for the actor: with two requests
// already waiting it is refused Busy.
//
//   auto signal = LocalDumpSignal::from_environment();   // on the runtime
//   if (!signal) co_return fail(signal.error());
//   co_await run(actor, *signal);                         // until dropped
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "host-control/actor_loop/actor.h"
#include "platform/env/env.h"
#include "platform/runtime/signal.h"
#include "platform/runtime/task.h"

namespace tavric_host::actor_diagnostics {

class LocalDumpSignal {
 public:
  // Off unless the switch is exactly "1"; then a listener for SIGUSR1.
  static std::expected<LocalDumpSignal, std::string> from_environment();
  static std::expected<LocalDumpSignal, std::string> from(const platform::env::Value& value);

  bool installed() const noexcept { return signal_ != nullptr; }

 private:
  friend platform::runtime::Task<void> run(tavric_host_control::actor_loop::ActorHandle& actor, LocalDumpSignal signal);
  std::shared_ptr<platform::runtime::SignalStream> signal_;
};

// Asks the actor once and logs the answer.
platform::runtime::Task<void> dump_once(tavric_host_control::actor_loop::ActorHandle& actor);

// Runs until dropped: one dump per signal; without a signal it only waits.
platform::runtime::Task<void> run(tavric_host_control::actor_loop::ActorHandle& actor, LocalDumpSignal signal);

}  // namespace tavric_host::actor_diagnostics
