// What a data-channel message costs in DATA chunks: the fragmenter cuts a
// message of n bytes into ceil(n / P) fragments of at most P user bytes,
// and each travels as a 16-byte DATA chunk header plus its bytes, padded to
// four. P is fixed by the 1,200-byte datagram under the DTLS record of the
// largest overhead we negotiate, so a packet holding one full DATA chunk
// always fits one datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/webrtc/error.h"

namespace platform::webrtc::sctp {

inline constexpr std::size_t kDatagramSize = 1200;
// AES-GCM records: 13-byte header, 8-byte explicit nonce, 16-byte tag
// (ChaCha20-Poly1305 costs 29).
inline constexpr std::size_t kDtlsRecordOverhead = 13 + 8 + 16;
// The largest SCTP packet: 1,163 bytes.
inline constexpr std::size_t kMaxPacketSize = kDatagramSize - kDtlsRecordOverhead;
// The fragmenter's P: the largest user payload whose padded DATA chunk fits
// after the 12-byte common header (1,132 bytes: a 1,148-byte chunk).
inline constexpr std::size_t kMaxFragmentPayload = ((kMaxPacketSize - 12) & ~std::size_t{3}) - 16;
// The largest message an atomic (custody) append takes.
inline constexpr std::size_t kMaxAtomicMessage = 131072;

struct FragmentGeometry {
  std::uint64_t user_bytes = 0;
  std::uint64_t chunk_bytes = 0;  // (user bytes + 19) rounded down to four

  friend bool operator==(const FragmentGeometry&, const FragmentGeometry&) = default;
};

// One entry per DATA chunk of a message of `message_bytes` (1 to 131,072)
// cut into fragments of at most `fragment_payload` bytes, in order; every
// fragment but the last carries `fragment_payload` bytes. Other sizes, or a
// zero payload, are ErrorCode::invalid_input.
Result<std::vector<FragmentGeometry>> message_geometry(std::size_t message_bytes,
                                                       std::size_t fragment_payload = kMaxFragmentPayload);

}  // namespace platform::webrtc::sctp
