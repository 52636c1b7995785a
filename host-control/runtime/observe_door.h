// The door diagnostics requests come in through, held by the actor task and
// by the runtime alike, so that an unexpected end can close it and answer
// every request still waiting with a closed reply.
//
// The runtime never reads a request: the request type belongs to the task
// above it. It only closes the door and drops what waits behind it; each
// dropped request's reply closes, so its requester stops waiting.
//
//   auto door = std::make_shared<ReceiverDoor<Request>>(std::move(receiver));
//   runtime->attach_observe(door);     // the task reads door->receiver()
//   door->close();                     // senders fail from now on
//   door->drop_waiting();              // each waiting requester hears "closed"
#pragma once

#include <cstddef>
#include <utility>

#include "platform/runtime/mpsc.h"

namespace tavric_host_control::runtime {

class ObserveDoor {
 public:
  virtual ~ObserveDoor() = default;
  // No new request gets in; the ones queued stay until dropped.
  virtual void close() = 0;
  // Drops every queued request (closing its reply); returns how many.
  virtual std::size_t drop_waiting() = 0;
};

template <typename Request>
class ReceiverDoor final : public ObserveDoor {
 public:
  explicit ReceiverDoor(platform::runtime::mpsc::Receiver<Request> receiver) : receiver_(std::move(receiver)) {}

  platform::runtime::mpsc::Receiver<Request>& receiver() noexcept { return receiver_; }

  void close() override { receiver_.close(); }
  std::size_t drop_waiting() override {
    std::size_t dropped = 0;
    for (auto request = receiver_.try_recv(); request; request = receiver_.try_recv()) ++dropped;
    return dropped;
  }

 private:
  platform::runtime::mpsc::Receiver<Request> receiver_;
};

}  // namespace tavric_host_control::runtime
