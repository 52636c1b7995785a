// Collections: a named list of blobs stored as one blob of its own, in an
// indexed format (a fixed-width index of entries, then the names), so an
// entry is found by position without reading the names before it:
//
//   magic "VCOL", u32 version 1, u32 entry count,
//   per entry: 32-byte hash, u32 name offset, u32 name length (into the names),
//   the names, UTF-8 as given.
//
// All integers little-endian. A store keeps a collection under the tag
// collection_tag(hash), which protects the collection and every blob it names.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "platform/blobs/error.h"
#include "platform/blobs/hash.h"
#include "platform/crypto/bytes.h"

namespace platform::blobs {

struct CollectionEntry {
  std::string name;
  Hash hash{};

  friend bool operator==(const CollectionEntry&, const CollectionEntry&) = default;
};

inline constexpr std::string_view kCollectionTagPrefix = "velid-collection/";

// "velid-collection/" + the first 16 hex characters of the collection's hash.
std::string collection_tag(const Hash& collection);

crypto::Bytes encode_collection(std::span<const CollectionEntry> entries);
// Reads a collection blob; anything malformed is an invalid_input error.
Result<std::vector<CollectionEntry>> decode_collection(crypto::ByteView blob);

}  // namespace platform::blobs
