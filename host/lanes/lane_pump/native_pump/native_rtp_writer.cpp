/*
 * Adapts the shared video track to the pump's writer interface. Writes run inside the caller's
 * task, and the bound and ended answers are asked of the track each time, so nothing is cached
 * here.
 */
#include "host/lanes/lane_pump/native_pump/native_rtp_writer.h"

#include <utility>

namespace tavric_host::lane_pump::native_pump {

TrackRtpWriter::TrackRtpWriter(std::shared_ptr<platform::webrtc::media::StaticRtpTrack> track)
    : track_(std::move(track)) {}

platform::runtime::Task<std::expected<void, PumpError>> TrackRtpWriter::write_packet(
    const platform::webrtc::rtp::Packet& packet) const {
  auto written = co_await track_->write_rtp(packet);
  // Only the error's message text is passed on.
  if (!written) co_return std::unexpected(written.error().message);
  co_return std::expected<void, PumpError>{};
}

bool TrackRtpWriter::media_bound() const { return track_->binding().has_value(); }

bool TrackRtpWriter::media_ended() const { return track_->unbound_after_binding(); }

}  // namespace tavric_host::lane_pump::native_pump
