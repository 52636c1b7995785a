// A QR code (error-correction level M, smallest version that fits) drawn as
// SVG for the Access page: no quiet zone, modules of ceil(160 / n) pixels
// (at least 1) for n modules a side, one white rect and one black path.
//
//   auto svg = qr_svg("https://edge.example/h/1");   // nothing when too long
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavric_app::shell {

std::optional<std::string> qr_svg(std::string_view text);

}  // namespace tavric_app::shell
