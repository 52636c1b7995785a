// The serving of one call stream: the frame reader forwards frames into a
// channel of 8, the dispatcher checks their order and hands each call to the
// runtime with its first request frame, and one writer per call copies the
// call's response items onto the stream. Calls follow one another on one
// stream; a cancel, a peer's reset or a framing fault ends the stream.
//
//   auto [tx, rx] = mpsc::channel<WireFrame>(kFrameChannel);
//   spawn(read_all_frames(recv, resolver, tx)).detach();
//   auto r = co_await handle_stream_inner(ctx, std::move(rx));
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/runtime/mpsc.h"
#include "platform/runtime/task.h"
#include "velid-transport-core/reactor/call.h"
#include "velid-transport-core/reactor/control.h"

namespace velid_transport_core::reactor {

inline constexpr std::size_t kFrameChannel = 8;
inline constexpr std::size_t kRequestChannel = 8;
inline constexpr std::uint32_t kCodeCancelled = 0x56450001;
inline constexpr std::uint32_t kCodeFraming = 0x56450002;

struct StreamContext {
  CoreSendStream send;
  CoreConnection conn;
  std::uint64_t conn_id = 0;
  std::string peer;
  std::uint64_t stream_id = 0;
  EventSender events;
  std::shared_ptr<ConnectionGone> gone;
  std::shared_ptr<std::atomic<bool>> in_call;
};

// Ends when the stream ends, fails or breaks the frame order, or the
// dispatcher is gone.
platform::runtime::Task<void> read_all_frames(CoreRecvStream recv, SharedResolver resolver,
                                              platform::runtime::mpsc::Sender<WireFrame> tx);
// A peer's reset becomes one cancel frame; any other failure nothing.
platform::runtime::Task<void> forward_reset_as_cancel(Error failure,
                                                      const platform::runtime::mpsc::Sender<WireFrame>& tx);
platform::runtime::Task<Result<void>> dispatch_stream(StreamContext ctx,
                                                      platform::runtime::mpsc::Receiver<WireFrame> frames);
// The dispatcher, dropped wherever it stands once the connection is gone.
platform::runtime::Task<Result<void>> handle_stream_inner(StreamContext ctx,
                                                          platform::runtime::mpsc::Receiver<WireFrame> frames);

}  // namespace velid_transport_core::reactor
