// The sync wire: how two replicas of one namespace tell each other what they
// hold by the fingerprints of ranges of entries, and send what the other
// lacks.
//
// Entries are ordered by (author, key). A range [lo, hi) of that order is
// named by two bounds; its fingerprint is BLAKE3 of the sum (mod 2^256) of
// its entries' item digests and their count, so either side computes any
// range's fingerprint in constant time from prefix sums. Each side answers a
// range whose fingerprint differs from its own by splitting it (kSplit
// parts by its own count) or, once it holds at most kItemsThreshold entries
// there, by listing them; the other side then sends the entries the list
// lacks or holds older, and asks for the ones it lacks.
//
// Every frame is
//   length u32 (of what follows) | kind u8 | body
// with big-endian integers, and at most kMaxFrame bytes after the length:
//   kind 1 open:  version u8 (1) | namespace 32            (the dialler's first frame)
//   kind 2 parts: flags u8 (bit 0: last frame of the turn) | count u32 | parts
//   kind 3 abort: a reason, UTF-8, to the end of the frame
// A part is a tag u8 and its body:
//   1 fingerprint: lo bound | hi bound | fingerprint 32
//   2 items:       lo bound | hi bound | count u32 | count × (slot 32 | timestamp u64 | hash 32)
//   3 want:        count u32 | count × slot 32
//   4 entry:       length u32 | the entry's wire form (entry.h)
// A bound is 0 (before every entry), 2 (after every entry) or
// 1 | author 32 | key length u32 | key. A slot is BLAKE3 (derived key
// "tavric-docs-sync slot v1") of author | key.
//
// Example: the dialler's first turn to a replica of namespace N is
//   00 00 00 22  01  01  N (32 bytes)                      open
//   00 00 00 29  02  01  00 00 00 01  01  00  02  F (32)   one fingerprint over everything
// and a replica holding the same entries answers with the empty last frame
//   00 00 00 06  02  01  00 00 00 00
// which ends the sync: equal replicas exchange 83 bytes one way and 10 back.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "platform/crypto/bytes.h"
#include "platform/docs/error.h"
#include "platform/docs/keys.h"

namespace platform::docs::sync {

inline constexpr std::uint8_t kProtocolVersion = 1;
// The most bytes a frame may hold after its length.
inline constexpr std::size_t kMaxFrame = 2u << 20;
// Frames a turn is cut into once they pass this many bytes.
inline constexpr std::size_t kFrameTarget = 256u << 10;
// The most parts one frame may carry, and items one items part.
inline constexpr std::size_t kMaxPartsPerFrame = 1u << 16;
inline constexpr std::size_t kMaxItemsPerPart = 4096;
// A side lists its entries of a differing range once it holds this many or fewer.
inline constexpr std::size_t kItemsThreshold = 16;
inline constexpr std::size_t kSplit = 16;

using Digest = std::array<std::uint8_t, 32>;

// A position in the (author, key) order.
struct Bound {
  enum class Kind : std::uint8_t { start = 0, point = 1, end = 2 };
  Kind kind = Kind::start;
  AuthorId author;
  crypto::Bytes key;

  static Bound start() { return {}; }
  static Bound end() { return {Kind::end, {}, {}}; }
  static Bound point(const AuthorId& author, crypto::ByteView key) {
    return {Kind::point, author, crypto::Bytes(key.begin(), key.end())};
  }
  friend std::strong_ordering operator<=>(const Bound& a, const Bound& b);
  friend bool operator==(const Bound& a, const Bound& b) { return std::is_eq(a <=> b); }
};

// One entry as an items part lists it.
struct Summary {
  Digest slot{};
  std::uint64_t timestamp = 0;
  ContentHash hash;
  friend bool operator==(const Summary&, const Summary&) = default;
};

struct FingerprintPart {
  Bound lo, hi;
  Digest fingerprint{};
  friend bool operator==(const FingerprintPart&, const FingerprintPart&) = default;
};
struct ItemsPart {
  Bound lo, hi;
  std::vector<Summary> items;
  friend bool operator==(const ItemsPart&, const ItemsPart&) = default;
};
struct WantPart {
  std::vector<Digest> slots;
  friend bool operator==(const WantPart&, const WantPart&) = default;
};
struct EntryPart {
  crypto::Bytes wire;
  friend bool operator==(const EntryPart&, const EntryPart&) = default;
};
using Part = std::variant<FingerprintPart, ItemsPart, WantPart, EntryPart>;

struct OpenFrame {
  std::uint8_t version = kProtocolVersion;
  NamespaceId namespace_id;
  friend bool operator==(const OpenFrame&, const OpenFrame&) = default;
};
struct PartsFrame {
  bool last = true;  // the last frame of its turn
  std::vector<Part> parts;
  friend bool operator==(const PartsFrame&, const PartsFrame&) = default;
};
struct AbortFrame {
  std::string reason;
  friend bool operator==(const AbortFrame&, const AbortFrame&) = default;
};
using Frame = std::variant<OpenFrame, PartsFrame, AbortFrame>;

// The whole frame, its length first.
crypto::Bytes encode_frame(const Frame& frame);
// The frame's length from its first four bytes; invalid_input past kMaxFrame
// or under one byte, so a reader never buffers more than that.
Result<std::size_t> frame_length(crypto::ByteView header);
// One frame's bytes after its length. Strict: known kinds and tags, bounds
// in order (lo < hi), at most kMaxPartsPerFrame parts and kMaxItemsPerPart
// items or slots a part, keys within kMaxKeyLen, nothing left over.
Result<Frame> decode_frame_body(crypto::ByteView body);

// A turn cut into frames of about kFrameTarget bytes, the last one flagged;
// an empty turn is one empty last frame.
std::vector<PartsFrame> split_turn(std::vector<Part> parts);

// Whether a turn holding these parts asks the other side for an answer.
bool asks_reply(const std::vector<Part>& parts);

// The digests a replica is compared by.
Digest item_digest(const AuthorId& author, crypto::ByteView key, std::uint64_t timestamp, const ContentHash& hash,
                   std::uint64_t len);
Digest slot_digest(const AuthorId& author, crypto::ByteView key);

// The sum (mod 2^256) of item digests, read as little-endian numbers.
struct DigestSum {
  std::array<std::uint64_t, 4> limbs{};
  void add(const Digest& d);
  // this - other, mod 2^256.
  DigestSum minus(const DigestSum& other) const;
  friend bool operator==(const DigestSum&, const DigestSum&) = default;
};
Digest fingerprint_of(const DigestSum& sum, std::uint64_t count);

}  // namespace platform::docs::sync
