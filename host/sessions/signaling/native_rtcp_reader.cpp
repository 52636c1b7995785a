/*
 * Carries the video's share of incoming RTCP from the connection's read task to the controller
 * through a bounded queue. on_rtcp filters each compound down to one media SSRC and queues what is
 * left, while the reader, which takes over the receiving end, awaits the batches. The SSRC has to
 * be set before anything passes, and close ends the flow by dropping the sending end.
 */
#include "host/sessions/signaling/native_rtcp_reader.h"

#include <utility>

namespace tavric_host::signaling {

namespace {

namespace rt = platform::runtime;
using Batch = std::vector<rtcp::Packet>;
using ReadResult = std::expected<Batch, std::string>;

class StageRtcpReader final : public RtcpReader {
 public:
  explicit StageRtcpReader(rt::mpsc::Receiver<Batch> rx) : rx_(std::move(rx)) {}
  rt::Task<ReadResult> read() override {
    auto batch = co_await rx_.recv();
    if (!batch) co_return std::unexpected(std::string(kSenderStopped));
    co_return std::move(*batch);
  }

 private:
  rt::mpsc::Receiver<Batch> rx_;
};

// A receiver report reduced to the blocks about `ssrc`.
std::optional<rtcp::ReceiverReport> report_for(const rtcp::ReceiverReport& report, std::uint32_t ssrc) {
  rtcp::ReceiverReport kept;
  // Keeps the reporter's own SSRC, so the reduced report still names who sent it.
  kept.ssrc = report.ssrc;
  for (const auto& block : report.reports) {
    if (block.ssrc == ssrc) kept.reports.push_back(block);
  }
  if (kept.reports.empty()) return std::nullopt;
  return kept;
}

}  // namespace

Batch packets_for_sender(const Batch& compound, std::uint32_t media_ssrc) {
  Batch out;
  for (const auto& packet : compound) {
    if (const auto* nack = std::get_if<rtcp::Nack>(&packet)) {
      if (nack->media_ssrc == media_ssrc) out.push_back(packet);
    } else if (const auto* pli = std::get_if<rtcp::PictureLossIndication>(&packet)) {
      if (pli->media_ssrc == media_ssrc) out.push_back(packet);
    } else if (const auto* twcc = std::get_if<rtcp::TransportFeedback>(&packet)) {
      if (twcc->media_ssrc == media_ssrc) out.push_back(packet);
    } else if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&packet)) {
      if (auto kept = report_for(*rr, media_ssrc)) out.emplace_back(std::move(*kept));
    }
  }
  return out;
}

SenderRtcpStage::SenderRtcpStage() {
  auto [tx, rx] = rt::mpsc::channel<Batch>(kRtcpBatchQueue);
  tx_.emplace(std::move(tx));
  rx_.emplace(std::move(rx));
}

std::shared_ptr<RtcpReader> SenderRtcpStage::reader() {
  const std::lock_guard lock(mutex_);
  if (!rx_) return nullptr;
  auto reader = std::make_shared<StageRtcpReader>(std::move(*rx_));
  // Moving out of an optional leaves it engaged, so without this reset a second call would hand
  // out a reader on an emptied receiver.
  rx_.reset();
  return reader;
}

void SenderRtcpStage::on_rtcp(const Batch& compound, rt::Instant /*arrival*/) {
  const std::uint32_t ssrc = media_ssrc_.load(std::memory_order_acquire);
  // Zero means that no SSRC has been set yet.
  if (ssrc == 0) return;
  Batch batch = packets_for_sender(compound, ssrc);
  if (batch.empty()) return;
  // Filtering is done before the lock is taken; the lock keeps close from destroying the sender
  // during try_send.
  const std::lock_guard lock(mutex_);
  if (!tx_) return;
  // Only a full queue counts as a drop; a closed one means that the reading side has gone.
  if (auto sent = tx_->try_send(std::move(batch)); !sent && !sent.error().is_closed()) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

void SenderRtcpStage::close() {
  const std::lock_guard lock(mutex_);
  tx_.reset();
}

}  // namespace tavric_host::signaling
