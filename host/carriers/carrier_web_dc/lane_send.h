// The send path of a data-channel lane: every message a lane writer puts
// into its channel waits for the carrier's pacer (video lanes), is priced in
// physical bytes, waits for the association's admission, is charged to the
// write's physical unit and is written into the SCTP stream; each wait is
// bounded by the message's deadline and re-checks every 2 ms that the media
// unit is still wanted.
//
//   MessageSend m{.channel = ch, .message = chunk, .deadline = deadline, .admission = adm, .pacer = pacer,
//                 .plan = plan, .unit = unit, .priority = LanePriority::Video};
//   auto sent = co_await send_message(std::move(m));      // (reservation, paced µs)
//   co_await send_all(identity, plan, ch, buffer, adm, pacer, /*unit_kind=*/1, LanePriority::Control);
//
// `LaneChannel` is the one data channel as the send path needs it (the
// stack's channel and association behind it); `RecoveryTransportHooks` are
// the SCTP transport's recovery queries a chunked lane asks.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/carriers/carrier_web_dc/admission.h"
#include "host/carriers/carrier_web_dc/custody.h"
#include "host/carriers/carrier_web_dc/pacer.h"
#include "host/carriers/carrier_web_dc/physical.h"
#include "host/media/carrier/lane_io.h"
#include "host/media/carrier/lane_priority.h"
#include "host/media/carrier/media_write.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"

namespace platform::webrtc::sctp {
class SctpTransport;
}

namespace tavric_host::carrier_web_dc {

inline constexpr std::uint64_t kUnadmittedWindow = 262144;

// What one message of n bytes costs below the SCTP stream: its DATA chunks
// and the DTLS record each chunk's packet takes.
struct MessageFraming {
  std::vector<custody::FragmentGeometry> geometry;
  std::vector<std::uint64_t> records;
};

// One outgoing data channel and the association under it.
class LaneChannel {
 public:
  virtual ~LaneChannel() = default;
  virtual const std::string& label() const = 0;
  virtual std::uint16_t stream_id() const = 0;
  virtual std::optional<std::uint16_t> packet_lifetime_ms() const = 0;
  // Bytes handed to the channel and not yet in the association's queue.
  virtual std::uint64_t buffered() const = 0;
  // The longest message the viewer takes (its a=max-message-size); none:
  // no limit.
  virtual std::optional<std::uint64_t> max_message_size() const { return std::nullopt; }
  // The stack's errors (channel not open) are plain; a gone transport
  // ("physical transport gone") or unusable DTLS ("negotiated DTLS framing
  // unavailable") are retired media writes.
  virtual std::expected<MessageFraming, carrier::LaneIoError> framing(std::size_t bytes) const = 0;
  // One binary message into the SCTP stream with its custody. A message
  // sent without an account is in buffered() from the call on, not from
  // when the returned task first runs.
  virtual platform::runtime::Task<std::expected<void, carrier::LaneIoError>> send(
      std::vector<std::uint8_t> message, std::optional<std::uint32_t> lifetime_ms,
      std::shared_ptr<custody::Accounting> account) = 0;
  // Closes the channel (at once when already closed).
  virtual std::expected<void, carrier::LaneIoError> close() = 0;
  // Why no write can go on this channel any more (it is no longer open, or
  // its connection ended); none while it is open. A write waiting for room
  // asks it at each look, so a close ends the wait at once instead of at
  // the write's deadline.
  virtual std::optional<carrier::LaneIoError> gone() const { return std::nullopt; }

  // Held by a sender without admission from its look at buffered() to the
  // send() that counts its message: two senders on one channel never both
  // decide on the same amount.
  std::mutex& unadmitted_decision() const noexcept { return unadmitted_decision_; }

