// One encoded base-layer access unit as the encoders hand it to the streaming
// side. Units are immutable once built and shared by reference: cloning copies
// the codec string and shares the payload, the damage bits and the native work
// publication.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/media/frame_trace/frame_trace.h"
#include "host/media/native_source_work/work.h"
#include "host/media/wire/wire.h"
#include "media-core/frame/damage_mask.h"
#include "media-core/frame/shared_bytes.h"

namespace tavric_host::video_au {

// The codecs parameter of every AV1 unit.
inline constexpr std::string_view kAv1Codec = "av01.0.13M.08";

struct BaseAu {
  // When the capture callback received the source sample; absent when the
  // submitter gave none.
  std::optional<std::chrono::steady_clock::time_point> sample_time;
  // The native path's work items made from this unit; never on AV1 units.
  std::shared_ptr<const native_source_work::Publication> source_work;
  // Re-encodes an unchanged image rather than a new change.
  bool idle_refresh = false;
  // Source generation of the build (or of the frame id, on AV1); consumers
  // refuse units of a retired source.
  std::uint64_t src_gen = 0;
  // wire::KIND_KEY, KIND_DELTA or KIND_RKEY (never KIND_RKEY on AV1).
  std::uint8_t kind = wire::KIND_DELTA;
  std::uint32_t fid = 0;
  // Wall-clock µs of the source frame.
  std::uint64_t ts_us = 0;
  media_core::frame::SharedBytes data;
  // RFC 6381 codecs parameter; present on every unit the encoders build.
  std::optional<std::string> codec;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Tiles changed since the previous submission; never on AV1 units.
  std::optional<media_core::frame::DamageMask> damage_mask;
  // The encoder's own span for this unit; only while the frame trace is on.
  std::optional<frame_trace::EncodeTimes> encode_times;

  bool is_key() const noexcept { return kind == wire::KIND_KEY; }
};

enum class CodecFamily : std::uint8_t { Unknown, H264, Hevc, Av1 };

// Consumers recognise a codec by the prefix of its codecs parameter.
constexpr CodecFamily codec_family(std::string_view codec) noexcept {
  if (codec.starts_with("avc1") || codec.starts_with("avc3")) {
    return CodecFamily::H264;
  }
  if (codec.starts_with("hvc1") || codec.starts_with("hev1")) {
    return CodecFamily::Hevc;
  }
  if (codec.starts_with("av01")) {
    return CodecFamily::Av1;
  }
  return CodecFamily::Unknown;
}

}  // namespace tavric_host::video_au
