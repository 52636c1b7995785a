// Whether a browser's SDP offer asks for a data-only connection: exactly
// one media section, and that one an application section. Checked before a
// peer connection is spent on the offer, and again when it is answered.
//
//   if (!webdata_rtc::data_only(offer)) return refuse("expected one data channel");
#pragma once

#include <string_view>

namespace tavric_host::webdata_rtc {

// Lines end at line feeds, one carriage return before it dropped. The first
// "m=" line must begin "m=application " (with the blank); any later "m="
// line, or none at all, makes it false.
bool data_only(std::string_view sdp);

}  // namespace tavric_host::webdata_rtc
