// HTTP/3 on the streams a peer sends on: request streams (through
// RequestStreamParser), the peer's control stream with its SETTINGS, QPACK
// and unknown unidirectional streams, and the preambles that turn a stream
// into a WebTransport stream. Runs with Core::mu held, from the library's
// stream-data callback.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/quic/internal/state.h"

namespace platform::quic::internal {

// Bytes the library delivered on stream `sp` (in order), and whether the
// peer ended the stream with them.
void on_stream_data(Conn& c, const std::shared_ptr<StreamState>& sp, std::span<const std::uint8_t> data, bool fin);

// The opening of our control stream: its type and our SETTINGS.
std::string control_stream_preamble(const TransportSettings& tp);

}  // namespace platform::quic::internal
