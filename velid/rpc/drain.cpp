/*
 * Holds the state a server and its calls share while it shuts down. A ticket raises the in-flight
 * count on admission and settles it in its destructor, while close() flips a watched flag that
 * every closed() coroutine waits on. Identity and announcement have separate mutexes, and their
 * getters return copies.
 */
#include "velid/rpc/drain.h"

namespace velid::rpc::drain {

// Delegates so that one channel can be split between the two members.
DrainShared::DrainShared() : DrainShared(platform::runtime::watch::channel<bool>(false)) {}

DrainShared::DrainShared(ClosedChannel ch)
    : control_(velid_transport_core::reactor::ReactorControl::create()),
      closed_tx_(std::move(ch.first)),
      closed_rx_(std::move(ch.second)) {}

void DrainShared::set_identity(std::shared_ptr<baseline::NodeIdentityHandle> identity) {
  std::lock_guard lk(identity_mu_);
  identity_ = std::move(identity);
}

std::shared_ptr<baseline::NodeIdentityHandle> DrainShared::identity() const {
  std::lock_guard lk(identity_mu_);
  return identity_;
}

void DrainShared::set_announcement(std::shared_ptr<leases::LeasePublisher> publisher, std::chrono::nanoseconds grace) {
  std::optional<Announcement> old;
  {
    std::lock_guard lk(announcement_mu_);
    old = std::exchange(announcement_, Announcement{std::move(publisher), grace});
  }
  // The previous publisher reference goes here, outside the lock.
}

std::optional<Announcement> DrainShared::announcement() const {
  std::lock_guard lk(announcement_mu_);
  return announcement_;
}

void DrainShared::close() {
  closed_tx_.send_if_modified([](bool& v) {
    // The return value says whether the flag changed, so a repeated close() reports no change.
    if (v) return false;
    v = true;
    return true;
  });
}

bool DrainShared::is_closed() const { return *closed_tx_.borrow(); }

platform::runtime::Task<void> DrainShared::closed() const {
  // Each waiter tracks what it has seen on its own copy.
  auto rx = closed_rx_;
  for (;;) {
    if (*rx.borrow_and_update()) co_return;
    if (!(co_await rx.changed())) co_return;  // the sender is gone: nothing will close it any more
  }
}

DrainTicket DrainTicket::admit(std::shared_ptr<DrainShared> shared) {
  shared->in_flight.fetch_add(1);
  return DrainTicket(std::move(shared));
}

DrainTicket::~DrainTicket() {
  // A moved-from ticket is empty, so each admission is counted down once.
  if (!shared_) return;
  // Read at release: a call admitted in phase 0 that ends in phase 1 counts under phase 1.
  const std::uint8_t phase = shared_->phase();
  if (phase == 1) shared_->finished_phase1.fetch_add(1);
  if (phase == 2) shared_->finished_phase2.fetch_add(1);
  // Falls after the finished count rises, so a reader who sees the call gone also finds it
  // counted.
  shared_->in_flight.fetch_sub(1);
  if (phase != 0) shared_->changed.notify_waiters();
}

RpcStatus server_closed_status() { return RpcStatus{1, "server closed", {"velid.server_closed"}, {"true"}}; }

RpcStatus sealed_status() {
  return RpcStatus{1, "server closed", {"velid.server_closed", "velid.not_dispatched"}, {"true", "true"}};
}

RpcStatus draining_status() {
  return RpcStatus{
      14, "server draining; reconnect elsewhere", {"velid.draining", "velid.not_dispatched"}, {"true", "true"}};
}

// Carries no velid.not_dispatched, since the call may have run.
RpcStatus drain_closed_status() {
  return RpcStatus{14, "server draining; connection closed, the call may have run", {"velid.draining"}, {"true"}};
}

}  // namespace velid::rpc::drain
