/*
 * Turns requests into wire bytes and back. The kind byte picks the layout in both directions, and
 * parsing settles the exact length for that kind before it reads a field, because the helpers
 * index without checking bounds. A change to one layout has to be made in both functions and in
 * the length constants.
 */
#include "platform/blobs/transfer/protocol.h"

#include <cstring>

#include <fmt/format.h>

namespace platform::blobs::transfer {

namespace {

void put_u64(crypto::Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads n bytes, lowest first, with n at most 8; the caller has already checked that they exist.
std::uint64_t get_le(crypto::ByteView in, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= std::uint64_t{in[at + static_cast<std::size_t>(i)]} << (8 * i);
  return v;
}

Hash get_hash(crypto::ByteView in, std::size_t at) {
  Hash h{};
  std::memcpy(h.data(), in.data() + at, h.size());
  return h;
}

}  // namespace

// Push, observe and get write just the first hash, and a zeroed one when there is none, so their
// length stays fixed. The range goes out for get alone.
crypto::Bytes encode_request(const Request& request) {
  if (request.kind == RequestKind::push || request.kind == RequestKind::observe) {
    const Hash h = request.hashes.empty() ? Hash{} : request.hashes.front();
    crypto::Bytes out(kHashRequestLen);
    out[0] = static_cast<std::uint8_t>(request.kind);
    std::memcpy(out.data() + 1, h.data(), h.size());
    return out;
  }
  crypto::Bytes out;
  out.push_back(static_cast<std::uint8_t>(request.kind));
  if (request.kind == RequestKind::get) {
    const Hash h = request.hashes.empty() ? Hash{} : request.hashes.front();
    out.insert(out.end(), h.begin(), h.end());
    put_u64(out, request.range.offset);
    put_u64(out, request.range.length);
    return out;
  }
  const auto count = static_cast<std::uint32_t>(request.hashes.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
  for (const Hash& h : request.hashes) out.insert(out.end(), h.begin(), h.end());
  return out;
}

// The range keeps its default for kinds that don't carry one, so a request built with the default
// range compares equal after a round trip.
Result<Request> parse_request(crypto::ByteView bytes) {
  if (bytes.empty()) return fail(ErrorCode::invalid_input, "The request is empty.");
  Request r;
  if (bytes[0] == static_cast<std::uint8_t>(RequestKind::get)) {
    if (bytes.size() != 1 + 32 + 16) {
      return fail(ErrorCode::invalid_input, fmt::format("A get request is 49 bytes, not {}.", bytes.size()));
    }
    r.kind = RequestKind::get;
    r.hashes.push_back(get_hash(bytes, 1));
    r.range = {get_le(bytes, 33, 8), get_le(bytes, 41, 8)};
    return r;
  }
  if (bytes[0] == static_cast<std::uint8_t>(RequestKind::get_many)) {
    if (bytes.size() < 5) return fail(ErrorCode::invalid_input, "A get-many request ends inside its count.");
    // Held in 64 bits and limited before it is multiplied, so the length below can't wrap. Two
    // hashes make 5 + 2 * 32 = 69 bytes.
    const std::uint64_t count = get_le(bytes, 1, 4);
    if (count == 0 || count > kMaxManyHashes) {
      return fail(ErrorCode::invalid_input,
                  fmt::format("A get-many request asks for {} blobs; 1 to {} may be asked.", count, kMaxManyHashes));
    }
    // The loop below relies on this match: the last hash ends exactly where the bytes do.
    if (bytes.size() != 5 + count * 32) {
      return fail(ErrorCode::invalid_input, fmt::format("A get-many request of {} hashes is {} bytes, not {}.", count,
                                                        5 + count * 32, bytes.size()));
    }
    r.kind = RequestKind::get_many;
    for (std::uint64_t i = 0; i < count; ++i) r.hashes.push_back(get_hash(bytes, 5 + i * 32));
    return r;
  }
  if (bytes[0] == static_cast<std::uint8_t>(RequestKind::push) ||
      bytes[0] == static_cast<std::uint8_t>(RequestKind::observe)) {
    // Set before the length check because the error message names the kind.
    r.kind = static_cast<RequestKind>(bytes[0]);
    if (bytes.size() != kHashRequestLen) {
      return fail(ErrorCode::invalid_input,
                  fmt::format("A {} request is 33 bytes, not {}.", r.kind == RequestKind::push ? "push" : "observe",
                              bytes.size()));
    }
    r.hashes.push_back(get_hash(bytes, 1));
    return r;
  }
  return fail(ErrorCode::invalid_input, fmt::format("Unknown request kind {}.", bytes[0]));
}

}  // namespace platform::blobs::transfer
