// The RTCP a native session's viewer sends about its video stream, read the
// way the controller reads it: one batch of packets per datagram, holding
// only what names the video sender's media SSRC (its NACKs, picture-loss
// indications, transport-wide feedback, and the receiver reports' blocks of
// that stream).
//
// `SenderRtcpStage` is a wire stage of the connection: the stack hands it
// every incoming RTCP compound on its read task, and it queues the video's
// share without waiting (at most 64 batches; a full queue drops the newest
// and counts it). `StageRtcpReader` is the controller's reader over it; once
// the stage closes (the connection's media ended) a read fails with
// "native video sender stopped".
//
//   auto stage = std::make_shared<SenderRtcpStage>();
//   media.wire_stages.push_back(stage);            // before the connection exists
//   stage->set_media_ssrc(sender->encoding().ssrc);
//   auto reader = stage->reader();                 // one per stage
//   auto batch = co_await reader->read();
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "host/sessions/signaling/native_rtp_controller.h"
#include "platform/runtime/mpsc.h"
#include "platform/webrtc/media/stages.h"

namespace tavric_host::signaling {

inline constexpr std::size_t kRtcpBatchQueue = 64;
inline constexpr std::string_view kSenderStopped = "native video sender stopped";

// The packets of `compound` about `media_ssrc`: receiver reports keep only
// that stream's blocks (none left: the report goes), other kinds go.
std::vector<rtcp::Packet> packets_for_sender(const std::vector<rtcp::Packet>& compound, std::uint32_t media_ssrc);

class SenderRtcpStage final : public platform::webrtc::media::Stage {
 public:
  SenderRtcpStage();

  // The video sender's media SSRC; nothing is queued before it is set.
  void set_media_ssrc(std::uint32_t ssrc) noexcept { media_ssrc_.store(ssrc, std::memory_order_release); }
  // The reader of the queue; the second call gets none.
  std::shared_ptr<RtcpReader> reader();
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

  void on_rtcp(const std::vector<rtcp::Packet>& compound, platform::runtime::Instant arrival) override;
  void close() override;

 private:
  using Batch = std::vector<rtcp::Packet>;
  std::atomic<std::uint32_t> media_ssrc_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::mutex mutex_;
  std::optional<platform::runtime::mpsc::Sender<Batch>> tx_;
  std::optional<platform::runtime::mpsc::Receiver<Batch>> rx_;
};

}  // namespace tavric_host::signaling
