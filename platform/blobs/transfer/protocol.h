// The blob protocol's requests. A requester opens one bidirectional stream
// per request, writes the request and finishes its side:
//
//   u8 kind        1 get, 2 get-many
//   get            32-byte hash, u64 offset, u64 length
//   get-many       u32 count (1 to kMaxManyHashes), then that many 32-byte
//                  hashes, each asked whole
//
// All integers little-endian; nothing may follow. The provider answers each
// blob asked, in order, with one byte, 1 when it has the blob and 0 when it
// has not, and after a 1 the verified range response (verified_range.h) for
// the range asked, then finishes its side.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/blobs/error.h"
#include "platform/blobs/hash.h"
#include "platform/blobs/verified_range.h"
#include "platform/crypto/bytes.h"
#include "platform/runtime/task.h"

namespace platform::blobs::transfer {

// The plain lane's ALPN; the zstd lane's is this with kZstdAlpnSuffix.
inline constexpr std::string_view kBlobsAlpn = "velid/blobs/1";
inline constexpr std::string_view kZstdAlpnSuffix = "+zstd/1";

inline constexpr std::uint32_t kMaxManyHashes = 1024;
// The longest valid request: a get-many of kMaxManyHashes.
inline constexpr std::size_t kMaxRequestLen = 1 + 4 + std::size_t{kMaxManyHashes} * 32;

enum class RequestKind : std::uint8_t { get = 1, get_many = 2 };

struct Request {
  RequestKind kind = RequestKind::get;
  std::vector<Hash> hashes;        // get: one
  ByteRange range{0, UINT64_MAX};  // get: the range; get-many: every blob whole

  friend bool operator==(const Request&, const Request&) = default;
};

// Takes the next piece of a response; an error ends the response.
using ResponseWriter = std::function<runtime::Task<Result<void>>(crypto::ByteView piece)>;

crypto::Bytes encode_request(const Request& request);
// Reads a whole request; anything malformed is an invalid_input error.
Result<Request> parse_request(crypto::ByteView bytes);

}  // namespace platform::blobs::transfer
