/*
 * Settles what happens to a borrowed stream pair when its call ends. Releasing returns it for
 * reuse, while discarding drops it. Destruction with the handle still held counts as cancellation:
 * a detached task sends a cancel frame if the request was complete, then resets and stops the
 * streams.
 */
#include "velid/rpc/client/pooled_call.h"

#include <chrono>

#include "platform/runtime/panic.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/framing/framing.h"

namespace velid::rpc::client {

using namespace std::chrono_literals;

std::pair<CoreSendStream, CoreRecvStream> PooledCall::streams() const {
  if (!handle_) platform::runtime::panic("live pooled call");
  const auto& pair = handle_->item();
  return {pair.send, pair.recv};
}

void PooledCall::release() { handle_.reset(); }

void PooledCall::discard() {
  if (!handle_) return;
  handle_->set_discard();
  handle_.reset();
}

PooledCall::~PooledCall() {
  if (!handle_) return;
  // Copied out first, because streams() panics once the handle is gone.
  auto [send, recv] = streams();
  handle_->set_discard();  // a cancelled call's pair never returns to the pool
  handle_.reset();
  // The cancel frame and the reset must be awaited; without a runtime only the synchronous stop
  // remains.
  if (platform::runtime::Handle::try_current()) {
    spawn_cancel(std::move(send), std::move(recv), request_incomplete);
    return;
  }
  (void)recv.stop(kCancelCode);
}

void spawn_cancel(CoreSendStream send, CoreRecvStream recv, bool request_incomplete) {
  platform::runtime::spawn(cancel_streams(std::move(send), std::move(recv), request_incomplete)).detach();
}

platform::runtime::Task<void> cancel_streams(CoreSendStream send, CoreRecvStream recv, bool request_incomplete) {
  if (!request_incomplete) {
    auto frame = velid_transport_core::framing::encode_frame({}, velid_transport_core::framing::FLAG_CANCEL);
    if (frame) {
      // A reset drops what the server has not acknowledged: let the cancel
      // frame arrive first, within the same short bound.
      const auto bound = platform::runtime::now() + 250ms;
      // Write and acknowledgement share one deadline, so with the reset's own 250ms the waits add
      // up to about 500ms at most.
      auto written = co_await platform::runtime::timeout_at(bound, send.write_all(std::move(*frame)));
      if (written && *written) (void)co_await platform::runtime::timeout_at(bound, send.delivered());
    }
  }
  (void)co_await platform::runtime::timeout(250ms, send.reset(kCancelCode));
  (void)recv.stop(kCancelCode);
}

}  // namespace velid::rpc::client