 private:
  mutable std::mutex unadmitted_decision_;
};

// The lane's SCTP transport as its recovery needs it. None of these waits
// for the association's lock: busy or gone answers nothing.
class RecoveryTransportHooks {
 public:
  virtual ~RecoveryTransportHooks() = default;
  virtual std::optional<platform::runtime::Duration> smoothed_rtt() const = 0;
  virtual std::optional<std::uint64_t> try_abandoned_chunks(std::uint16_t stream) const = 0;
  // Retires the stream's queued messages that have not started; their bytes.
  virtual platform::runtime::Task<std::uint64_t> abandon_stream_backlog(std::uint16_t stream) = 0;
};

// Over the stack's transport, reached each time through `resolve` (null
// once the connection is gone).
class SctpRecoveryHooks final : public RecoveryTransportHooks {
 public:
  explicit SctpRecoveryHooks(std::function<platform::webrtc::sctp::SctpTransport*()> resolve)
      : resolve_(std::move(resolve)) {}
  std::optional<platform::runtime::Duration> smoothed_rtt() const override;
  std::optional<std::uint64_t> try_abandoned_chunks(std::uint16_t stream) const override;
  platform::runtime::Task<std::uint64_t> abandon_stream_backlog(std::uint16_t stream) override;

 private:
  std::function<platform::webrtc::sctp::SctpTransport*()> resolve_;
};

// The writer's physical identity: whether its capacity profile still holds
// the INIT it was taken under, and its lane ids.
struct LaneIdentity {
  // The source the lane's units come from: its repair handle's source
  // generation, else the "sourceOwner" of its INIT.
  std::optional<std::uint64_t> owner;
  std::function<bool()> current;
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
};

// The pacing wait of one message of `bytes` (the pacer's lock is held until
// it is over, so paced lanes pass in arrival order); the µs waited.
platform::runtime::Task<std::expected<std::uint64_t, carrier::LaneIoError>> pace(
    std::shared_ptr<DcPacer> pacer, std::uint64_t bytes, platform::runtime::Instant deadline,
    std::optional<carrier::MediaWritePlan> plan);

// The physical unit all messages of one write are charged under; none
// without a work reservation or before the route is bound.
platform::runtime::Task<std::expected<std::optional<physical::Unit>, carrier::LaneIoError>> lane_physical_unit(
    LaneIdentity identity, platform::runtime::Instant deadline, const WorkReservation* work,
    std::optional<carrier::MediaWritePlan> plan, std::optional<std::uint16_t> packet_lifetime_ms,
    std::uint8_t unit_kind, const LaneChannel* channel = nullptr);

struct MessageSend {
  std::shared_ptr<LaneChannel> channel;
  std::vector<std::uint8_t> message;
  std::optional<std::uint32_t> unit_lifetime_ms;
  platform::runtime::Instant deadline{};
  std::shared_ptr<AssociationAdmission> admission;
  std::shared_ptr<DcPacer> pacer;
  std::optional<carrier::MediaWritePlan> plan;
  std::shared_ptr<std::atomic<bool>> probe_flag;
  std::optional<physical::Unit> unit;
  bool expedite = false;
  carrier::LanePriority priority = carrier::LanePriority::Video;
};

struct MessageSent {
  std::optional<MessageReservation> reservation;
  std::uint64_t paced_us = 0;
};

platform::runtime::Task<std::expected<MessageSent, carrier::LaneIoError>> send_message(MessageSend m);

// The longest message a lane writes on the channel: 16,384 bytes, or the
// viewer's a=max-message-size when that is smaller.
std::size_t lane_message_bytes(const LaneChannel& channel) noexcept;

// An unchunked write: one commitment, one physical unit, the buffer as
// messages of at most lane_message_bytes.
platform::runtime::Task<std::expected<void, carrier::LaneIoError>> send_all(
    LaneIdentity identity, std::optional<carrier::MediaWritePlan> plan, std::shared_ptr<LaneChannel> channel,
    std::vector<std::uint8_t> buffer, std::shared_ptr<AssociationAdmission> admission, std::shared_ptr<DcPacer> pacer,
    std::uint8_t unit_kind, carrier::LanePriority priority);

}  // namespace tavric_host::carrier_web_dc
