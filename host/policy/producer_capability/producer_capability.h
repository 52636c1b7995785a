// What a stream's capture producer can do, declared once when its chain is
// constructed and read fact by fact by stream id from anywhere in the host.
// A stream id that declared nothing answers with the defaults: codec policy 0,
// not software, 4:4:4 chroma available, no resolution floor.
//
//   producer_capability::declare(sid, ProducerCapability{});
//   if (producer_capability::chroma444(sid)) ...
#pragma once

#include <cstdint>
#include <optional>

namespace tavric_host::producer_capability {

struct ProducerCapability {
  // The producer's codec declaration, read only through `codec_policy`.
  bool first_codec = true;
  bool second_codec = true;
  bool software = false;
  bool chroma444 = true;
  bool resolution_floor = false;
  bool operator==(const ProducerCapability&) const = default;
};

// A present value inserts or replaces the stream's entry; none removes it.
void declare(std::uint32_t sid, std::optional<ProducerCapability> capability);

// 0 when nothing is declared or both codec flags are equal, 1 when only the
// first is set, 2 when only the second is.
std::uint8_t codec_policy(std::uint32_t sid);
bool software(std::uint32_t sid);
bool chroma444(std::uint32_t sid);
bool resolution_floor(std::uint32_t sid);

}  // namespace tavric_host::producer_capability
