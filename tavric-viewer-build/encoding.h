// Compression negotiation and brotli for the viewer pages and assets.
//
//   if (encoding::accepts_br(req.header("accept-encoding"))) body = encoding::brotli_encode(page);
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavric_viewer_build::encoding {

// Whether an Accept-Encoding value allows brotli: the "br" item decides when
// present, else the last "*" item; a weight that does not parse accepts.
bool accepts_br(std::optional<std::string_view> accept_encoding);

// Brotli at quality 11 with a 4 MiB window. Slow: run it off the request path.
std::string brotli_encode(std::string_view bytes);

}  // namespace tavric_viewer_build::encoding
