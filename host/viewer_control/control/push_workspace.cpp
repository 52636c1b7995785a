/*
 * Answers a workspace generation change with a freshly built frame, and settles a viewer's logout
 * by sending on, or dropping, the one-shot sender that the push writer waits on.
 */
#include "host/viewer_control/control/push_workspace.h"

#include "platform/log/log.h"

namespace tavric_host::control {
namespace rt = platform::runtime;
namespace {

std::string_view revoke_name(LogoutRevoke r) {
  switch (r) {
    case LogoutRevoke::revoked: return "Revoked";
    case LogoutRevoke::no_grant: return "NoGrant";
    case LogoutRevoke::store_error: return "StoreError";
  }
  return "StoreError";
}

}  // namespace

rt::Task<std::expected<FrameBuf, std::string>> ReferencePush::changed() {
  auto r = co_await rx_.changed();
  if (!r) {
    co_return std::unexpected(std::string("workspace generation channel closed"));
  }
  // Marked seen before the frame is built, so a publication landing during the build wakes the
  // next wait instead of being lost.
  rx_.mark_unchanged();
  co_return frame_();
}

rt::Task<void> handle_logout(std::optional<LogoutBinding> binding, LogoutSlot slot) {
  std::optional<rt::oneshot::Sender<std::monostate>> sender;
  if (slot) {
    // The sender leaves the slot before the revoke is awaited, so a second logout handled
    // meanwhile finds nothing to answer. On the unconfirmed path it is destroyed unsent when the
    // coroutine ends.
    sender = std::move(*slot);
    slot->reset();
  }
  if (!sender) co_return;  // answered once
  if (!binding) {
    TAVRIC_INFO("tavric_host::control", "control: cooperative logout of a local session — acking");
    sender->send(std::monostate{});
    co_return;
  }
  if (!binding->revoke) {
    co_return;  // dropping the sender tells the writer no logout_ok comes
  }
  const LogoutRevoke outcome = co_await binding->revoke(binding->connection_id, binding->generation);
  if (outcome == LogoutRevoke::revoked) {
    TAVRIC_INFO("tavric_host::control", "control: cooperative logout — grant revoked, acking");
    sender->send(std::monostate{});
    co_return;
  }
  TAVRIC_WARN("tavric_host::control", "control: cooperative logout — not acked (revoke unconfirmed)",
              {"outcome", revoke_name(outcome)});
}

}  // namespace tavric_host::control
