#include "tavric-app/shell/qr_svg.h"

#ifndef TAVRIC_SHELL_NO_QRENCODE
#include <qrencode.h>
#endif

#include <algorithm>
#include <memory>

namespace tavric_app::shell {

#ifdef TAVRIC_SHELL_NO_QRENCODE

// Built without the encoder: no code for any text.
std::optional<std::string> qr_svg(std::string_view /*text*/) { return std::nullopt; }

#else

std::optional<std::string> qr_svg(std::string_view text) {
  // 8-bit data: the encoder takes the bytes as they are, NULs included.
  const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return std::nullopt;
  const int n = code->width;
  const int size = std::max(1, (160 + n - 1) / n);
  const std::string side = std::to_string(n * size);
  std::string svg = R"(<?xml version="1.0" standalone="yes"?>)";
  svg += R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")" + side + R"(" height=")" + side +
         R"(" viewBox="0 0 )" + side + " " + side + R"(" shape-rendering="crispEdges">)";
  svg += R"(<rect x="0" y="0" width=")" + side + R"(" height=")" + side + R"(" fill="#fff"/>)";
  svg += R"(<path fill="#000" d=")";
  const std::string step = std::to_string(size);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // The low bit of each module is its colour.
      if ((code->data[y * n + x] & 1) == 0) continue;
      const std::string left = std::to_string(x * size);
      const std::string top = std::to_string(y * size);
      svg.append("M").append(left).append(" ").append(top).append("h").append(step);
      svg.append("v").append(step).append("H").append(left).append("V").append(top);
    }
  }
  svg += R"("/></svg>)";
  return svg;
}

#endif

}  // namespace tavric_app::shell
