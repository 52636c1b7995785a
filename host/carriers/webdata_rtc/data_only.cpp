/*
 * Scans the text line by line through views, without copying or parsing it, and stops at the first
 * disqualifying line.
 */
#include "host/carriers/webdata_rtc/data_only.h"

namespace tavric_host::webdata_rtc {

bool data_only(std::string_view sdp) {
  bool seen = false;
  while (!sdp.empty()) {
    const auto end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    // A last line without a line feed is still examined; emptying `sdp` then ends the loop.
    sdp = end == std::string_view::npos ? std::string_view{} : sdp.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() < 2 || !line.starts_with("m=")) continue;
    if (seen) return false;
    if (line.size() < 14 || !line.starts_with("m=application ")) return false;
    seen = true;
  }
  return seen;
}

}  // namespace tavric_host::webdata_rtc
