/*
 * Turns the guard's destruction into a background close job, since a destructor cannot co_await.
 */
#include "host/sessions/signaling/close_guard.h"

#include <utility>

#include "platform/log/log.h"
#include "platform/runtime/task.h"

namespace tavric_host::signaling {
namespace {

// Takes the pointer by value, so the coroutine's frame keeps the connection alive until the close
// ends, after the guard is gone.
platform::runtime::Task<void> close_pc(std::shared_ptr<platform::webrtc::peer_connection::PeerConnection> pc) {
  co_await pc->close();
}

}  // namespace

PcCloseGuard::~PcCloseGuard() {
  auto pc = std::move(pc_);
  if (!pc) return;
  TAVRIC_DEBUG("tavric_host::signaling", "webrtc: closing partially-negotiated PC (negotiation aborted)");
  auto job = close_pc(std::move(pc));
  if (roots_ && !roots_->is_owner()) {
    roots_->own_cleanup(std::move(job));
  } else {
    (void)platform::runtime::spawn(std::move(job));  // detached
  }
}

}  // namespace tavric_host::signaling
