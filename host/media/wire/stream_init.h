// The INIT text that opens every video lane: one compact JSON object whose
// members are written in a fixed order, so the viewer (and our byte vectors)
// can compare it as text.
//
//   StreamInit init;
//   init.role = "base";
//   init.codec = "avc1.640028";
//   init.coded_width = 1920; init.coded_height = 1080; init.sid = 7; init.epoch = 1;
//   init.to_json();  // {"role":"base","codec":"avc1.640028","codedWidth":1920,...,"sid":7,"epoch":1}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavric_host::wire {

// The audio lane's INIT: fixed, written by the audio lane pump.
inline constexpr std::string_view kAudioInitJson = R"({"role":"audio","codec":"opus","sampleRate":48000,"channels":2})";

// JSON string escaping for text the host does not control (window labels,
// offer codecs): quotation mark, backslash, \t, \n, \r, and \u00XX for the
// other control characters; everything else passes as UTF-8. Ill-formed UTF-8
// becomes U+FFFD so the text stays valid JSON.
std::string json_escape(std::string_view text);

// What is being captured.
struct SourceIdent {
  bool window = false;  // clear: a display
  std::uint64_t id = 0;
  std::string label;

  // {"kind":"display"|"window","id":N,"label":"..."}
  std::string to_json() const;
  bool operator==(const SourceIdent&) const = default;
};

// The identity a forwarder carries for its stream.
struct StreamIdent {
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  std::optional<SourceIdent> source;
  bool operator==(const StreamIdent&) const = default;
};

struct ChromaHevcOffer {
  std::string codec;
  std::uint64_t token = 0;
};

struct StreamInit {
  // Role and codec are fixed identifiers and are written without escaping.
  std::string_view role;
  std::string_view codec;
  std::uint32_t coded_width = 0;
  std::uint32_t coded_height = 0;
  std::optional<std::uint32_t> src_width;
  std::optional<std::uint32_t> src_height;
  bool b3 = false;
  std::optional<bool> chroma444;
  std::uint32_t sid = 0;
  std::uint32_t epoch = 0;
  const SourceIdent* src = nullptr;  // not owned; written when set

  std::string to_json() const;
  // With an offer, "hevcOfferCodec" and "hevcOfferToken" are the last two
  // members; without one the text equals to_json().
  std::string to_json_with_chroma_hevc_offer(const std::optional<ChromaHevcOffer>& offer) const;
};

}  // namespace tavric_host::wire
