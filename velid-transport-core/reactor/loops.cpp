#include "velid-transport-core/reactor/loops.h"

#include <fmt/format.h>

#include "platform/log/log.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"
#include "velid-transport-core/reactor/dispatch.h"

namespace velid_transport_core::reactor {

namespace {

using platform::runtime::Task;
namespace mpsc = platform::runtime::mpsc;

constexpr const char* kLog = "velid_transport_core::reactor";

Bytes drain_reason() { return Bytes(kDrainReason.begin(), kDrainReason.end()); }

Task<void> stream_task(std::string peer, StreamPair stream, CoreConnection conn, EventSender events,
                       std::shared_ptr<ConnectionGone> gone, std::uint64_t conn_id, SharedResolver resolver) {
  const std::uint64_t stream_id = NEXT_STREAM_ID.fetch_add(1, std::memory_order_relaxed);
  auto [tx, rx] = mpsc::channel<WireFrame>(kFrameChannel);
  auto reader = platform::runtime::spawn(read_all_frames(stream.recv, std::move(resolver), std::move(tx)));
  auto in_call = std::make_shared<std::atomic<bool>>(false);
  StreamContext ctx{stream.send, std::move(conn),   conn_id, std::move(peer),
                    stream_id,   std::move(events), gone,    in_call};
  auto r = co_await platform::runtime::select_biased(gone->wait(), dispatch_stream(std::move(ctx), std::move(rx)));
  reader.abort();
  (void)co_await reader;
  if (r.index() == 0) {
    if (!in_call->load(std::memory_order_acquire)) {
      (void)co_await platform::runtime::timeout(kRefusalTimeLimit, write_reverse_refusal(stream.send, stream.recv));
    } else {
      (void)stream.recv.stop(kCodeCancelled);
      (void)co_await stream.send.reset(kCodeCancelled);
    }
    co_return;
  }
  auto& done = std::get<1>(r);
  if (!done) TAVRIC_DEBUG(kLog, fmt::format("reactor stream error: {}", done.error().message()));
}

Task<void> accept_loop(std::shared_ptr<ReactorNode> node, EventSender events, SharedResolver resolver,
                       mpsc::Sender<OtherPair> others, std::shared_ptr<ReactorControl> control) {
  for (;;) {
    auto changed = control->changed();
    changed.enable();
    if (control->stopped()) co_return;
    auto ev = co_await platform::runtime::select_random(changed, node->accept_velid());
    if (ev.index() == 0) continue;
    auto& accepted = std::get<1>(ev);
    if (!accepted) {
      TAVRIC_DEBUG(kLog, fmt::format("reactor accept ended: {}", accepted.error().message()));
      co_return;
    }
    auto& [alpn, conn] = *accepted;
    if (control->draining()) {
      control->count_drain_refused();
      TAVRIC_DEBUG(kLog, "draining: new connection refused", {"peer", conn.remote_id()});
      (void)conn.close(kDrainCloseCode, drain_reason());
      continue;
    }
    if (alpn == kRpcAlpn) {
      if (conn.reverse_attached().exchange(true)) continue;
      platform::runtime::spawn(connection_loop(std::nullopt, alpn, std::move(conn), events, resolver, control))
          .detach();
      continue;
    }
    OtherPair other{std::move(alpn), std::move(conn)};
    if (!co_await others.send(std::move(other))) {
      TAVRIC_DEBUG(kLog, "non-rpc velid connection dropped: no receiver");
    }
  }
}

// A loop dropped before its end (its runtime going away) still leaves the
// table, which would otherwise keep the connection and the control alive
// through each other.
struct Registration {
  std::shared_ptr<ReactorControl> control;
  std::shared_ptr<ConnectionGone> gone;
  std::uint64_t id = 0;
  bool ended = false;
  Registration() = default;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() {
    if (ended || !control) return;
    gone->set();
    (void)control->unregister(id);
    control->reaped(id);
  }
};

}  // namespace

std::shared_ptr<ReactorNode> ReactorNode::create(bool require_admission) {
  auto node = std::make_shared<ReactorNode>();
  auto [tx, rx] = mpsc::channel<AcceptedPair>(kAcceptQueue);
  node->tx_.emplace(std::move(tx));
  node->rx_ = std::make_shared<platform::runtime::Mutex<mpsc::Receiver<AcceptedPair>>>(std::move(rx));
  node->reverse_ = std::make_shared<ReverseCalls>(require_admission);
  return node;
}

Task<Result<std::pair<std::string, CoreConnection>>> ReactorNode::accept_velid() const {
  auto rx = rx_;
  auto guard = co_await rx->lock();
  auto next = co_await guard->recv();
  if (!next) co_return fail("velid accept channel closed");
  CoreConnection conn = CoreConnection(std::move(next->second)).with_hlc(hlc);
  co_return std::pair<std::string, CoreConnection>{std::move(next->first), std::move(conn)};
}

Task<void> VelidQueueHandler::accept(platform::p2p::Connection conn) {
  AcceptedPair pair{alpn_, std::move(conn)};
  (void)co_await tx_.send(std::move(pair));
}

std::string VelidQueueHandler::debug() const {
  return fmt::format("VelidQueueHandler {{ alpn: {:?}, tx: Sender {{ .. }} }}", alpn_);
}

void ReactorFeeder::feed(CoreConnection conn) const {
  if (conn.reverse_attached().exchange(true)) return;
  runtime_.spawn(connection_loop(std::nullopt, std::string(kRpcAlpn), std::move(conn), events_, resolver_, nullptr))
      .detach();
}

ReactorHandle start_reactor_with_control(const std::shared_ptr<ReactorNode>& node, std::size_t capacity,
                                         SharedResolver resolver, std::shared_ptr<ReactorControl> control) {
  if (capacity == 0) platform::runtime::panic("reactor channel capacity must be positive");
  auto [events_tx, events_rx] = mpsc::channel<ReactorEvent>(capacity);
  auto [others_tx, others_rx] = mpsc::channel<OtherPair>(capacity);
  ReverseServer server{events_tx.downgrade(), control, std::nullopt};
  if (resolver) server.resolver = std::weak_ptr<const FrameLimitResolver>(resolver);
  node->reverse()->set_server(std::move(server));
  platform::runtime::spawn(accept_loop(node, std::move(events_tx), std::move(resolver), std::move(others_tx), control))
      .detach();
  return ReactorHandle{std::move(events_rx), std::move(others_rx), std::move(control)};
}

std::pair<ReactorHandle, ReactorFeeder> create_reactor(const platform::runtime::Handle& runtime, std::size_t capacity) {
  if (capacity == 0) platform::runtime::panic("reactor channel capacity must be positive");
  auto [events_tx, events_rx] = mpsc::channel<ReactorEvent>(capacity);
  auto [others_tx, others_rx] = mpsc::channel<OtherPair>(capacity);
  { auto dropped = std::move(others_tx); }
  return {ReactorHandle{std::move(events_rx), std::move(others_rx), nullptr},
          ReactorFeeder(runtime, std::move(events_tx))};
}

Task<void> connection_loop(std::optional<ReverseAttachment> reverse, std::string alpn, CoreConnection conn,
                           EventSender events, SharedResolver resolver, std::shared_ptr<ReactorControl> control) {
  const bool is_reverse = reverse.has_value();
  const std::string peer = conn.remote_id();
  const std::uint64_t conn_id = NEXT_CONNECTION_ID.fetch_add(1, std::memory_order_relaxed);
  auto gone = std::make_shared<ConnectionGone>(control);
  DialerRelease release = is_reverse ? std::move(reverse->dialer_release) : std::nullopt;
  std::shared_ptr<ConnectionObserver> observer;
  if (control) {
    observer = control->observer();
    if (!control->register_connection(conn_id, conn, gone, is_reverse)) {
      observer.reset();
      if (is_reverse) {
        co_await refusal_loop(std::move(conn), std::move(release));
      } else {
        (void)conn.close(kDrainCloseCode, drain_reason());
      }
      co_return;
    }
    if (observer) observer->opened(conn_id, peer, alpn);
  }
  // A reverse attachment lasts as long as the dialler holds the connection:
  // once every holder is gone the loop ends like a gone connection, and the
  // refusal loop after it learns of the release from a relay of the signal.
  std::optional<platform::runtime::AbortOnDrop<void>> release_watch;
  if (is_reverse && release) {
    auto [relay_tx, relay_rx] = platform::runtime::oneshot::channel<std::monostate>();
    release_watch.emplace(platform::runtime::spawn([](platform::runtime::oneshot::Receiver<std::monostate> held,
                                                      platform::runtime::oneshot::Sender<std::monostate> relay,
                                                      std::shared_ptr<ConnectionGone> gone) -> Task<void> {
      (void)co_await held;
      gone->set();
      auto released = std::move(relay);  // dropped unsent: the relay's receiver completes
    }(std::move(*release), std::move(relay_tx), gone)));
    release.emplace(std::move(relay_rx));
  }
  Registration registration;
  if (control) {
    registration.control = control;
    registration.gone = gone;
    registration.id = conn_id;
  }

  for (;;) {
    auto ev = co_await platform::runtime::select_biased(gone->wait(), conn.accept_velid_bi());
    if (ev.index() == 0) break;
    auto& stream = std::get<1>(ev);
    if (!stream) break;
    if (is_reverse && reverse->admission && *reverse->admission && !(*reverse->admission)(conn)) {
      platform::runtime::spawn(refuse_stream(stream->send, stream->recv)).detach();
      break;
    }
    platform::runtime::spawn(stream_task(peer, std::move(*stream), conn, events, gone, conn_id, resolver)).detach();
  }

  gone->set();
  registration.ended = true;
  const bool drain_closed = control ? control->unregister(conn_id) : false;
  CoreClosedInfo info;
  if (is_reverse && !conn.close_info()) {
    info = CoreClosedInfo{std::nullopt, "reverse attachment stopped", {}, CoreClosedKind::LocallyClosed};
  } else {
    (void)co_await conn.p2p().closed();
    info = conn.close_info().value_or(CoreClosedInfo{});
  }
  if (observer) observer->closed(conn_id, peer, info, drain_closed);
  ReactorEvent closed{ConnectionClosed{info, peer, conn_id}};
  if (!co_await events.send(std::move(closed)) && control) control->reaped(conn_id);
  if (is_reverse) co_await refusal_loop(std::move(conn), std::move(release));
}

}  // namespace velid_transport_core::reactor
