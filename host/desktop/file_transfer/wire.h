// The bulk-lane messages of file transfer, big-endian throughout:
//
//   viewer -> host 0xF1: 1 offer  id u32, name length N u32, name, size u64
//                                 [, drop x, drop y, view width, view height f32]
//                        2 chunk  id u32, data     3 done id u32     4 cancel
//   viewer -> host 0xF2: 1 begin  id u32, size u64
//                        2 chunk  id u32, data     3 done id u32     4 cancel
//   host -> viewer 0xF1: 1 offer  id u32, N u32, name, size u64
//                        2 chunk  id u32, data     3 done id u32
//
// Parsers answer none for a message that is short for its type or of
// another type; the builders make one whole message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace tavric_host::file_transfer {

inline constexpr std::uint8_t kClipImageKind = 0xF2;

struct DropPoint {
  double x = 0;
  double y = 0;
  double view_width = 0;
  double view_height = 0;
};
struct UploadOffer {
  std::uint32_t id = 0;
  std::string_view name;  // raw bytes, into the message
  std::uint64_t size = 0;
  std::optional<DropPoint> drop;
};
struct UploadChunk {
  std::uint32_t id = 0;
  std::span<const std::uint8_t> data;
};
struct UploadDone {
  std::uint32_t id = 0;
};
struct UploadCancel {};
using UploadMessage = std::variant<UploadOffer, UploadChunk, UploadDone, UploadCancel>;
std::optional<UploadMessage> parse_upload(std::span<const std::uint8_t> message);

struct ImageBegin {
  std::uint32_t id = 0;
  std::uint64_t size = 0;
};
using ImageMessage = std::variant<ImageBegin, UploadChunk, UploadDone, UploadCancel>;
std::optional<ImageMessage> parse_image(std::span<const std::uint8_t> message);

std::vector<std::uint8_t> share_offer(std::uint32_t id, std::string_view name, std::uint64_t size);
std::vector<std::uint8_t> share_chunk(std::uint32_t id, std::span<const std::uint8_t> data);
std::vector<std::uint8_t> share_done(std::uint32_t id);

}  // namespace tavric_host::file_transfer
