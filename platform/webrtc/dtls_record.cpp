/*
 * Walks the records packed into one DTLS datagram, checking each header before its length is used
 * to find the next. A single template does the walk and hands each header to a visitor; one public
 * function collects the headers and the other only counts them, so both accept and refuse the same
 * input.
 */
#include "platform/webrtc/dtls_record.h"

#include <fmt/format.h>

namespace platform::webrtc {

namespace {

// The visitor is called as the walk proceeds, so it has already seen the earlier records when a
// later one proves bad. parse_dtls_records then drops what it collected.
template <typename Visit>
Result<std::size_t> walk_dtls_records(platform::crypto::ByteView d, Visit&& visit) {
  std::size_t count = 0;
  if (d.empty()) return fail(ErrorCode::invalid_input, "The DTLS datagram is empty.");
  std::size_t at = 0;
  while (at < d.size()) {
    if (d.size() - at < kDtlsRecordHeaderSize) {
      return fail(ErrorCode::invalid_input,
                  fmt::format("A DTLS record header at byte {} is cut short ({} of 13 bytes).", at, d.size() - at));
    }
    std::uint8_t type = d[at];
    if (type < 20 || type > 23) {
      return fail(ErrorCode::invalid_input, fmt::format("The DTLS record type {} is not one DTLS 1.2 uses.", type));
    }
    auto version = static_cast<std::uint16_t>((d[at + 1] << 8) | d[at + 2]);
    if (version != 0xFEFF && version != 0xFEFD) {
      return fail(ErrorCode::invalid_input,
                  fmt::format("The DTLS record version 0x{:04X} is not DTLS 1.0 or 1.2.", version));
    }
    auto epoch = static_cast<std::uint16_t>((d[at + 3] << 8) | d[at + 4]);
    std::uint64_t seq = 0;
    for (std::size_t i = 5; i < 11; ++i) seq = (seq << 8) | d[at + i];
    std::size_t length = (std::size_t{d[at + 11]} << 8) | d[at + 12];
    if (length == 0) return fail(ErrorCode::invalid_input, "A DTLS record has an empty body.");
    if (length > kDtlsMaxRecordBody) {
      return fail(ErrorCode::invalid_input,
                  fmt::format("A DTLS record claims {} bytes, more than DTLS allows.", length));
    }
    // The subtraction cannot wrap, since the first test left at least 13 bytes. With 50 bytes
    // remaining, a length of 37 passes and 38 is refused.
    if (length > d.size() - at - kDtlsRecordHeaderSize) {
      return fail(ErrorCode::invalid_input,
                  fmt::format("A DTLS record claims {} bytes but only {} remain in the datagram.", length,
                              d.size() - at - kDtlsRecordHeaderSize));
    }
    visit(DtlsRecordHeader{static_cast<DtlsContentType>(type), version, epoch, seq, at, length});
    ++count;
    // Empty bodies were refused, so each turn advances by at least 14 bytes and the loop ends
    // exactly at d.size().
    at += kDtlsRecordHeaderSize + length;
  }
  return count;
}

}  // namespace

Result<std::vector<DtlsRecordHeader>> parse_dtls_records(platform::crypto::ByteView d) {
  std::vector<DtlsRecordHeader> out;
  auto r = walk_dtls_records(d, [&](const DtlsRecordHeader& h) { out.push_back(h); });
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<std::size_t> check_dtls_records(platform::crypto::ByteView d) {
  return walk_dtls_records(d, [](const DtlsRecordHeader&) {});
}

}  // namespace platform::webrtc
