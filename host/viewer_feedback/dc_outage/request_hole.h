// A receive hole that a viewer reports on a data-channel lane: the lane's
// repair-owner identity (echoed as the decimal texts the host announced) and
// the lane sequence number where the hole begins.
#pragma once

#include <cstdint>
#include <string>

namespace tavric_host::dc_outage {

struct RequestHole {
  std::string session;
  std::string clock;
  std::string lane_inc;
  std::string source_gen;
  std::string wire_gen;
  std::uint32_t seq = 0;

  // An independent copy with its own texts.
  RequestHole clone() const;

  bool operator==(const RequestHole&) const = default;
};

}  // namespace tavric_host::dc_outage
