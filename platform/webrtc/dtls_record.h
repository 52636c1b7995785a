// Framing check of the DTLS 1.2 records in one datagram (RFC 6347 §4.1),
// done before a datagram reaches OpenSSL so that a record whose length runs
// past the datagram, or a type or version no DTLS 1.2 peer sends, is refused
// with a clear error and the connection goes on. Also used to cut the bytes
// OpenSSL writes into whole records.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/crypto/bytes.h"
#include "platform/webrtc/error.h"

namespace platform::webrtc {

inline constexpr std::size_t kDtlsRecordHeaderSize = 13;
// The longest record body a DTLS 1.2 peer may send: 2^14 plus 2048 bytes of
// expansion.
inline constexpr std::size_t kDtlsMaxRecordBody = 16384 + 2048;

enum class DtlsContentType : std::uint8_t {
  change_cipher_spec = 20,
  alert = 21,
  handshake = 22,
  application_data = 23,
};

struct DtlsRecordHeader {
  DtlsContentType content_type;
  std::uint16_t version;  // 0xFEFF (1.0, first ClientHello) or 0xFEFD (1.2)
  std::uint16_t epoch;
  std::uint64_t sequence_number;  // 48 bits
  std::size_t offset;             // of the record's header within the datagram
  std::size_t length;             // of the body
};

// Every record of the datagram, in order; an error for any bad one (and then
// the whole datagram is to be dropped: a datagram is the unit of loss).
Result<std::vector<DtlsRecordHeader>> parse_dtls_records(platform::crypto::ByteView datagram);
// The same check without collecting the headers (no allocation); answers
// the number of records.
Result<std::size_t> check_dtls_records(platform::crypto::ByteView datagram);

}  // namespace platform::webrtc
