// Tests only: stores in memory and blob endpoints on loopback.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/blobs/store.h"
#include "platform/blobs/transfer/protocol.h"
#include "platform/blobs/transfer/provider.h"
#include "platform/p2p/endpoint.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace platform::blobs::transfer::test_loopback {

inline std::shared_ptr<Store> memory_store() {
  auto store = Store::open({});
  EXPECT_TRUE(store) << store.error().message;
  return std::shared_ptr<Store>(std::move(*store));
}

inline std::shared_ptr<p2p::Endpoint> bind_local(bool zstd = false) {
  std::vector<std::string> alpns(1, std::string(kBlobsAlpn));
  if (zstd) alpns.push_back(std::string(kBlobsAlpn) + std::string(kZstdAlpnSuffix));
  auto ep =
      p2p::Builder().secret_key(p2p::SecretKey::generate().value()).alpns(alpns).bind_addr_v4("127.0.0.1:0").bind();
  EXPECT_TRUE(ep) << ep.error().message;
  return *ep;
}

// An endpoint serving the blob protocol through its router.
struct Node {
  std::shared_ptr<p2p::Endpoint> ep;
  std::shared_ptr<p2p::Router> router;
  runtime::JoinHandle<void> routing;
};

inline runtime::Task<void> route(std::shared_ptr<p2p::Router> r) {
  auto running = r->run();
  co_await std::move(running);
}

inline Node serve(std::shared_ptr<p2p::ProtocolHandler> handler, std::shared_ptr<p2p::ProtocolHandler> zstd = nullptr) {
  Node n{bind_local(zstd != nullptr), nullptr, {}};
  n.router = std::make_shared<p2p::Router>(n.ep);
  n.router->accept(std::string(kBlobsAlpn), std::move(handler));
  if (zstd) n.router->accept(std::string(kBlobsAlpn) + std::string(kZstdAlpnSuffix), std::move(zstd));
  n.routing = runtime::spawn(route(n.router));
  return n;
}

inline runtime::Task<void> stop(Node& n) {
  auto down = n.router->shutdown();
  co_await std::move(down);
  (void)co_await n.routing;
}

inline void teach(p2p::Endpoint& from, const p2p::Endpoint& to) {
  (void)from.add_address(to.id(), "127.0.0.1:" + std::to_string(to.local_port()));
}

// What a provider's owner saw: an event, or one update of a request's
// transfer (then `update` is set and the rest names the request).
struct Seen {
  ProviderEvent::Kind kind = ProviderEvent::Kind::client_connected;
  std::uint64_t connection_id = 0;
  std::uint64_t request_id = 0;
  std::optional<p2p::EndpointId> peer;
  std::vector<Hash> hashes;
  std::uint64_t batch = 0;
  bool waited = false;
  std::optional<TransferUpdate> update;
};

// The answer to a question; none drops the reply unanswered.
using Policy = std::function<std::optional<Permission>(const ProviderEvent&)>;

// A provider's owner: takes every event and every update of every request,
// answers questions by its policy (all permitted without one).
struct EventLog {
  std::mutex mu;
  std::vector<Seen> seen;
  runtime::Notify changed;
  Policy policy;

  std::vector<Seen> of(ProviderEvent::Kind kind) {
    std::lock_guard lock(mu);
    std::vector<Seen> out;
    for (const Seen& s : seen) {
      if (!s.update && s.kind == kind) out.push_back(s);
    }
    return out;
  }
  // Updates of one kind, in the order they arrived.
  std::vector<TransferUpdate> updates(TransferUpdate::Kind kind) {
    std::lock_guard lock(mu);
    std::vector<TransferUpdate> out;
    for (const Seen& s : seen) {
      if (s.update && s.update->kind == kind) out.push_back(*s.update);
    }
    return out;
  }
  // Every update of one request, in order.
  std::vector<TransferUpdate> updates_of(std::uint64_t connection_id, std::uint64_t request_id) {
    std::lock_guard lock(mu);
    std::vector<TransferUpdate> out;
    for (const Seen& s : seen) {
      if (s.update && s.connection_id == connection_id && s.request_id == request_id) out.push_back(*s.update);
    }
    return out;
  }
  void add(Seen s) {
    {
      std::lock_guard lock(mu);
      seen.push_back(std::move(s));
    }
    changed.notify_waiters();
  }
};

