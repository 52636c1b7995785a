// What travels with every packet of the native send path: the wire packet a
// producer hands to the coordinator's queue and the release owner writes, the
// send metadata beside it, and the one answer the producer gets back.
//
//   WirePacket wire{.packet = rtp, .downstream = next_writer, .work = std::move(work)};
//   auto [tx, rx] = platform::runtime::oneshot::channel<Answer>();
//   ...                                   // queued, released, written
//   auto answer = co_await rx;            // Written{bytes}, Withdrawn, RepairRetired or an error text
//
// A packet with a waiting producer is answered exactly once.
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
#include "platform/runtime/oneshot.h"
#include "platform/webrtc/error.h"
#include "platform/webrtc/media/stages.h"
#include "platform/webrtc/rtp/packet.h"

namespace tavric_host::native_googcc_release {

// The class a producer queues a packet under; audio takes the class its
// writer gives it.
namespace wire_class {
inline constexpr std::uint16_t kMedia = 0;
inline constexpr std::uint16_t kPadding = 2;
inline constexpr std::uint16_t kFlexFec = 3;
inline constexpr std::uint16_t kAudio = 5;
}  // namespace wire_class

// A one-shot hook run at the last moment before the physical write; it runs
// at most once, and a write the controller refused puts it back.
class CommitHook {
 public:
  explicit CommitHook(std::function<bool()> hook) : hook_(std::move(hook)) {}
  // The hook, taken out; none once taken.
  std::optional<std::function<bool()>> take();
  void put_back(std::function<bool()> hook);

 private:
  std::mutex mutex_;
  std::optional<std::function<bool()>> hook_;
};

struct WirePacket {
  // Exactly as the producer wrote it.
  platform::webrtc::rtp::Packet packet;
  // The next writer of the stream's chain; it performs the physical write.
  std::shared_ptr<platform::webrtc::media::RtpWriter> downstream;
  // The producer's share of the source-work budget, its cost bound to the wire size.
  std::optional<native_source_work::Packet> work;
  // The stream's binding generation and the one the producer expects; any
  // other value at write time means the binding was retired.
  std::shared_ptr<const std::atomic<std::uint64_t>> generation;
  std::uint64_t expected_generation = 0;
  // False at write time withdraws the packet.
  std::shared_ptr<const std::function<bool()>> release_check;
  std::shared_ptr<CommitHook> commit_hook;

  bool generation_retired() const {
    return generation && generation->load(std::memory_order_acquire) != expected_generation;
  }
  bool release_refused() const { return release_check && *release_check && !(*release_check)(); }
};

// Handed to the coordinator beside the wire packet.
struct SendMetadata {
  std::uint16_t packet_class = wire_class::kMedia;
  std::uint64_t frame_id = 0;
  std::uint32_t ssrc = 0;
  std::uint16_t wire_size = 0;
  bool key_frame = false;
  // Carried from the pump's record into the controller's enqueue.
  bool first_of_frame = false;
  std::uint32_t rtp_timestamp = 0;
};

struct Written {
  std::size_t bytes = 0;
  friend bool operator==(const Written&, const Written&) = default;
};
struct Withdrawn {
  friend bool operator==(const Withdrawn&, const Withdrawn&) = default;
};
struct RepairRetired {
  friend bool operator==(const RepairRetired&, const RepairRetired&) = default;
};
using WriteResult = std::variant<Written, Withdrawn, RepairRetired>;

// The producer's answer: a result, or why the packet did not go out.
using Answer = std::expected<WriteResult, std::string>;
using AnswerSender = platform::runtime::oneshot::Sender<Answer>;

// The free-text error of the writer interface; every failure of the
// release owner is one.
platform::webrtc::Error error(std::string text);

}  // namespace tavric_host::native_googcc_release
