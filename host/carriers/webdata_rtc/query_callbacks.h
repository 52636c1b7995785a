// The four callbacks of a data-only query connection: what the WebRTC
// stack's tasks tell the task that answers queries on its one channel.
// They never wait: the inbound slot is taken with a non-waiting attempt,
// the open signal and the relay wake-up are fire-and-forget.
//
//   auto [callbacks, ends] = QueryCallbacks::create(16384);
//   callbacks->install_on(*channel);
//   pc->on_ice_candidate([callbacks](auto c) { callbacks->candidate(c); });
//   co_await std::move(ends.opened);           // the channel is open
//   auto query = co_await ends.inbound.recv();  // one text message at a time
//
// The channel carries one query at a time: a text message that arrives
// while the previous one waits unread is dropped, as is a binary message
// and a text longer than the limit; none of them is answered or closes the
// channel. Closing the channel cancels `ends.closed`; a relay candidate
// wakes `ends.relay` (one stored wake-up when nobody waits).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "platform/crypto/bytes.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/oneshot.h"
#include "platform/webrtc/datachannel/data_channel.h"
#include "platform/webrtc/ice_agent.h"

namespace tavric_host::webdata_rtc {

// The answering task's ends of what the callbacks fill.
struct QueryEnds {
  platform::runtime::oneshot::Receiver<std::monostate> opened;
  platform::runtime::mpsc::Receiver<platform::crypto::Bytes> inbound;
  platform::runtime::CancellationToken closed;
  std::shared_ptr<platform::runtime::Notify> relay;
};

class QueryCallbacks : public std::enable_shared_from_this<QueryCallbacks> {
 public:
  static std::pair<std::shared_ptr<QueryCallbacks>, QueryEnds> create(std::size_t message_limit);

  // On-open: the open signal, once.
  void opened();
  // On-message: a text of at most the limit into the free slot; anything else dropped.
  void message(platform::webrtc::datachannel::DataChannelMessage message);
  // On-close: cancels the closed token.
  void closed();
  // On-ICE-candidate: a relay candidate wakes the relay notifier.
  void candidate(const std::optional<platform::webrtc::Candidate>& candidate);

  // Sets the channel's open, message and close handlers (the candidate
  // handler is the connection's, set by whoever also collects the candidates).
  void install_on(platform::webrtc::datachannel::DataChannel& channel);

  // Messages dropped so far (binary, too long, or the slot taken).
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  QueryCallbacks(std::size_t limit, platform::runtime::oneshot::Sender<std::monostate> open,
                 platform::runtime::mpsc::Sender<platform::crypto::Bytes> inbound,
                 platform::runtime::CancellationToken closed, std::shared_ptr<platform::runtime::Notify> relay);

  const std::size_t limit_;
  std::mutex open_mu_;
  std::optional<platform::runtime::oneshot::Sender<std::monostate>> open_;
  const platform::runtime::mpsc::Sender<platform::crypto::Bytes> inbound_;
  const platform::runtime::CancellationToken closed_;
  const std::shared_ptr<platform::runtime::Notify> relay_;
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace tavric_host::webdata_rtc
