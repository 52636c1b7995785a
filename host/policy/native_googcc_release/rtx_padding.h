// The padding the pacer asks for when no probe owner builds it: a
// padding-only RTP packet (RFC 3550 §5.1) on the session's RTX stream,
// numbered from the session's RTX sequence counter and stamped with the
// writers' current RTP timestamp. The packet carries no transport-wide
// sequence; the physical write adds it.
//
//   PaddingSource source = rtx_padding(stats, binding, generation, 1, timestamp);
//   Result<WirePacket> packet = (*source)(emission);   // type 2, packetId < 0, 1..255 bytes
//
// Once the generation cell leaves the expected value, every request fails
// with "padding binding retired".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "googcc/src/lib/response.h"
#include "host/policy/native_googcc_release/statistics.h"
#include "host/policy/native_googcc_release/wire_packet.h"

namespace tavric_host::native_googcc_release {

using platform::webrtc::Result;

struct RtxBinding {
  std::shared_ptr<platform::webrtc::media::RtpWriter> downstream;
  std::uint32_t ssrc = 0;
  std::uint8_t payload_type = 0;
};

using PaddingSource = std::shared_ptr<const std::function<Result<WirePacket>(const tavric_googcc::Emission&)>>;

PaddingSource rtx_padding(std::weak_ptr<SessionStatistics> stats, RtxBinding binding,
                          std::shared_ptr<const std::atomic<std::uint64_t>> generation, std::uint64_t expected,
                          std::shared_ptr<const std::atomic<std::uint32_t>> timestamp);

}  // namespace tavric_host::native_googcc_release
