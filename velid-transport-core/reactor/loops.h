// The tasks that serve RPC connections: the accept loop of a server-mode
// reactor, one connection loop per served connection, and one task per call
// stream; and the two ways to start a reactor.
//
//   auto node = ReactorNode::create(/*require_admission=*/false);
//   router.accept("velid/1", std::make_shared<VelidQueueHandler>("velid/1", node->queue_sender()));
//   auto handle = start_reactor_with_control(node, 256, resolver, control);
//   auto [events, others] = std::move(handle).into_parts();
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/p2p/endpoint.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/runtime.h"
#include "velid-transport-core/reactor/call.h"
#include "velid-transport-core/reactor/control.h"
#include "velid-transport-core/reactor/reverse.h"

namespace velid_transport_core::reactor {

inline constexpr std::size_t kAcceptQueue = 256;

using AcceptedPair = std::pair<std::string, platform::p2p::Connection>;
using OtherPair = std::pair<std::string, CoreConnection>;

// What the reactor needs of the node: the accept queue, its clock and its
// reverse-call state.
class ReactorNode {
 public:
  static std::shared_ptr<ReactorNode> create(bool require_admission);
  platform::runtime::mpsc::Sender<AcceptedPair> queue_sender() const { return *tx_; }
  // Drops the node's own sender, so the queue closes with the last handler.
  void drop_queue_sender() { tx_.reset(); }
  platform::runtime::Task<Result<std::pair<std::string, CoreConnection>>> accept_velid() const;
  const std::shared_ptr<ReverseCalls>& reverse() const { return reverse_; }
  std::shared_ptr<hlc::Hlc> hlc;

 private:
  std::optional<platform::runtime::mpsc::Sender<AcceptedPair>> tx_;
  std::shared_ptr<platform::runtime::Mutex<platform::runtime::mpsc::Receiver<AcceptedPair>>> rx_;
  std::shared_ptr<ReverseCalls> reverse_;
};

class VelidQueueHandler final : public platform::p2p::ProtocolHandler {
 public:
  VelidQueueHandler(std::string alpn, platform::runtime::mpsc::Sender<AcceptedPair> tx)
      : alpn_(std::move(alpn)), tx_(std::move(tx)) {}
  platform::runtime::Task<void> accept(platform::p2p::Connection conn) override;
  std::string debug() const;

 private:
  std::string alpn_;
  platform::runtime::mpsc::Sender<AcceptedPair> tx_;
};

struct ReverseAttachment {
  Admission admission;
  DialerRelease dialer_release;
};

struct ReactorHandle {
  EventReceiver events;
  platform::runtime::mpsc::Receiver<OtherPair> others;
  std::shared_ptr<ReactorControl> control;
  std::pair<EventReceiver, platform::runtime::mpsc::Receiver<OtherPair>> into_parts() && {
    control.reset();
    return {std::move(events), std::move(others)};
  }
};

class ReactorFeeder {
 public:
  ReactorFeeder(platform::runtime::Handle runtime, EventSender events)
      : runtime_(std::move(runtime)), events_(std::move(events)) {}
  // Serves `conn` unless another loop already does; never waits.
  void feed(CoreConnection conn) const;

 private:
  platform::runtime::Handle runtime_;
  EventSender events_;
  SharedResolver resolver_;
};

ReactorHandle start_reactor_with_control(const std::shared_ptr<ReactorNode>& node, std::size_t capacity,
                                         SharedResolver resolver, std::shared_ptr<ReactorControl> control);
std::pair<ReactorHandle, ReactorFeeder> create_reactor(const platform::runtime::Handle& runtime, std::size_t capacity);

platform::runtime::Task<void> connection_loop(std::optional<ReverseAttachment> reverse, std::string alpn,
                                              CoreConnection conn, EventSender events, SharedResolver resolver,
                                              std::shared_ptr<ReactorControl> control);

}  // namespace velid_transport_core::reactor
