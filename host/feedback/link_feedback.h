// The latest link feedback a viewer sent for one lane; all zero until the
// lane's first report. Only the fields the ledger reads are named here.
#pragma once

#include <cstdint>

namespace tavric_host::feedback {

struct LinkFeedback {
  std::uint64_t first_ts_us = 0;  // 0: none
  std::uint64_t received_us = 0;  // 0: none
  std::uint32_t acked_fid = 0;

  bool operator==(const LinkFeedback&) const = default;
};

}  // namespace tavric_host::feedback
