// The verified-range decoder against a sender that tampers with an honest
// response. Input: u16 content length, u32 range offset, u32 range length,
// the content, then (position, xor) byte pairs applied to the encoded
// response, whose last pair's position byte also cuts it short. Whatever
// the tampering, every group the decoder delivers is the real content, and a
// response it accepts as done delivered every group wanted.
#include <cstdint>
#include <cstdlib>
#include <map>

#include "platform/blobs/verified_range.h"

using namespace platform::blobs;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::uint32_t get(const std::uint8_t* p, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= std::uint32_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 10) return 0;
  const std::size_t len = std::min<std::size_t>(std::size_t{get(data, 2)} * 8, 1u << 19);
  const ByteRange range{get(data + 2, 4), get(data + 6, 4)};
  data += 10;
  size -= 10;
  platform::crypto::Bytes content(len);
  for (std::size_t i = 0; i < len; ++i) content[i] = i < size ? data[i] : static_cast<std::uint8_t>(i * 131);
  const std::size_t used = std::min(len, size);
  data += used;
  size -= used;

  const Outboard ob = make_outboard(content);
  platform::crypto::Bytes stream = encode_range(ob, range, content);
  bool tampered = false;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const std::size_t at = (std::size_t{data[i]} * 977 + i * 31) % stream.size();
    tampered |= data[i + 1] != 0;
    stream[at] ^= data[i + 1];
  }
  if (size % 2 == 1 && data[size - 1] != 0) stream.resize(stream.size() * data[size - 1] / 256);

  RangeDecoder decoder(ob.hash, range, 1u << 20);
  std::map<std::uint64_t, std::size_t> delivered;
  const auto sink = [&](std::uint64_t offset, platform::crypto::ByteView group) {
    check(offset + group.size() <= content.size());
    check(std::equal(group.begin(), group.end(), content.begin() + static_cast<std::ptrdiff_t>(offset)));
    // The value it was checked against is the outboard's (the hash for one group).
    check(decoder.group_value() == (ob.groups.empty() ? ob.hash : ob.groups[offset / kGroupLen]));
    delivered[offset] = group.size();
  };
  // In pieces of a size the input picks, so groups arrive both whole in one
  // piece and split across several.
  const std::size_t piece = 1 + (range.offset ^ range.length) % 40000;
  std::expected<void, Error> fed;
  for (std::size_t at = 0; at < stream.size() && fed; at += piece) {
    fed = decoder.feed(platform::crypto::ByteView(stream).subspan(at, std::min(piece, stream.size() - at)), sink);
  }
  auto finished = decoder.finish();
  if (fed && finished) {
    check(decoder.done());
    check(decoder.claimed_size() == content.size());
    check(delivered.contains(group_count(content.size()) * kGroupLen - kGroupLen));
  }
  if (!tampered && size % 2 == 0) check(fed && finished);
  return 0;
}
