#include "host/lanes/capacity_lane/marker_send.h"

namespace tavric_host::capacity_lane::internal {

std::uint64_t mixed_reserved_bytes(std::uint64_t framed, bool frame_lane) {
  // The probe header, and on data channels 8 bytes per started chunk.
  std::uint64_t bytes = framed + wire::kProbeHeadBytes;
  if (!frame_lane) bytes += 8 * ((bytes + kDcChunkBytes - 1) / kDcChunkBytes);
  return bytes;
}

LaneIoError marker_failure(std::uint32_t sid, std::string_view what, carrier::IoErrorKind kind) {
  std::string text = "sid " + std::to_string(sid) + ": capacity marker ";
  text += what;
  return LaneIoError{std::move(text), false, kind};
}

}  // namespace tavric_host::capacity_lane::internal
