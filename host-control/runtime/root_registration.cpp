// What the host's session-root port is given for one admitted session: the
// handles through which the root reports its session's end.
#include <memory>
#include <optional>

#include "host-control/runtime/host_runtime.h"

namespace tavric_host_control::runtime {

std::optional<ports::dispatch::SessionRootRegistration> HostRuntime::root_registration(
    ids::SessionTaskLease task, std::optional<command::SessionStartup> startup) const {
  const auto owner = books_.task_sessions.find(task);
  if (owner == books_.task_sessions.end()) return std::nullopt;
  const ids::SessionId session = owner->second;
  const auto books = books_.sessions.find(session);
  if (books == books_.sessions.end()) return std::nullopt;
  ports::dispatch::SessionRootRegistration registration{session, task, startup};
  registration.lifecycle =
      std::make_shared<handles::SessionLifecycleHandle>(books->second.fence, books->second.terminal);
  // The session's first source is its transport's.
  if (const auto transport = sources_.transport_of(session)) {
    const auto mailbox = books_.mailboxes.find(*transport);
    if (mailbox != books_.mailboxes.end()) {
      registration.transport = std::make_shared<handles::TransportNotificationSink>(books_.gates, mailbox->second);
    }
  }
  return registration;
}

}  // namespace tavric_host_control::runtime
