// The viewer's subject as the edge relays it in "x-tavric-source-subject":
// URL-safe base64 without padding (the leftover bits of the last character
// zero) of 1 to 512 bytes of UTF-8. The header's bytes must be tabs or
// printable ASCII. Any other value is refused, and the route answers 403
// "source catalog unavailable" whatever the reason.
//
//   auto subject = decode_source_subject(header);   // none: refuse
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavric_host::source_discovery {

inline constexpr std::string_view kSubjectHeader = "x-tavric-source-subject";
inline constexpr std::size_t kMaxSubjectBytes = 512;

std::optional<std::string> decode_source_subject(std::string_view header);

}  // namespace tavric_host::source_discovery
