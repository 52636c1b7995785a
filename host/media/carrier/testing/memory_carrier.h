// An in-memory carrier for tests of the code above the carrier: lanes are
// in-memory unidirectional streams whose reader the test drives, so a test
// can throttle the viewer side (a small capacity and no reads) and watch the
// writer wait, retire or fail.
//
//   MemoryCarrier carrier({.uni_capacity = 4096});
//   auto lanes = carrier.take_opened();                  // test side, once
//   auto w = co_await carrier.open_uni({0, 1, {}}, LanePriority::Video);
//   co_await w->write(bytes);                             // waits past 4096 unread
//   auto lane = co_await carrier.next_opened();           // {ident, lane, reader}
//   auto got = co_await lane->reader.read_exact(bytes.size());
//
// Handles share state: copies of a carrier, writer or reader act on one
// stream or carrier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "host/media/carrier/media_carrier.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/task.h"

namespace tavric_host::carrier::testing {

namespace internal {
struct Pipe;
struct CarrierState;
}  // namespace internal

// The writing half of an in-memory stream: a lane writer that also takes
// media write plans. With a plan installed whose owner no longer wants the
// unit, or whose deadline (stretched by pauses) has passed, a write fails as
// a retired media write.
class MemoryUniWriter {
 public:
  explicit MemoryUniWriter(std::shared_ptr<internal::Pipe> pipe) : pipe_(std::move(pipe)) {}

  platform::runtime::Task<std::expected<std::size_t, LaneIoError>> write(std::span<const std::uint8_t> bytes);
  platform::runtime::Task<std::expected<void, LaneIoError>> flush();
  // FIN after the queued bytes.
  platform::runtime::Task<std::expected<void, LaneIoError>> shutdown();
  // Abandons the stream: queued bytes are dropped, the reader sees an error.
  void reset(std::uint64_t code);

  void prepare_media_write(MediaWritePlan plan);
  std::optional<AbandonReceipt> abandon_inflight();
  std::optional<RecoveryTiming> recovery_timing() const;
  std::optional<std::uint64_t> sctp_abandoned_chunks() const;

  // Test scripting: the next write fails with `error` (once).
  void fail_next_write(LaneIoError error);
  // What abandon_inflight reports (default: nothing).
  void set_abandon_receipt(std::optional<AbandonReceipt> receipt);
  void set_recovery(std::optional<RecoveryTiming> timing, std::optional<std::uint64_t> abandoned_chunks);
  // The plan installed last, and how many plans / abandons were seen.
  std::optional<MediaWritePlan> plan() const;
  std::size_t plans_seen() const;
  std::size_t abandons_seen() const;

 private:
  std::shared_ptr<internal::Pipe> pipe_;
};

// The reading half: the viewer's side of a host-opened stream.
class MemoryUniReader {
 public:
  explicit MemoryUniReader(std::shared_ptr<internal::Pipe> pipe) : pipe_(std::move(pipe)) {}

  // Up to buffer.size() bytes once any are there; 0 at the stream's end; an
  // error after a reset.
  platform::runtime::Task<std::expected<std::size_t, LaneIoError>> read(std::span<std::uint8_t> buffer);
  // Exactly n bytes, or an error (the stream ended first, or was reset).
  platform::runtime::Task<std::expected<std::vector<std::uint8_t>, LaneIoError>> read_exact(std::size_t n);
  // Everything up to the FIN.
  platform::runtime::Task<std::expected<std::vector<std::uint8_t>, LaneIoError>> read_to_end();
  // Bytes written and not yet read, now.
  std::size_t unread() const;
  std::uint64_t total_written() const;
  bool finished() const;  // the writer sent its FIN
  // How many unread bytes the writer may have outstanding before it waits.
  void set_capacity(std::size_t bytes);
  // STOP_SENDING: later writes fail with a broken pipe.
  void stop();

 private:
  std::shared_ptr<internal::Pipe> pipe_;
};

// One in-memory stream: the writer for one side, the reader for the other.
std::pair<MemoryUniWriter, MemoryUniReader> memory_stream(std::size_t capacity);

struct MemoryCarrierOptions {
  std::size_t uni_capacity = 1 << 20;
  bool dc_partial_probe_lane = false;
  bool wt_single_stream_probe_lane = false;
  bool wt_frame_probe_lane = false;
  bool key_write_abandons_older_units = false;
  bool video_lane_lossy = false;
  // Whether negotiate_multistream advertises the viewer's value.
  bool multistream_allowed = true;
  // Refuse a secondary stream (sid other than 0) until the multistream wire
  // is latched on, as the WebTransport carrier does.
  bool refuse_secondary_without_multistream = false;
};

struct OpenedLane {
  wire::StreamIdent ident;
  LanePriority lane = LanePriority::Video;
  MemoryUniReader reader;
};

class MemoryCarrier {
 public:
  using UniWriter = MemoryUniWriter;
  using BiWriter = MemoryUniWriter;
  using BiReader = MemoryUniReader;

  explicit MemoryCarrier(MemoryCarrierOptions options = {});

  // MediaCarrier.
  platform::runtime::Task<std::expected<UniWriter, LaneIoError>> open_uni(wire::StreamIdent ident,
                                                                          LanePriority lane) const;
  platform::runtime::Task<std::expected<BiPair<MemoryCarrier>, LaneIoError>> accept_bi(LanePriority lane) const;
  std::optional<UnreliableRx> unreliable_rx() const;
  void close() const;
  platform::runtime::Task<void> close_joined() const;
  platform::runtime::Task<void> closed() const;
  void bind_capacity_feedback(const std::shared_ptr<feedback::SessionFeedback>& feedback) const;
  std::expected<void, LaneIoError> configure_dc_chunk_repair(UniWriter& writer, const DcChunkRepair& repair) const;
  bool dc_partial_probe_lane() const;
  bool wt_single_stream_probe_lane() const;
  bool wt_frame_probe_lane() const;
  bool key_write_abandons_older_units() const;
  bool video_lane_lossy() const;
  std::optional<bool> multistream_latched() const;
  void negotiate_multistream(bool advertised) const;

  // Test side.
  // The next lane the host opened, in order; nothing once closed and drained.
  platform::runtime::Task<std::optional<OpenedLane>> next_opened() const;
  std::size_t opened_count() const;
  // The viewer opens a bidirectional channel: answers the viewer's halves
  // (its writer reaches the host's reader and the other way round).
  std::pair<MemoryUniWriter, MemoryUniReader> viewer_open_bi(LanePriority lane) const;
  // The viewer sends an unreliable message; false when dropped (queue full,
  // nobody took the receiver yet is fine: it waits in the queue).
  bool viewer_send_unreliable(std::vector<std::uint8_t> message) const;
  void fail_next_open(LaneIoError error) const;
  // The viewer's side closed the session.
  void peer_close() const;
  bool is_closed() const;
  std::size_t close_calls() const;
  std::size_t feedback_binds() const;
  std::size_t repair_bindings() const;
  std::weak_ptr<feedback::SessionFeedback> bound_feedback() const;
  WireNegotiation& wire() const;

 private:
  std::shared_ptr<internal::CarrierState> s_;
};

static_assert(LaneWriter<MemoryUniWriter>);
static_assert(AbandonWrite<MemoryUniWriter>);
static_assert(LaneReader<MemoryUniReader>);
static_assert(MediaCarrier<MemoryCarrier>);
static_assert(MediaCarrier<SharedCarrier<MemoryCarrier>>);

}  // namespace tavric_host::carrier::testing
