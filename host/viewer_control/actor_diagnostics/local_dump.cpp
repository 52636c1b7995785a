#include "host/viewer_control/actor_diagnostics/local_dump.h"

#include <csignal>
#include <exception>

#include "host-control/journal/dump/dump.h"
#include "platform/log/log.h"
#include "platform/runtime/notify.h"

namespace tavric_host::actor_diagnostics {

namespace rt = platform::runtime;
namespace al = tavric_host_control::actor_loop;

namespace {
constexpr std::string_view kTarget = "tavric_host::actor_diagnostics";
}

std::expected<LocalDumpSignal, std::string> LocalDumpSignal::from(const platform::env::Value& value) {
  LocalDumpSignal out;
  if (value.text() != "1") return out;
  try {
    out.signal_ = std::make_shared<rt::SignalStream>(SIGUSR1);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return out;
}

std::expected<LocalDumpSignal, std::string> LocalDumpSignal::from_environment() {
  return from(platform::env::read("TAVRIC_ACTOR_LOCAL_DUMP"));
}

rt::Task<void> dump_once(al::ActorHandle& actor) {
  auto answer = co_await actor.dump();
  if (!answer) {
    TAVRIC_WARN(kTarget, "Actor local state dump unavailable",
                {"error", std::string("Actor dump refused: ") + std::string(al::name_of(answer.error()))});
    co_return;
  }
  if (!*answer) {
    TAVRIC_WARN(kTarget, "Actor local state dump unavailable", {"error", "the actor's exit record was taken"});
    co_return;
  }
  TAVRIC_INFO(kTarget, "Actor local state dump", {"document", tavric_host_control::journal::dump::to_json(**answer)});
}

rt::Task<void> run(al::ActorHandle& actor, LocalDumpSignal signal) {
  if (!signal.signal_) {
    rt::Notify never;
    for (;;) co_await never.notified();
  }
  for (;;) {
    co_await signal.signal_->recv();
    co_await dump_once(actor);
  }
}

}  // namespace tavric_host::actor_diagnostics
