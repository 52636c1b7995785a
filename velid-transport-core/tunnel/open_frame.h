// The HTTP relay's open record, the tunnel frame's payload after its subtype
// byte: a u16 little-endian service id length and the id in UTF-8, then,
// when at least two bytes remain, a u16 metadata length and the metadata.
// Bytes after the metadata are ignored.
//
//   auto open = tunnel::parse_open_frame(body);   // {service_id, metadata} or the error
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "velid-transport-core/error/error.h"
#include "velid-transport-core/streams/core_streams.h"

namespace velid_transport_core::tunnel {

struct OpenFrame {
  std::string service_id;
  Bytes metadata;
  friend bool operator==(const OpenFrame&, const OpenFrame&) = default;
};

Result<OpenFrame> parse_open_frame(std::span<const std::uint8_t> body);

}  // namespace velid_transport_core::tunnel
