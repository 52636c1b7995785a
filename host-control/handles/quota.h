// A session's quota gate: at most 8 of its commands between a permit being
// taken and the actor taking the command into service.
//
// The session handle consumes its permit when the command is queued; the
// runtime gives one permit back for each of the session's commands it
// takes off its queue. A permit dropped before the command was queued goes
// straight back. Closing the gate (the runtime closes it with its gates)
// ends every wait with nothing.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "platform/runtime/semaphore.h"
#include "platform/runtime/task.h"

namespace tavric_host_control::handles {

class QuotaPermit {
 public:
  explicit QuotaPermit(platform::runtime::SemaphorePermit permit) : permit_(std::move(permit)) {}
  // Spent for good: the runtime returns it when it serves the command.
  void consume() && { permit_.forget(); }

 private:
  platform::runtime::SemaphorePermit permit_;
};

class QuotaGate {
 public:
  static constexpr std::size_t kSessionPermits = 8;

  explicit QuotaGate(std::size_t permits) : semaphore_(permits) {}
  static std::shared_ptr<QuotaGate> make(std::size_t permits = kSessionPermits) {
    return std::make_shared<QuotaGate>(permits);
  }

  // Waits while every permit is out; none once the gate is closed.
  platform::runtime::Task<std::optional<QuotaPermit>> acquire();

  // The runtime's side.
  void give_back(std::size_t permits = 1) const { semaphore_.add_permits(permits); }
  void close() const { semaphore_.close(); }
  std::size_t available() const { return semaphore_.available_permits(); }

 private:
  platform::runtime::Semaphore semaphore_;
};

}  // namespace tavric_host_control::handles
