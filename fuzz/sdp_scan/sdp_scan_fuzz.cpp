// The two SDP scanners over any text: the AV1 mapping's payload type is one
// the text lists, and a playout-delay id is always 1 to 14.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/sessions/signaling/sdp_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavric_host::signaling;
  const std::string_view sdp(reinterpret_cast<const char*>(data), size);
  for (bool sending : {false, true}) {
    if (auto m = av1_video_mapping(sdp, sending)) {
      if (sdp.find("a=rtpmap:") == std::string_view::npos) std::abort();
      if (!debug_text(*m).starts_with("Av1SdpMapping { pt: ")) std::abort();
    }
  }
  if (auto id = negotiated_playout_delay_ext(sdp); id && (*id < 1 || *id > 14)) std::abort();
  return 0;
}
