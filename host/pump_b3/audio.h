// The session's Opus audio lane: how it ended.
#pragma once

#include <cstdint>
#include <string>

namespace tavric_host::pump_b3::audio {

struct AudioEnd {
  enum class Kind : std::uint8_t { SourceClosed, NotServed, LaneFailed };
  Kind kind = Kind::SourceClosed;
  std::string text;  // LaneFailed

  static AudioEnd source_closed() { return {}; }
  static AudioEnd not_served() { return {Kind::NotServed, {}}; }
  static AudioEnd lane_failed(std::string t) { return {Kind::LaneFailed, std::move(t)}; }
  bool operator==(const AudioEnd&) const = default;
};

// "SourceClosed", "NotServed", "LaneFailed(\"...\")"
std::string describe_child_value(const AudioEnd& end);

}  // namespace tavric_host::pump_b3::audio
