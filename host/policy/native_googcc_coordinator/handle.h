// The shared front of one native session's GoogCC coordinator: the bounded
// inbox (64 messages) through which every packet, RTCP datagram and
// retirement reaches the release owner, the stop flag and cancellation token
// that end it, the controller session and the session's source work.
//
//   auto [id, answer] = *co_await handle.enqueue_packet(std::move(wire), meta);
//   auto result = co_await std::move(answer);            // Written, Withdrawn, ... or an error text
//   handle.observe_feedback(rtcp, arrived);              // never waits; a full inbox stops the sender
//
// Handles are cheap copies of one shared state; the last one dropped stops
// the sender ("last-handle-dropped"). Only the first stop reason of a
// session is logged; every request cancels the token.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "googcc/src/feedback.h"
#include "googcc/src/session.h"
#include "host/media/native_recovery_timeline/timeline.h"
#include "host/media/native_source_work/work.h"
#include "host/policy/native_googcc_release/wire_packet.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/mutex.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/error.h"

namespace tavric_host::native_googcc_coordinator {

template <typename T>
using Result = platform::webrtc::Result<T>;
using native_googcc_release::Answer;
using native_googcc_release::SendMetadata;
using native_googcc_release::WirePacket;
using native_googcc_release::WriteResult;

inline constexpr std::size_t kInboxCapacity = 64;
inline constexpr std::uint64_t kIdentityLimit = std::uint64_t{1} << 63U;

using RetireAnswer = std::expected<void, std::string>;

struct QueuePacket {
  WirePacket wire;
  SendMetadata metadata;
  std::uint64_t original_id = 0;
  platform::runtime::oneshot::Sender<Answer> answer;
};
struct RtcpFeedback {
  tavric_googcc::feedback::FeedbackRecord record;
};
struct RetireOriginal {
  std::uint64_t original_id = 0;
  platform::runtime::oneshot::Sender<RetireAnswer> answer;
};
using Message = std::variant<QueuePacket, RtcpFeedback, RetireOriginal>;

// The stop half every guard of the native path holds.
struct Stop {
  platform::runtime::CancellationToken token;
  std::shared_ptr<std::atomic<bool>> requested = std::make_shared<std::atomic<bool>>(false);
  // Whether the first stop was the explicit one ("explicit-stop": the stack
  // unbinding the stream or closing, or the root after its RTP/RTCP
  // controller ended).
  std::shared_ptr<std::atomic<bool>> explicit_stop = std::make_shared<std::atomic<bool>>(false);
};

// Swaps the flag; logs "native sender stop requested" with the reason only
// the first time (at info for an ordinary end, see `ordinary_stop`, else at
// warning), and cancels the token every time. `explicit_stop`, when given,
// is set when the first reason is "explicit-stop".
void request_stop(const platform::runtime::CancellationToken& token, std::atomic<bool>& requested,
                  std::string_view reason, std::atomic<bool>* explicit_stop = nullptr);
// The reasons of a session's ordinary end: its root's "explicit-stop" and
// its source work's close ("source-work-closed").
bool ordinary_stop(std::string_view reason) noexcept;

// Where a session's timeline rows go: its root and the timeline (the
// process-wide one when none is given).
struct TimelineRoot {
  std::uint64_t root = 0;
  std::shared_ptr<native_recovery_timeline::Timeline> timeline;

  void record(std::uint8_t channel, std::uint8_t kind, std::initializer_list<std::int64_t> values) const;
  // Channel 27, kind 81, then the root's recording frozen.
  void abandoned(std::initializer_list<std::int64_t> values) const;
  std::int64_t stamp(platform::runtime::Instant at) const;

 private:
  std::shared_ptr<native_recovery_timeline::Timeline> target() const;
};

class HandleInner {
 public:
  HandleInner(platform::runtime::mpsc::Sender<Message> inbox, Stop stop, tavric_googcc::session::Session session,
              TimelineRoot timeline, std::optional<native_source_work::Work> work)
      : inbox(std::move(inbox)),
        stop(std::move(stop)),
        session(std::move(session)),
        timeline(std::move(timeline)),
        work(std::move(work)) {}
  HandleInner(const HandleInner&) = delete;
  HandleInner& operator=(const HandleInner&) = delete;
  ~HandleInner();

  platform::runtime::mpsc::Sender<Message> inbox;
  Stop stop;
  tavric_googcc::session::Session session;
  TimelineRoot timeline;
  std::optional<native_source_work::Work> work;
  platform::runtime::Mutex<std::uint64_t> next_id{1};
};

class Handle {
 public:
  explicit Handle(std::shared_ptr<HandleInner> inner) : inner_(std::move(inner)) {}

  struct Enqueued {
    std::uint64_t original_id = 0;
    platform::runtime::oneshot::Receiver<Answer> answer;
  };
  platform::runtime::Task<Result<Enqueued>> enqueue_packet(WirePacket wire, SendMetadata metadata) const;
  platform::runtime::Task<Result<WriteResult>> write_fec(WirePacket wire, SendMetadata metadata) const;
  // Audio: the packet's release check is the writer's own check and then the
  // audio permit still being current.
  platform::runtime::Task<Result<WriteResult>> write_audio(WirePacket wire, SendMetadata metadata,
                                                           std::function<bool()> permit_current) const;
  void observe_feedback(std::vector<std::uint8_t> bytes, platform::runtime::Instant arrived) const;
  Result<void> stop_on_work_close(const native_source_work::Work& work) const;
  void stop_original_scope(std::uint32_t ssrc, std::uint16_t sequence, std::uint32_t timestamp, std::uint64_t frame_id,
                           std::string_view stage, std::optional<std::string> error) const;
  Result<std::int64_t> deadline(platform::runtime::Instant at) const;
  void request_stop(std::string_view reason) const;
  // The first stop asked for was "explicit-stop".
  bool stopped_explicitly() const { return inner_->stop.explicit_stop->load(std::memory_order_acquire); }

  const std::shared_ptr<HandleInner>& inner() const { return inner_; }
  // The same coordinator exactly when the shared state is the same.
  bool same(const Handle& other) const { return inner_ == other.inner_; }
  const TimelineRoot& timeline() const { return inner_->timeline; }
  const Stop& stop() const { return inner_->stop; }
  const tavric_googcc::session::Session& session() const { return inner_->session; }
  const platform::runtime::mpsc::Sender<Message>& inbox() const { return inner_->inbox; }

 private:
  std::shared_ptr<HandleInner> inner_;
};

platform::webrtc::Error error(std::string text);

}  // namespace tavric_host::native_googcc_coordinator
