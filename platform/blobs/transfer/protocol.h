// The blob protocol's requests. A requester opens one bidirectional stream
// per request, writes the request and finishes its side:
//
//   u8 kind        1 get, 2 get-many, 3 push, 4 observe
//   get            32-byte hash, u64 offset, u64 length
//   get-many       u32 count (1 to kMaxManyHashes), then that many 32-byte
//                  hashes, each asked whole
//   push           32-byte hash, then the verified range response of the
//                  whole blob (verified_range.h)
//   observe        32-byte hash
//
// All integers little-endian; nothing may follow but a push's blob. The
// provider answers a get or get-many for each blob asked, in order, with one
// byte, 1 when it has the blob and 0 when it has not, and after a 1 the
// verified range response for the range asked, then finishes its side. A
// push is answered with one byte, 1, once the blob is complete here (push.h);
// an observe with the blob's state here each time it changes, up to and
// including complete (observe.h). A refused request has its stream reset.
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

enum class RequestKind : std::uint8_t { get = 1, get_many = 2, push = 3, observe = 4 };

// A push's or an observe's request: the kind and the hash.
inline constexpr std::size_t kHashRequestLen = 1 + 32;

struct Request {
  RequestKind kind = RequestKind::get;
  std::vector<Hash> hashes;        // get, push, observe: one
  ByteRange range{0, UINT64_MAX};  // get: the range; get-many: every blob whole

  friend bool operator==(const Request&, const Request&) = default;
};

// Takes the next piece of a response; an error ends the response.
using ResponseWriter = std::function<runtime::Task<Result<void>>(crypto::ByteView piece)>;

crypto::Bytes encode_request(const Request& request);
// Reads a whole request (a push's without its blob); anything malformed is an
// invalid_input error.
Result<Request> parse_request(crypto::ByteView bytes);

}  // namespace platform::blobs::transfer
