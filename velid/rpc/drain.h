// A server's shared drain state: the closed flag that tells running calls
// the server is going away, the admission phase, the counts of calls in
// flight, the identity and lease announcement handed over at start, and the
// four standard refusal statuses.
//
//   auto drain = std::make_shared<DrainShared>();
//   DrainTicket t = DrainTicket::admit(drain);       // in flight + 1
//   co_await drain->closed();                         // once close() ran
//   auto s = drain::draining_status();                // 14, not dispatched
//
// The phase starts open (0) and nothing here moves it; readers still honour
// 1 and 2: a ticket released outside the open phase counts the phase and
// wakes `changed`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/notify.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"
#include "velid-transport-core/envelope/envelope.h"
#include "velid-transport-core/reactor/control.h"

namespace velid::rpc::baseline {
class NodeIdentityHandle;  // the NodeInfo identity of a served node
}
namespace velid::rpc::leases {
class LeasePublisher;  // the publication's lease publisher
}

namespace velid::rpc::drain {

using velid_transport_core::envelope::RpcStatus;

struct Announcement {
  std::shared_ptr<leases::LeasePublisher> publisher;
  std::chrono::nanoseconds grace{0};
};

class DrainShared {
 public:
  DrainShared();

  const std::shared_ptr<velid_transport_core::reactor::ReactorControl>& control() const { return control_; }

  void set_identity(std::shared_ptr<baseline::NodeIdentityHandle> identity);
  std::shared_ptr<baseline::NodeIdentityHandle> identity() const;
  // Replaces the announcement, letting the previous publisher go.
  void set_announcement(std::shared_ptr<leases::LeasePublisher> publisher, std::chrono::nanoseconds grace);
  std::optional<Announcement> announcement() const;

  // Sets the closed flag (once; later calls change nothing) and wakes every watcher.
  void close();
  bool is_closed() const;
  // Completes once the flag is true (at once if it already is).
  platform::runtime::Task<void> closed() const;

  std::uint8_t phase() const { return phase_.load(std::memory_order_acquire); }
  void set_phase(std::uint8_t p) { phase_.store(p, std::memory_order_release); }

  std::atomic<std::int64_t> in_flight{0};
  std::atomic<std::uint64_t> finished_phase1{0};
  std::atomic<std::uint64_t> finished_phase2{0};
  std::atomic<std::uint64_t> refused{0};
  platform::runtime::Notify changed;

 private:
  using ClosedChannel = std::pair<platform::runtime::watch::Sender<bool>, platform::runtime::watch::Receiver<bool>>;
  explicit DrainShared(ClosedChannel ch);

  std::shared_ptr<velid_transport_core::reactor::ReactorControl> control_;
  platform::runtime::watch::Sender<bool> closed_tx_;
  platform::runtime::watch::Receiver<bool> closed_rx_;
  mutable std::mutex identity_mu_;
  std::shared_ptr<baseline::NodeIdentityHandle> identity_;
  mutable std::mutex announcement_mu_;
  std::optional<Announcement> announcement_;
  std::atomic<std::uint8_t> phase_{0};
};

// One admitted call's hold on the drain state; released when it goes.
class DrainTicket {
 public:
  static DrainTicket admit(std::shared_ptr<DrainShared> shared);
  DrainTicket(DrainTicket&& o) noexcept : shared_(std::move(o.shared_)) {}
  DrainTicket& operator=(DrainTicket&&) = delete;
  DrainTicket(const DrainTicket&) = delete;
  ~DrainTicket();

 private:
  explicit DrainTicket(std::shared_ptr<DrainShared> s) : shared_(std::move(s)) {}
  std::shared_ptr<DrainShared> shared_;
};

// 1 "server closed", ("velid.server_closed", "true").
RpcStatus server_closed_status();
// 1 "server closed", server_closed then not_dispatched.
RpcStatus sealed_status();
// 14 "server draining; reconnect elsewhere", draining then not_dispatched.
RpcStatus draining_status();
// 14 "server draining; connection closed, the call may have run", draining only.
RpcStatus drain_closed_status();

}  // namespace velid::rpc::drain
