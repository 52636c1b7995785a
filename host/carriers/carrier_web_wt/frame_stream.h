// The lane writer of a frame-stream video lane: to the pump it is one byte
// writer taking one lane frame per write; underneath every frame is a unit on
// a QUIC unidirectional stream of its own — open, stream header, frame, FIN,
// then wait for the transport's acknowledgement. A unit a newer key makes
// useless, or that the lane's bound pushes out, or that shutdown cancels, is
// reset so it stops costing the link, and its sequence number goes to the
// viewer in a tombstone datagram.
//
//   FrameStreamUni lane(session, gate, {.lane = 0, .priority = 0, .ident = {0, 1, {}}}, feedback);
//   co_await lane.write(init_frame);   // unit 0: INIT
//   co_await lane.write(key_frame);    // unit 1: INIT again (cached), unit 2: KEY
//   co_await lane.write(delta_frame);  // waits while 14 units are in flight
//   co_await lane.shutdown();          // resets what is left, tombstones, waits for the unit tasks
//
// The scheduler (`framestream_sched::UnitScheduler`, 16 streams) decides
// which units start, park or drop. Unit tasks run on their own and report
// back through an event channel; they never touch the lane, so dropping the
// lane only cancels them (they reset their streams and end).
//
// With a feedback book on a multistream lane, units whose frame the running
// frame capacity measurement booked carry its ticket: the book learns when
// they start and complete, or that they were abandoned. Under
// TAVRIC_WT_FRAME_CAPACITY_PROBE=1 a probe frame (kind 5) of this lane's
// stream goes out as a probe unit of its own (at most one at a time, raced
// against its deadline and the measurement's changes); probe frames of
// another stream or measurement are taken and sent nowhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host/carriers/framestream_sched/unit_scheduler.h"
#include "host/media/carrier/lane_io.h"
#include "host/media/wire/stream_init.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/task.h"

namespace tavric_host::feedback {
class SessionFeedback;
}  // namespace tavric_host::feedback

namespace tavric_host::carrier_web_wt {

class WtSession;

// Serialises every stream open of one session, in arrival order.
using OpenGate = platform::runtime::Mutex<>;

inline constexpr std::size_t kFrameStreamCap = 16;
inline constexpr std::size_t kAckOwnersBound = 4095;

struct FrameStreamConfig {
  std::uint8_t lane = 0;      // 0 base, 1 enhancement
  std::int32_t priority = 0;  // 0 base, −10 enhancement
  wire::StreamIdent ident;
  bool multistream = false;
  std::optional<std::string> peer;  // the viewer's IP, for logs
};

struct FrameTaskEvent {
  // probe_ended: the capacity probe task ended (its seq is unused).
  enum class Kind : std::uint8_t { finished, exited, probe_ended };
  Kind kind = Kind::finished;
  std::uint32_t seq = 0;
};

// The stream priority of one unit: the lane's, raised by
// TAVRIC_WT_KEY_PRIORITY (an integer ≥ 1) for INIT, KEY and RKEY units,
// saturating at the 32-bit limits.
std::int32_t unit_priority(std::int32_t lane_priority, std::uint8_t kind, std::optional<std::string_view> bump);

class FrameStreamUni {
 public:
  FrameStreamUni(std::shared_ptr<WtSession> session, std::shared_ptr<OpenGate> gate, FrameStreamConfig config,
                 std::weak_ptr<feedback::SessionFeedback> feedback);
  ~FrameStreamUni();
  FrameStreamUni(const FrameStreamUni&) = delete;
  FrameStreamUni& operator=(const FrameStreamUni&) = delete;

  // One lane frame; answers its whole length once the frame is a unit
  // (started, parked or dropped). Waits while 14 units are in flight unless
  // the frame is an INIT or a key.
  platform::runtime::Task<std::expected<std::size_t, carrier::LaneIoError>> write(std::span<const std::uint8_t> frame);
  platform::runtime::Task<std::expected<void, carrier::LaneIoError>> flush();
  // Cancels everything in flight (resets, tombstones) and waits until every
  // unit task has ended; a broken pipe when a unit had failed.
  platform::runtime::Task<std::expected<void, carrier::LaneIoError>> shutdown();
  // Gives the lane up at once: every unit in flight is reset and
  // tombstoned, nothing parked is sent, and later writes fail. The unit
  // tasks end on their own; `shutdown` still waits for them.
  void reset();

  const framestream_sched::UnitScheduler& scheduler() const noexcept { return sched_; }
  std::size_t live_tasks() const noexcept { return tasks_.size(); }
  // Bytes of frames the unit tasks still hold to write; a unit written and
  // waiting for its acknowledgement holds none.
  std::size_t unit_frame_bytes() const noexcept { return held_bytes_->load(std::memory_order_relaxed); }
  bool probe_running() const noexcept { return probe_task_.has_value(); }

 private:
  void drain_events();
  void handle(const FrameTaskEvent& e);
  void spawn_unit(framestream_sched::UnitClass cls, std::uint8_t kind, media_core::frame::SharedBytes bytes,
                  std::vector<std::uint32_t>& cancelled);
  void spawn_promoted(std::uint32_t seq, framestream_sched::UnitClass cls, media_core::frame::SharedBytes bytes,
                      framestream_sched::Notice notice);
  void spawn_probe(std::span<const std::uint8_t> frame);
  void send_tombstones(const std::vector<std::uint32_t>& seqs);
  void cancel_everything();
  // The kind of a failed lane's error: the viewer's own close once it closed
  // the session, a broken pipe while the session lives.
  carrier::IoErrorKind gone_kind() const;

  std::shared_ptr<WtSession> session_;
  std::shared_ptr<OpenGate> gate_;
  FrameStreamConfig config_;
  std::weak_ptr<feedback::SessionFeedback> feedback_;
  std::shared_ptr<std::atomic<bool>> pressure_;
  std::shared_ptr<std::atomic<bool>> failed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::size_t>> held_bytes_ = std::make_shared<std::atomic<std::size_t>>(0);
  framestream_sched::UnitScheduler sched_{kFrameStreamCap};
  std::vector<std::pair<std::uint32_t, platform::runtime::JoinHandle<void>>> tasks_;
  std::pair<platform::runtime::mpsc::UnboundedSender<FrameTaskEvent>, platform::runtime::mpsc::Receiver<FrameTaskEvent>>
      events_ = platform::runtime::mpsc::unbounded_channel<FrameTaskEvent>();
  std::optional<platform::runtime::JoinHandle<void>> probe_task_;
  std::optional<media_core::frame::SharedBytes> cached_init_;
  std::size_t depth_watermark_ = 0;
  bool shutdown_started_ = false;
  bool reset_ = false;
};

}  // namespace tavric_host::carrier_web_wt
