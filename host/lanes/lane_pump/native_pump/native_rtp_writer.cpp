#include "host/lanes/lane_pump/native_pump/native_rtp_writer.h"

#include <utility>

namespace tavric_host::lane_pump::native_pump {

TrackRtpWriter::TrackRtpWriter(std::shared_ptr<platform::webrtc::media::StaticRtpTrack> track)
    : track_(std::move(track)), bound_seen_(track_->binding().has_value()) {}

platform::runtime::Task<std::expected<void, PumpError>> TrackRtpWriter::write_packet(
    const platform::webrtc::rtp::Packet& packet) const {
  auto written = co_await track_->write_rtp(packet);
  if (!written) co_return std::unexpected(written.error().message);
  bound_seen_.store(true, std::memory_order_relaxed);
  co_return std::expected<void, PumpError>{};
}

bool TrackRtpWriter::media_ended() const {
  return bound_seen_.load(std::memory_order_relaxed) && !track_->binding().has_value();
}

}  // namespace tavric_host::lane_pump::native_pump
