// Paced writes of original video packets. The pump still writes each
// original through the WebRTC stack's local track, so the stream's stages
// see it; the original write scope makes that track write a paced,
// accounted one and carries the physical result back to the pump.
//
//   auto outcome = co_await original_write_scope_with_work(record, packet, handle, std::move(work_packet),
//                                                          release_check, track->write(packet));
//   // inside the write, the transport writer's OriginalBinding enqueues the packet on the
//   // coordinator and waits for the release owner's answer
//   if (auto* receipt = std::get_if<OriginalReceipt>(&*outcome)) history.keep(std::move(receipt->lease));
//
// A scope that ends without an outcome (an error, a write that reached no
// binding, the scope dropped while pending) stops the native sender
// ("original-scope-abandoned"). The scope's context is the task-local
// `ORIGINAL` while its write runs, so only the track write it runs (and the
// binding at the end of that write's chain, on the same task) sees it; a
// second scope inside it is refused ("nested original scope"), while scopes
// of other tasks (the pump's next handed write) are independent. The
// scope's `queued` callback says when the binding has queued the packet on
// the coordinator (it is not called when the write ends before that).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "host/media/native_source_work/work.h"
#include "host/policy/native_googcc_coordinator/handle.h"
#include "host/policy/native_googcc_coordinator/lease.h"
#include "platform/runtime/task.h"
#include "platform/runtime/task_local.h"
#include "platform/webrtc/media/stages.h"
#include "platform/webrtc/rtp/packet.h"

namespace tavric_host::native_googcc_transport {

using native_googcc_coordinator::Handle;
using native_googcc_coordinator::OriginalLease;
using native_googcc_coordinator::ReleaseCheck;
template <typename T>
using Result = platform::webrtc::Result<T>;

inline constexpr std::uint16_t kTakenClass = 0xFFFF;

// What the pump knows of one selected original; carried into the send
// metadata unchanged.
struct OriginalMetadata {
  std::uint16_t packet_class = 0;  // 0 media, 2 padding
  std::uint64_t frame_id = 0;
  std::uint32_t ssrc = 0;
  bool key_frame = false;
  bool first_of_frame = false;
};

struct OriginalReceipt {
  platform::webrtc::rtp::Packet packet;
  OriginalLease lease;
};
struct OriginalWithdrawn {};
using OriginalOutcome = std::variant<OriginalReceipt, OriginalWithdrawn>;

class OriginalContext {
 public:
  OriginalContext(Handle handle, ReleaseCheck release_check, OriginalMetadata selection,
                  std::optional<native_source_work::Packet> work, std::uint32_t timestamp, std::uint16_t sequence,
                  std::function<void()> queued = {})
      : handle(std::move(handle)),
        release_check(std::move(release_check)),
        timestamp(timestamp),
        sequence(sequence),
        selection_(selection),
        work_(std::move(work)),
        queued_(std::move(queued)) {}

  const Handle handle;
  const ReleaseCheck release_check;
  const std::uint32_t timestamp;
  const std::uint16_t sequence;

  // The first binding takes it; none once taken.
  std::optional<OriginalMetadata> take_selection();
  std::optional<native_source_work::Packet> take_work();
  void store(OriginalOutcome outcome);
  std::optional<OriginalOutcome> take_outcome();
  // The binding queued the packet: the next scope may open over this one,
  // and the scope's `queued` callback runs (once).
  void note_queued();
  bool queued() const { return queued_flag_.load(); }

 private:
  std::mutex selection_mutex_, work_mutex_, outcome_mutex_;
  OriginalMetadata selection_;
  std::optional<native_source_work::Packet> work_;
  std::optional<OriginalOutcome> outcome_;
  std::function<void()> queued_;
  std::atomic<bool> queued_flag_{false};
};

// The packet's size with the transport-wide placeholder under `twcc_id`,
// plus `overhead`; at most 65,535.
Result<std::uint16_t> bound_wire_size(const platform::webrtc::rtp::Packet& packet, std::uint8_t twcc_id,
                                      std::uint16_t overhead);

// The context of the original write scope the running task is inside.
inline constexpr platform::runtime::TaskLocal<std::shared_ptr<OriginalContext>> ORIGINAL{};

// The running task's original write scope, if any.
std::shared_ptr<OriginalContext> current_original();

platform::runtime::Task<Result<OriginalOutcome>> original_write_scope_with_work(
    OriginalMetadata metadata, const platform::webrtc::rtp::Packet& packet, Handle handle,
    std::optional<native_source_work::Packet> work, ReleaseCheck release_check,
    platform::runtime::Task<Result<void>> write, std::function<void()> queued = {});

// The RTP writer the transport writer hands each video packet of a bound
// stream to, for one write.
class OriginalBinding final : public platform::webrtc::media::RtpWriter {
 public:
  OriginalBinding(Handle handle, std::shared_ptr<platform::webrtc::media::RtpWriter> downstream,
                  std::shared_ptr<const std::atomic<std::uint64_t>> generation, std::uint16_t overhead,
                  std::uint8_t twcc_id)
      : handle_(std::move(handle)),
        downstream_(std::move(downstream)),
        generation_(std::move(generation)),
        overhead_(overhead),
        twcc_id_(twcc_id) {}

  platform::runtime::Task<Result<std::size_t>> write(platform::webrtc::rtp::Packet packet) override;

 private:
  Handle handle_;
  std::shared_ptr<platform::webrtc::media::RtpWriter> downstream_;
  std::shared_ptr<const std::atomic<std::uint64_t>> generation_;
  std::uint16_t overhead_;
  std::uint8_t twcc_id_;
};

}  // namespace tavric_host::native_googcc_transport
