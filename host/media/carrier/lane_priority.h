// The class of a lane: which of the session's traffic a stream or channel
// carries. Its numeric value is its rank (lower is more urgent); carriers map
// it to their own send priority, admission to its waiter classes.
//
//   lane_priority_name(LanePriority::VideoEnhancement);  // "VideoEnhancement"
#pragma once

#include <cstdint>
#include <string_view>

namespace tavric_host::carrier {

enum class LanePriority : std::uint8_t {
  Control = 0,           // the viewer's control channel
  Audio = 1,             // the Opus audio lane
  Video = 2,             // a base video lane
  VideoEnhancement = 3,  // a chroma (enhancement) video lane
  Bulk = 4,              // the bulk channel, a second bidirectional channel
};

constexpr std::string_view lane_priority_name(LanePriority p) noexcept {
  switch (p) {
    case LanePriority::Control: return "Control";
    case LanePriority::Audio: return "Audio";
    case LanePriority::Video: return "Video";
    case LanePriority::VideoEnhancement: return "VideoEnhancement";
    case LanePriority::Bulk: return "Bulk";
  }
  return "Unknown";
}

}  // namespace tavric_host::carrier
