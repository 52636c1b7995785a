// The repair streams of a native session and the feedback it hears. The tap
// keeps the writers of the session's retransmission ("video/rtx") and FlexFEC
// ("video/flexfec-03") streams in two slots, so the native path can write
// repair packets through them, and passes on the transport-wide feedback
// that arrives for the session.
//
//   auto tap = std::make_shared<native_rtp_feedback::RtxTap>(feedback_tx, heard);
//   registry.add(tap);
//   if (auto rtx = tap->rtx()) co_await rtx->writer->write(packet);
//
// Feedback is forwarded only once a repair stream is bound, and not when it
// names the protected media SSRC itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "host/policy/native_rtp_feedback/delivery_window.h"
#include "platform/runtime/mpsc.h"
#include "platform/webrtc/media/stages.h"
#include "platform/webrtc/rtcp/packet.h"

namespace tavric_host::native_rtp_feedback {

// A tapped repair stream.
struct RtxWriter {
  std::shared_ptr<platform::webrtc::media::RtpWriter> writer;
  std::uint32_t ssrc = 0;        // the repair stream's
  std::uint32_t media_ssrc = 0;  // the media stream it repairs
  std::uint8_t payload_type = 0;
};

// The session's one RTX sequence counter: created on first use from the
// first caller's last number, then shared by every writer on the repair
// stream (NACK repairs, copies, padding and probes), so no number repeats.
class RtxCounter {
 public:
  // The next number after the counter's last (wrapping after 65,535).
  std::uint16_t next(std::uint16_t seed_last);

 private:
  std::once_flag once_;
  std::atomic<std::uint16_t> value_{0};
};

// One repair stream's slot, shared with the session's statistics.
class RtxSlot {
 public:
  std::optional<RtxWriter> get() const;
  void set(RtxWriter writer);
  void clear_if(std::uint32_t ssrc, std::uint8_t payload_type, std::uint32_t media_ssrc);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::optional<RtxWriter> writer_;
};

class RtxTap final : public platform::webrtc::media::Stage {
 public:
  using FeedbackSender = platform::runtime::mpsc::UnboundedSender<platform::webrtc::rtcp::TransportFeedback>;

  RtxTap(FeedbackSender feedback_tx, std::shared_ptr<RtcpHeard> heard,
         std::shared_ptr<RtxSlot> rtx = std::make_shared<RtxSlot>(),
         std::shared_ptr<RtxSlot> fec = std::make_shared<RtxSlot>())
      : rtx_(std::move(rtx)), fec_(std::move(fec)), feedback_tx_(std::move(feedback_tx)), heard_(std::move(heard)) {}

  std::shared_ptr<platform::webrtc::media::RtpWriter> bind_local_stream(
      const platform::webrtc::media::StreamInfo& info,
      std::shared_ptr<platform::webrtc::media::RtpWriter> next) override;
  void unbind_local_stream(const platform::webrtc::media::StreamInfo& info) override;
  void on_rtcp(const std::vector<platform::webrtc::rtcp::Packet>& compound,
               platform::runtime::Instant arrival) override;
  void close() override;

  const std::shared_ptr<RtxSlot>& rtx() const noexcept { return rtx_; }
  const std::shared_ptr<RtxSlot>& fec() const noexcept { return fec_; }

 private:
  std::shared_ptr<RtxSlot> slot_for(const platform::webrtc::media::StreamInfo& info) const;

  std::shared_ptr<RtxSlot> rtx_, fec_;
  FeedbackSender feedback_tx_;
  std::shared_ptr<RtcpHeard> heard_;
};

}  // namespace tavric_host::native_rtp_feedback
