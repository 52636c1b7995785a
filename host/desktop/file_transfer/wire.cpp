#include "host/desktop/file_transfer/wire.h"

#include <bit>
#include <cstring>

namespace tavric_host::file_transfer {
namespace {

constexpr std::uint8_t kUploadKind = 0xF1;

std::uint64_t be(std::span<const std::uint8_t> m, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8U) | m[at + i];
  return v;
}
std::uint32_t u32(std::span<const std::uint8_t> m, std::size_t at) { return static_cast<std::uint32_t>(be(m, at, 4)); }
double f32(std::span<const std::uint8_t> m, std::size_t at) { return std::bit_cast<float>(u32(m, at)); }

void put(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::vector<std::uint8_t> head(std::uint8_t type, std::uint32_t id, std::size_t extra) {
  std::vector<std::uint8_t> out;
  out.reserve(6 + extra);
  out.push_back(kUploadKind);
  out.push_back(type);
  put(out, id, 4);
  return out;
}

// The chunk, done and cancel rows the two kinds share.
template <typename Message>
std::optional<Message> common(std::span<const std::uint8_t> m) {
  switch (m[1]) {
    case 2:
      if (m.size() < 6) return std::nullopt;
      return UploadChunk{u32(m, 2), m.subspan(6)};
    case 3:
      if (m.size() < 6) return std::nullopt;
      return UploadDone{u32(m, 2)};
    case 4: return UploadCancel{};
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<UploadMessage> parse_upload(std::span<const std::uint8_t> m) {
  if (m.size() < 2 || m[0] != kUploadKind) return std::nullopt;
  if (m[1] != 1) return common<UploadMessage>(m);
  if (m.size() < 10) return std::nullopt;
  const std::uint64_t n = u32(m, 6);
  if (m.size() < 18 + n) return std::nullopt;
  UploadOffer offer{.id = u32(m, 2),
                    .name = std::string_view(reinterpret_cast<const char*>(m.data() + 10), n),  // NOLINT: bytes as text
                    .size = be(m, 10 + n, 8)};
  if (m.size() >= 34 + n) {
    const std::size_t at = 18 + n;
    offer.drop = DropPoint{f32(m, at), f32(m, at + 4), f32(m, at + 8), f32(m, at + 12)};
  }
  return offer;
}

std::optional<ImageMessage> parse_image(std::span<const std::uint8_t> m) {
  if (m.size() < 2 || m[0] != kClipImageKind) return std::nullopt;
  if (m[1] != 1) return common<ImageMessage>(m);
  if (m.size() < 14) return std::nullopt;
  return ImageBegin{u32(m, 2), be(m, 6, 8)};
}

std::vector<std::uint8_t> share_offer(std::uint32_t id, std::string_view name, std::uint64_t size) {
  auto out = head(1, id, 12 + name.size());
  put(out, name.size(), 4);
  out.insert(out.end(), name.begin(), name.end());
  put(out, size, 8);
  return out;
}

std::vector<std::uint8_t> share_chunk(std::uint32_t id, std::span<const std::uint8_t> data) {
  auto out = head(2, id, data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<std::uint8_t> share_done(std::uint32_t id) { return head(3, id, 0); }

}  // namespace tavric_host::file_transfer
