// The latest link feedback a viewer sent for one lane; all zero until the
// lane's first report.
#pragma once

#include <cstdint>

namespace tavric_host::feedback {

struct LinkFeedback {
  std::uint64_t first_ts_us = 0;  // the report's paint time stamp ("pts"); 0: none
  std::uint64_t received_us = 0;  // when the host accepted it (wall µs); 0: none
  std::uint32_t acked_fid = 0;    // the highest frame id received ("rfid")
  std::uint64_t reports = 0;      // accepted reports of the lane so far
  // When the host accepted the report whose paint stamp last changed (wall
  // µs): the viewer had painted since the report before; 0: never.
  std::uint64_t painted_us = 0;

  bool operator==(const LinkFeedback&) const = default;
};

}  // namespace tavric_host::feedback
