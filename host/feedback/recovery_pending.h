// Budgeted key-frame recoveries waiting for the session's recovery consumer.
//
// A session in actor mode may hand a recovery key frame to its recovery
// consumer instead of arming it at once, so that the consumer can weigh it
// against the session's budget. The hub keeps at most one request per stream
// (and requests of at most 32 streams) while a consumer is attached; without
// one, or when the queue is full, the caller gets its key frame back and arms
// it itself, so no request is lost.
//
//   auto consumer = recovery_consumer(hub);                     // one per session
//   if (auto back = hub->post_recovery_request(sid, epoch, std::move(prepared))) arm(std::move(back));
//   co_await hub->recovery_posted().notified();
//   for (auto& request : hub->take_recovery_requests()) consume(std::move(request));
#pragma once

#include <cstdint>
#include <memory>

namespace tavric_host::feedback {

// A key frame prepared for a stream, as the hub keeps it; the preparing side
// (the chain's prepared key frame) implements it. Dropping it discards it.
class PreparedRecovery {
 public:
  virtual ~PreparedRecovery() = default;
  // This request adds nothing to `queued` (a request already waiting for the
  // same stream and epoch): the queued one is kept and this one dropped.
  virtual bool equivalent_to(const PreparedRecovery& queued) const = 0;
};

struct QueuedRecovery {
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  std::unique_ptr<PreparedRecovery> prepared;
};

// Streams whose requests may wait at once.
inline constexpr std::size_t kMaxQueuedRecoveryStreams = 32;

}  // namespace tavric_host::feedback
