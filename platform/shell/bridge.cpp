#include "platform/shell/bridge.h"

#include <exception>
#include <utility>

namespace platform::shell {

Reply::~Reply() {
  if (sink_) send(false, "Command " + command_ + " returned no reply.");
}

bool Reply::resolve(std::string json) { return send(true, std::move(json)); }

bool Reply::reject(std::string message) { return send(false, std::move(message)); }

bool Reply::send(bool ok, std::string body) {
  if (!sink_) return false;
  Sink sink = std::move(sink_);
  sink_ = nullptr;
  sink(ok, std::move(body));
  return true;
}

void dispatch(Invocation call, const PermissionHook& hook, const CommandHandler& handler) {
  if (hook) {
    auto allowed = hook(call);
    if (!allowed) {
      call.reply.reject(std::move(allowed.error()));
      return;
    }
  } else if (call.origin == kUnknownOrigin) {
    call.reply.reject("Command " + call.name + " not allowed by ACL");
    return;
  }
  if (!handler) {
    call.reply.reject("Command " + call.name + " not found");
    return;
  }
  // A handler that throws must not take the run loop with it; the reply it
  // held rejects itself as it unwinds.
  try {
    handler(std::move(call));
  } catch (const std::exception&) {
  }
}

}  // namespace platform::shell
