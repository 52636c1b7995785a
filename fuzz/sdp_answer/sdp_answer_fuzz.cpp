// Offers as a hostile viewer writes them, answered by a native-path engine:
// an offer is answered or refused with a text, never a crash; an answer has
// one section per offered one, reads back as itself, and names only payload
// types and extension ids the offer gave for that section.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/webrtc/media/answer.h"

using namespace platform::webrtc;
using namespace platform::webrtc::media;

namespace {

const MediaEngine& engine() {
  static const MediaEngine e = [] {
    MediaEngine m;
    (void)m.register_default_codecs();
    for (auto [media, rtx] : {std::pair{102, 103}, {127, 121}, {125, 107}, {108, 109}, {41, 117}})
      (void)m.register_codec({.mime_type = "video/rtx",
                              .clock_rate = 90000,
                              .fmtp = "apt=" + std::to_string(media),
                              .payload_type = static_cast<std::uint8_t>(rtx)},
                             MediaKind::video);
    m.register_feedback({"nack", ""}, MediaKind::video);
    m.register_feedback({"nack", "pli"}, MediaKind::video);
    m.register_feedback({"transport-cc", ""}, MediaKind::video);
    (void)m.register_header_extension(std::string(kTransportWideCcUri), MediaKind::video);
    return m;
  }();
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto offer = sdp::SessionDescription::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!offer) return 0;
  AnswerOptions o{.ice_ufrag = "fuzz", .ice_pwd = "fuzzfuzzfuzzfuzzfuzzfuzz", .fingerprint = {"sha-256", "AA"}};
  o.tracks = {{MediaKind::audio, "audio", "tavric-audio", 1, std::nullopt},
              {MediaKind::video, "video", "tavric-video", 2, 3}};
  auto a = create_answer(*offer, engine(), o);
  if (!a) {
    if (a.error().message.empty()) std::abort();
    return 0;
  }
  if (a->sections.size() != offer->media.size() || a->description.media.size() != offer->media.size()) std::abort();
  auto back = sdp::SessionDescription::parse(a->description.to_string());
  if (!back || !(*back == a->description)) std::abort();
  for (const auto& s : a->sections) {
    const auto& m = offer->media[s.index];
    // A payload type is a number: an offer may write it "09" where the answer writes 9.
    for (const auto& c : s.codecs)
      if (std::none_of(m.formats.begin(), m.formats.end(), [&](const std::string& f) {
            unsigned value = 0;
            const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), value);
            return ec == std::errc{} && end == f.data() + f.size() && value == c.payload_type;
          }))
        std::abort();
    for (const auto& e : s.extensions) {
      bool offered = false;
      for (auto v : m.attributes_named("extmap"))
        if (auto x = sdp::parse_extmap(v); x && x->id == e.id && x->uri == e.uri) offered = true;
      if (!offered) std::abort();
    }
    if (s.accepted != (a->description.media[s.index].port != 0)) std::abort();
  }
  return 0;
}
