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
//   RecoveryQueue& queue = hub->recovery_queue();
//   if (auto back = queue.post_recovery_request(sid, epoch, std::move(prepared))) arm(std::move(back));
//   co_await queue.recovery_posted().notified();
//   for (auto& request : queue.take_recovery_requests()) consume(std::move(request));
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/runtime/notify.h"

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

// The session's queue of budgeted recoveries; each hub owns one. Its lock is
// only ever held alone, and the key frames it drops are dropped after it.
class RecoveryQueue {
 public:
  // Queues the stream's request for the attached consumer, replacing one
  // already queued for the stream unless the new one is equivalent to it (the
  // queued one then stays and the new one is dropped); wakes the consumer.
  // Returns the key frame back, untouched, when no consumer is attached or
  // requests of 32 other streams are waiting: the caller arms it at once.
  std::unique_ptr<PreparedRecovery> post_recovery_request(std::uint32_t sid, std::uint32_t epoch,
                                                          std::unique_ptr<PreparedRecovery> prepared);
  // Every queued request by ascending stream id; the queue is left empty.
  std::vector<QueuedRecovery> take_recovery_requests();
  // Woken (one waiter) whenever a request is posted.
  platform::runtime::Notify& recovery_posted() noexcept { return recovery_posted_; }
  bool recovery_consumer_attached();
  // The consumer's side: attach (false while another consumer is attached),
  // and release, which discards what is still queued.
  bool attach_recovery_consumer();
  void release_recovery_consumer();

 private:
  std::mutex mutex_;
  std::map<std::uint32_t, QueuedRecovery> requests_;
  bool consumer_attached_ = false;
  platform::runtime::Notify recovery_posted_;
};

}  // namespace tavric_host::feedback
