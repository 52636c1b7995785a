/*
 * Turns the way an audio lane ended into text; only a failed lane carries its own message, wrapped
 * in quotes.
 */
#include "host/pump_b3/audio.h"

namespace tavric_host::pump_b3::audio {

std::string describe_child_value(const AudioEnd& end) {
  switch (end.kind) {
    case AudioEnd::Kind::SourceClosed: return "SourceClosed";
    case AudioEnd::Kind::NotServed: return "NotServed";
    case AudioEnd::Kind::LaneFailed: break;
  }
  return "LaneFailed(\"" + end.text + "\")";
}

}  // namespace tavric_host::pump_b3::audio
