// The actor's ingress gates: one closed flag every producer reads before it
// hands the actor anything, and a count of producers caught in the act.
//
// A producer takes a ProducerTicket once it has seen the gates open and
// holds it until its push is done. At halt the runtime closes the gates (and
// with them the ingress channels), then waits until no ticket is live before
// it empties its custody, so every push either lands before the drain or
// fails; none slips in behind it:
//
//   auto quiet = gates->quiescence();
//   quiet.enable();
//   if (gates->live_producers() != 0) co_await quiet;   // then look again
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/runtime/notify.h"

namespace tavric_host_control::handles {

class IngressGates;

// One producer inside the gates; dropping it lets the halt proceed.
class ProducerTicket {
 public:
  explicit ProducerTicket(std::shared_ptr<IngressGates> gates) noexcept;
  ProducerTicket(ProducerTicket&& other) noexcept = default;
  ProducerTicket& operator=(ProducerTicket&&) = delete;
  ~ProducerTicket();

 private:
  std::shared_ptr<IngressGates> gates_;
};

class IngressGates : public std::enable_shared_from_this<IngressGates> {
 public:
  static std::shared_ptr<IngressGates> open() { return std::make_shared<IngressGates>(); }

  bool is_closed() const noexcept { return closed_.load(std::memory_order_seq_cst); }
  // Set once by the runtime, never cleared.
  void close() noexcept { closed_.store(true, std::memory_order_seq_cst); }

  ProducerTicket ticket() { return ProducerTicket(shared_from_this()); }
  std::uint64_t live_producers() const noexcept { return producers_.load(std::memory_order_seq_cst); }
  // Completes when the last live ticket is dropped (enable it, then check).
  platform::runtime::Notified quiescence() { return quiet_.notified(); }

 private:
  friend class ProducerTicket;
  void leave() noexcept {
    if (producers_.fetch_sub(1, std::memory_order_seq_cst) == 1) quiet_.notify_waiters();
  }

  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> producers_{0};
  platform::runtime::Notify quiet_;
};

inline ProducerTicket::ProducerTicket(std::shared_ptr<IngressGates> gates) noexcept : gates_(std::move(gates)) {
  gates_->producers_.fetch_add(1, std::memory_order_seq_cst);
}

inline ProducerTicket::~ProducerTicket() {
  if (gates_) gates_->leave();
}

}  // namespace tavric_host_control::handles