inline runtime::Task<void> log_updates(TransferUpdates updates, std::shared_ptr<EventLog> log, Seen request) {
  for (;;) {
    auto update = co_await updates.recv();
    if (!update) co_return;
    Seen s = request;
    s.update = std::move(*update);
    log->add(std::move(s));
  }
}

inline runtime::Task<void> keep_log(runtime::mpsc::Receiver<ProviderEvent> rx, std::shared_ptr<EventLog> log) {
  for (;;) {
    auto ev = co_await rx.recv();
    if (!ev) co_return;
    Seen s{ev->kind, ev->connection_id, ev->request_id, ev->peer, ev->hashes, ev->batch_bytes, ev->waits(), {}};
    Policy policy;
    {
      std::lock_guard lock(log->mu);
      policy = log->policy;
    }
    // The request first, so whoever waits for one of its updates finds it.
    log->add(s);
    if (ev->updates) (void)runtime::spawn(log_updates(std::move(*ev->updates), log, std::move(s)));
    if (ev->waits()) {
      const std::optional<Permission> answer = policy ? policy(*ev) : Permission::permitted;
      if (answer) ev->answer(*answer);
      ev->reply.reset();  // unanswered: dropped
    }
  }
}

// An event channel and the owner taking it.
inline std::pair<ProviderEventSender, std::shared_ptr<EventLog>> event_log(Policy policy = {}) {
  auto [tx, rx] = runtime::mpsc::channel<ProviderEvent>(kProviderEventCapacity);
  auto log = std::make_shared<EventLog>();
  log->policy = std::move(policy);
  (void)runtime::spawn(keep_log(std::move(rx), log));
  return {std::move(tx), std::move(log)};
}

// Waits until `done` holds for the log. What never comes is a failure
// after a bound no working provider nears, not a test that hangs.
inline runtime::Task<void> wait_for(std::shared_ptr<EventLog> log, std::function<bool(EventLog&)> done) {
  const runtime::Instant deadline = runtime::now() + std::chrono::seconds(120);
  for (;;) {
    runtime::Notified woken = log->changed.notified();
    woken.enable();
    if (done(*log)) co_return;
    if (!co_await runtime::timeout_at(deadline, woken)) {
      ADD_FAILURE() << "the provider's owner never saw what the test waits for";
      co_return;
    }
  }
}

// Waits until the log holds an event of `kind`.
inline runtime::Task<void> seen_one(std::shared_ptr<EventLog> log, ProviderEvent::Kind kind) {
  auto waiting = wait_for(std::move(log), [kind](EventLog& l) { return !l.of(kind).empty(); });
  co_await std::move(waiting);
}

// Waits until the log holds `n` updates of `kind`.
inline runtime::Task<void> seen_updates(std::shared_ptr<EventLog> log, TransferUpdate::Kind kind, std::size_t n = 1) {
  auto waiting = wait_for(std::move(log), [kind, n](EventLog& l) { return l.updates(kind).size() >= n; });
  co_await std::move(waiting);
}

// Tests that run a body on a runtime of two threads.
class LoopbackTest : public testing::Test {
 protected:
  template <typename F>
  void run(F body) {
    rt_.block_on(body());
  }
  runtime::Runtime rt_ = runtime::Runtime::multi_thread(2);
};

inline std::vector<p2p::EndpointId> peers(const p2p::EndpointId& a) { return {a}; }
inline std::vector<p2p::EndpointId> peers(const p2p::EndpointId& a, const p2p::EndpointId& b) { return {a, b}; }

}  // namespace platform::blobs::transfer::test_loopback
