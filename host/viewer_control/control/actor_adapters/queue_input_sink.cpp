#include "host/viewer_control/control/actor_adapters/queue_input_sink.h"

#include <utility>

#include "platform/log/log.h"

namespace tavric_host::control::actor_adapters {

namespace {
constexpr std::string_view kSinkTarget = "tavric_host::control";
}  // namespace

EnqueueOutcome QueueInputSink::send(input::ClientMessage message) {
  const bool motion = message.get_if<input::ClientMessage::PointerMove>() != nullptr;
  auto sent = queue_.try_send(std::move(message));
  if (sent) return EnqueueOutcome::Queued;
  if (sent.error().is_closed()) return EnqueueOutcome::Disconnected;
  if (motion) {
    dropped_full_.fetch_add(1, std::memory_order_relaxed);
    return EnqueueOutcome::Coalesced;
  }
  refused_full_.fetch_add(1, std::memory_order_relaxed);
  return EnqueueOutcome::DeadlineExpired;
}

EnqueueOutcome QueueInputSink::send_batch(RoutedPointerBatch batch) {
  refused_routed_.fetch_add(1, std::memory_order_relaxed);
  TAVRIC_DEBUG(kSinkTarget, "routed pointer batch refused — the input queue carries no routes", {"sid", batch.sid},
               {"messages", batch.messages.size()});
  return EnqueueOutcome::NotAnInputTarget;
}

}  // namespace tavric_host::control::actor_adapters
