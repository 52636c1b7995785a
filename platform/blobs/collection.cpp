/*
 * Packs a list of named hashes into one flat blob and parses such a blob back. Encoding writes a
 * header, a fixed-width index and then the names, while decoding walks the same layout with a
 * running name offset that each entry's stored offset must match. Both sides spell out the field
 * positions themselves, so a change to one needs the same change in the other.
 */
#include "platform/blobs/collection.h"

#include <cstring>

namespace platform::blobs {

namespace {

constexpr std::uint8_t kMagic[4] = {'V', 'C', 'O', 'L'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderLen = 12;
constexpr std::size_t kEntryLen = 40;

void put32(crypto::Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get32(const std::uint8_t* p) {
  // Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more never lands
  // in the sign bit of an int.
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

}  // namespace

std::string collection_tag(const Hash& collection) {
  return std::string(kCollectionTagPrefix) + to_hex(collection).substr(0, 16);
}

crypto::Bytes encode_collection(std::span<const CollectionEntry> entries) {
  crypto::Bytes out(kMagic, kMagic + 4);
  put32(out, kVersion);
  put32(out, static_cast<std::uint32_t>(entries.size()));
  std::uint32_t name_offset = 0;
  for (const CollectionEntry& e : entries) {
    out.insert(out.end(), e.hash.begin(), e.hash.end());
    put32(out, name_offset);
    put32(out, static_cast<std::uint32_t>(e.name.size()));
    name_offset += static_cast<std::uint32_t>(e.name.size());
  }
  for (const CollectionEntry& e : entries) out.insert(out.end(), e.name.begin(), e.name.end());
  return out;
}

Result<std::vector<CollectionEntry>> decode_collection(crypto::ByteView blob) {
  const auto bad = [](const char* why) {
    return fail(ErrorCode::invalid_input, std::string("Not a collection: ") + why);
  };
  if (blob.size() < kHeaderLen || !std::equal(kMagic, kMagic + 4, blob.begin())) return bad("no header.");
  if (get32(blob.data() + 4) != kVersion) return bad("unknown version.");
  const std::uint64_t count = get32(blob.data() + 8);
  // The index must fit before anything is allocated for it.
  if (count > (blob.size() - kHeaderLen) / kEntryLen) return bad("the index runs past the end.");
  // With two entries the names start at 12 + 2 * 40 = 92.
  const crypto::ByteView names = blob.subspan(kHeaderLen + count * kEntryLen);
  std::vector<CollectionEntry> entries(count);
  std::uint64_t names_used = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* p = blob.data() + kHeaderLen + i * kEntryLen;
    std::memcpy(entries[i].hash.data(), p, 32);
    const std::uint64_t offset = get32(p + 32), len = get32(p + 36);
    // Names follow one another in entry order: one blob per collection.
    if (offset != names_used) return bad("a name out of order.");
    // Here offset equals names_used, which never exceeds names.size(), so the subtraction cannot
    // wrap.
    if (len > names.size() - offset) return bad("a name runs past the end.");
    entries[i].name.assign(reinterpret_cast<const char*>(names.data() + offset), len);
    names_used = offset + len;
  }
  // Without this, the same entries could be carried by blobs with different hashes.
  if (names_used != names.size()) return bad("bytes after the names.");
  return entries;
}

}  // namespace platform::blobs
