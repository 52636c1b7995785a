// Finds the STOP_SENDING frames in a decrypted QUIC packet payload.
// ngtcp2 0.12 answers a peer's STOP_SENDING itself and tells the
// application nothing, not even its code, so the endpoint reads the code
// from the plaintext as the library decrypts it. The payload is the
// peer's: the scan stops at the first frame it cannot walk over (the
// library then refuses the packet anyway) and never reads past the end.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace platform::p2p::internal {

struct StopSending {
  std::int64_t stream_id;
  std::uint64_t code;
};

// Appends every STOP_SENDING in `payload` (QUIC v1 frames) to `out`.
void scan_stop_sending(std::span<const std::uint8_t> payload, std::vector<StopSending>& out);

}  // namespace platform::p2p::internal
