// One viewer presentation report on the native RTP path: which frame the
// viewer presented for a binding, or that an anchored frame never came.
// Control messages carry it; the native presentation applies it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavric_host::native_present {

struct PresentationReport {
  std::string binding;
  std::string id;  // decimal text of the viewer's report counter, echoed back
  std::uint32_t rtp_ts = 0;
  std::optional<std::string> episode;
  bool unavailable = false;

  // An independent copy with its own texts.
  PresentationReport clone() const;

  bool operator==(const PresentationReport&) const = default;
};

}  // namespace tavric_host::native_present
