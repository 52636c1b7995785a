/*
 * Carries a data channel's events to the coroutine side. `create` makes each signal as a pair, one
 * end kept by the callbacks and the other returned in `QueryEnds`, and `install_on` then hooks the
 * callbacks to the channel.
 */
#include "host/carriers/webdata_rtc/query_callbacks.h"

namespace tavric_host::webdata_rtc {

namespace rt = platform::runtime;
namespace dc = platform::webrtc::datachannel;

std::pair<std::shared_ptr<QueryCallbacks>, QueryEnds> QueryCallbacks::create(std::size_t message_limit) {
  auto [open_tx, open_rx] = rt::oneshot::channel<std::monostate>();
  // Room for one message: a second arriving before the first is taken is dropped and counted, so
  // the channel's callback never waits.
  auto [in_tx, in_rx] = rt::mpsc::channel<platform::crypto::Bytes>(1);
  rt::CancellationToken closed;
  auto relay = std::make_shared<rt::Notify>();
  std::shared_ptr<QueryCallbacks> callbacks(
      new QueryCallbacks(message_limit, std::move(open_tx), std::move(in_tx), closed, relay));
  return {std::move(callbacks),
          QueryEnds{.opened = std::move(open_rx), .inbound = std::move(in_rx), .closed = closed, .relay = relay}};
}

QueryCallbacks::QueryCallbacks(std::size_t limit, rt::oneshot::Sender<std::monostate> open,
                               rt::mpsc::Sender<platform::crypto::Bytes> inbound, rt::CancellationToken closed,
                               std::shared_ptr<rt::Notify> relay)
    : limit_(limit),
      open_(std::move(open)),
      inbound_(std::move(inbound)),
      closed_(std::move(closed)),
      relay_(std::move(relay)) {}

void QueryCallbacks::opened() {
  std::optional<rt::oneshot::Sender<std::monostate>> once;
  {
    std::lock_guard lk(open_mu_);
    // Taking the sender out under the lock makes a repeated open find nothing to send; the send
    // itself runs unlocked.
    once.swap(open_);
  }
  if (once) (void)once->send(std::monostate{});
}

void QueryCallbacks::message(dc::DataChannelMessage message) {
  // The limit is inclusive: at 16384, a text of 16384 bytes passes and one of 16385 is dropped.
  if (!message.is_string || message.bytes.size() > limit_) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!inbound_.try_send(std::move(message.bytes))) dropped_.fetch_add(1, std::memory_order_relaxed);
}

void QueryCallbacks::closed() { closed_.cancel(); }

void QueryCallbacks::candidate(const std::optional<platform::webrtc::Candidate>& candidate) {
  if (candidate && candidate->type == platform::webrtc::CandidateType::relay) relay_->notify_one();
}

void QueryCallbacks::install_on(dc::DataChannel& channel) {
  // Each handler holds a share, keeping the callbacks alive as long as the channel keeps its
  // handlers. This needs an existing `shared_ptr` owner, which `create` provides.
  auto callbacks = shared_from_this();
  channel.on_open([callbacks] { callbacks->opened(); });
  channel.on_message([callbacks](dc::DataChannelMessage m) { callbacks->message(std::move(m)); });
  channel.on_close([callbacks] { callbacks->closed(); });
}

}  // namespace tavric_host::webdata_rtc
