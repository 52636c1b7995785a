// The session's input sink over the injector's message queue (the queue the
// capture start also aims through). Nothing here blocks: a full queue drops
// pointer motion as `Coalesced` (a newer move supersedes it) and any other
// message as `DeadlineExpired`, each counted; a closed queue answers
// `Disconnected`.
//
//   auto [tx, rx] = mpsc::channel<input::ClientMessage>(1024);
//   QueueInputSink sink(tx);
//   ForwardContext ctx{.sink = &sink, .targets = &targets};
//
// The queue carries single messages only, so a routed batch (whose stream
// and input version the injector must check before applying it) cannot be
// carried: it is refused as `NotAnInputTarget` and counted, never applied
// unchecked to whatever the injector aims at.
#pragma once

#include <atomic>
#include <cstdint>

#include "host/viewer_control/control/input_classify.h"
#include "host/viewer_control/input/client_message.h"
#include "platform/runtime/mpsc.h"

namespace tavric_host::control::actor_adapters {

class QueueInputSink final : public InputSink {
 public:
  explicit QueueInputSink(platform::runtime::mpsc::Sender<input::ClientMessage> queue) : queue_(std::move(queue)) {}

  EnqueueOutcome send(input::ClientMessage message) override;
  EnqueueOutcome send_batch(RoutedPointerBatch batch) override;

  // Moves dropped on a full queue.
  std::uint64_t dropped_full() const noexcept { return dropped_full_.load(std::memory_order_relaxed); }
  // Other messages refused on a full queue.
  std::uint64_t refused_full() const noexcept { return refused_full_.load(std::memory_order_relaxed); }
  // Routed batches the queue could not carry.
  std::uint64_t refused_routed() const noexcept { return refused_routed_.load(std::memory_order_relaxed); }

 private:
  platform::runtime::mpsc::Sender<input::ClientMessage> queue_;
  std::atomic<std::uint64_t> dropped_full_{0};
  std::atomic<std::uint64_t> refused_full_{0};
  std::atomic<std::uint64_t> refused_routed_{0};
};

}  // namespace tavric_host::control::actor_adapters
