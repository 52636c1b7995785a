#include "host/lanes/lane_pump/native_pump/native_rtp_writer.h"

namespace tavric_host::lane_pump::native_pump {

platform::runtime::Task<std::expected<void, PumpError>> TrackRtpWriter::write_packet(
    const platform::webrtc::rtp::Packet& packet) const {
  auto written = co_await track_->write_rtp(packet);
  if (!written) co_return std::unexpected(written.error().message);
  co_return std::expected<void, PumpError>{};
}

}  // namespace tavric_host::lane_pump::native_pump
