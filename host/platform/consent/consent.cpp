/*
 * Keeps the owner's consent handler, puts requests to it and renders outcomes as text. The handler
 * is stored as a shared immutable object, so ask_owner() needs the mutex only to take a reference,
 * and concurrent requests may run the same handler at once.
 */
#include "host/platform/consent/consent.h"

#include <memory>
#include <mutex>
#include <utility>

#include "platform/log/log.h"

namespace tavric_host::consent {

namespace {

std::string_view flag(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string_view mode_name(ConsentMode mode) { return mode == ConsentMode::Control ? "Control" : "View"; }

std::string debug_text(const ConsentOutcome& outcome) {
  const auto* allow = std::get_if<Allow>(&outcome);
  if (allow == nullptr) return "Deny";
  std::string out = "Allow { always: ";
  out += flag(allow->always);
  out += ", mode: ";
  out += mode_name(allow->mode);
  out += ", audio: ";
  out += flag(allow->audio);
  out += ", link_device: ";
  out += flag(allow->link_device);
  out += " }";
  return out;
}

void HandlerSlot::set_consent_handler(Handler handler) {
  // An empty function would otherwise occupy the slot for good and throw std::bad_function_call
  // when asked.
  if (!handler) return;
  std::lock_guard lock(mu_);
  // Tested under the same lock as the store, so of two concurrent installers only one wins.
  if (handler_) return;
  handler_ = std::make_shared<const Handler>(std::move(handler));
}

bool HandlerSlot::has_handler() const {
  std::lock_guard lock(mu_);
  return handler_ != nullptr;
}

ConsentOutcome HandlerSlot::ask_owner(const ConsentReq& req) const {
  std::shared_ptr<const Handler> handler;
  {
    std::lock_guard lock(mu_);
    handler = handler_;
  }
  if (!handler) {
    TAVRIC_WARN("tavric_host::consent", "consent: no UI handler registered \u2014 denying (fail-safe)");
    return Deny{};
  }
  // The dialog blocks for as long as the owner takes: never under the lock.
  return (*handler)(req);
}

}  // namespace tavric_host::consent
