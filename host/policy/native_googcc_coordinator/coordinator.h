// The single task that owns a native session's release owner and serialises
// everything that reaches its congestion controller: packets from the pump
// and the transport writer, RTCP heard on the peer connection, retirements
// of originals, and the release ticks due at the owner's deadline. Every
// controller reply is handed, in order, to the root task's response sink.
//
//   auto [handle, future] = native_googcc_coordinator::prepare(std::move(owner), session, std::move(sink));
//   stats->install_coordinator(handle);       // producers find it there
//   auto ended = co_await std::move(future);  // Stopped, Finished, or the error that ended it
//
// Nothing runs until the future is awaited. A requested stop ends it once
// the operation in hand has finished (dropped after `kStopGraceUs`) and
// what the controller released unwritten has gone back to it; a failed
// operation closes the controller session and ends it with that error;
// dropping it drops the release owner, whose waiting writers then see
// their answer channel closed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "googcc/src/lib/response.h"
#include "googcc/src/session.h"
#include "host/policy/native_googcc_coordinator/handle.h"
#include "host/policy/native_googcc_release/owner.h"
#include "platform/runtime/task.h"

namespace tavric_host::native_googcc_coordinator {

// A burst of messages is served before a due release gets priority.
inline constexpr std::uint32_t kBurstMessages = 8;
inline constexpr std::uint64_t kBurstUs = 2'000;
inline constexpr std::size_t kMaxQueuedPackets = 255;
// How long a requested stop lets the operation in hand finish, and then
// each answer of the return of what the controller released unwritten.
inline constexpr std::uint64_t kStopGraceUs = 50'000;

// What the root task does with each controller reply: publish it as the
// network plan, follow the pushback, feed the diagnostics.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual Result<void> observe(const tavric_googcc::Response& response) = 0;
};

enum class Ending : std::uint8_t { Stopped, Finished };

struct Prepared {
  Handle handle;
  platform::runtime::Task<Result<Ending>> future;
};

// The most messages the inbox has held, kept in `inbox_high_water` when given.
Prepared prepare(native_googcc_release::ReleaseOwner owner, tavric_googcc::session::Session session,
                 std::unique_ptr<ResponseSink> sink,
                 std::shared_ptr<std::atomic<std::size_t>> inbox_high_water = nullptr);

}  // namespace tavric_host::native_googcc_coordinator
