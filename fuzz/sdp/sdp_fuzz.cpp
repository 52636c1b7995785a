// Session descriptions as a hostile peer writes them. What reads must write
// and read back the same; every rtpmap, fmtp, rtcp-fb and extmap of it is
// read or refused (never a crash); nothing over the size limit reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/webrtc/sdp/session_description.h"

using namespace platform::webrtc::sdp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = SessionDescription::parse(text);
  if (!d) return 0;
  if (size > kMaxDescriptionSize) std::abort();
  auto back = SessionDescription::parse(d->to_string());
  if (!back || !(*back == *d)) std::abort();
  for (const auto& m : d->media) {
    for (auto v : m.attributes_named("rtpmap")) (void)parse_rtpmap(v);
    for (auto v : m.attributes_named("fmtp"))
      if (auto f = parse_fmtp(v)) (void)f->parameter("apt");
    for (auto v : m.attributes_named("rtcp-fb")) (void)parse_rtcp_feedback(v);
    for (auto v : m.attributes_named("extmap")) (void)parse_extmap(v);
  }
  return 0;
}
