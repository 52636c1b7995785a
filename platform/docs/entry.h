// Entries: one author's value under one key of one namespace, named by the
// value's BLAKE3 hash and length and stamped with a µs timestamp, signed by
// both the namespace and the author.
//
// The wire form (what sync carries, and what insert_remote decodes) is
//   version u8 (1) | namespace 32 | author 32 | key length u32 | key |
//   hash 32 | length u64 | timestamp u64 | namespace signature 64 | author signature 64
// with big-endian integers. Both signatures cover everything before them,
// behind the label "tavric-docs-entry-v1", so neither key's signature can be
// lifted into another protocol or onto another entry.
//
//   SignedEntry e = *sign_entry(entry, namespace_secret, author);
//   Bytes wire = encode_signed_entry(e);
//   auto back = decode_signed_entry(wire);   // then verify_entry(*back)
#pragma once

#include <cstdint>

#include "platform/crypto/bytes.h"
#include "platform/crypto/ed25519.h"
#include "platform/docs/error.h"
#include "platform/docs/keys.h"

namespace platform::docs {

// The longest key an entry may have.
inline constexpr std::size_t kMaxKeyLen = 1u << 20;

struct Entry {
  NamespaceId namespace_id;
  AuthorId author;
  crypto::Bytes key;
  ContentHash hash;
  std::uint64_t len = 0;
  std::uint64_t timestamp = 0;  // µs since the Unix epoch, from the writer's clock

  // Empty entries mark deletions.
  bool empty() const { return len == 0; }
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct SignedEntry {
  Entry entry;
  crypto::Ed25519Signature namespace_signature{};
  crypto::Ed25519Signature author_signature{};
  friend bool operator==(const SignedEntry&, const SignedEntry&) = default;
};

// The bytes both signatures cover.
crypto::Bytes entry_signing_bytes(const Entry& entry);

Result<SignedEntry> sign_entry(const Entry& entry, const NamespaceSecret& ns, const Author& author);
// Both signatures, and that an empty entry names the empty hash.
// ErrorCode::refused when either fails.
Result<void> verify_entry(const SignedEntry& entry);

crypto::Bytes encode_signed_entry(const SignedEntry& entry);
// Strict: version 1, a key of at most kMaxKeyLen, no trailing bytes.
// Signatures are not checked here.
Result<SignedEntry> decode_signed_entry(crypto::ByteView wire);

}  // namespace platform::docs
