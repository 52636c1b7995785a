// One client call's hold on a stream pair borrowed from its connection's
// pool, and how the pair's fate is settled when the call ends:
//
//   PooledCall call(std::move(handle));         // request_incomplete
//   auto [send, recv] = call.streams();
//   ... write the request; call.request_incomplete = false; read the reply ...
//   call.release();                             // idle in the pool again
//   // or call.discard();                       // the slot is freed, nothing sent
//   // or drop it while held: the call is cancelled on the wire
//
// A cancel writes the CANCEL frame 01 00 00 00 20 when the request was
// written in full, then resets the send half and stops the receive half with
// 0x56450001, each step bounded and its failure ignored, in a detached task.
// Without a runtime on the dropping thread only the receive half is stopped.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "platform/runtime/task.h"
#include "velid-transport-core/connection/core_connection.h"

namespace velid::rpc::client {

using velid_transport_core::CoreRecvStream;
using velid_transport_core::CoreSendStream;
using PoolHandle = velid_transport_core::pool::StreamHandle<velid_transport_core::StreamPair>;

inline constexpr std::uint32_t kCancelCode = 0x56450001;

class PooledCall {
 public:
  explicit PooledCall(PoolHandle handle) : handle_(std::in_place, std::move(handle)) {}
  PooledCall(PooledCall&&) = delete;
  PooledCall& operator=(PooledCall&&) = delete;
  ~PooledCall();

  // Clones of the two halves; aborts on an emptied call.
  std::pair<CoreSendStream, CoreRecvStream> streams() const;
  bool holds() const { return handle_.has_value(); }
  // Back to the pool for the next call under the same key.
  void release();
  // The pair is never reused; nothing is written or reset.
  void discard();

  bool request_incomplete = true;

 private:
  std::optional<PoolHandle> handle_;
};

// Starts the cancel task on the current runtime and returns at once.
void spawn_cancel(CoreSendStream send, CoreRecvStream recv, bool request_incomplete);
platform::runtime::Task<void> cancel_streams(CoreSendStream send, CoreRecvStream recv, bool request_incomplete);

}  // namespace velid::rpc::client
