// Native RTP video and data-channel video share the encoder, so a session of
// one kind is refused while a session of the other kind runs; sessions of one
// kind never refuse each other. The host's composition makes one
// `MediaExclusivity` and hands it to every session start; a session holds
// its `MediaClaim` for as long as its media runs.
//
//   auto claim = exclusivity->claim(MediaKind::DataChannel);
//   if (!claim) co_return fail(claim.error().message());   // "a Native session is already active; ..."
//
// A claim is decided under one lock: of two sessions of different kinds
// starting at once, exactly one runs (never both refused).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/env/env.h"

namespace tavric_host::media_exclusivity {

enum class MediaKind : std::uint8_t { Native = 0, DataChannel = 1 };
// "Native", "DataChannel".
std::string_view name_of(MediaKind kind) noexcept;

struct MediaRefusal {
  MediaKind requested = MediaKind::Native;
  MediaKind incumbent = MediaKind::DataChannel;
  // "a {incumbent} session is already active; native RTP and datachannel video cannot run at the same time"
  std::string message() const;
  friend bool operator==(const MediaRefusal&, const MediaRefusal&) = default;
};

class MediaExclusivity;

// A running session's claim; dropping it gives the claim back.
class MediaClaim {
 public:
  MediaClaim(MediaClaim&& other) noexcept;
  MediaClaim& operator=(MediaClaim&&) = delete;
  MediaClaim(const MediaClaim&) = delete;
  ~MediaClaim();
  MediaKind kind() const noexcept { return kind_; }

 private:
  friend class MediaExclusivity;
  MediaClaim(std::shared_ptr<MediaExclusivity> owner, MediaKind kind) : owner_(std::move(owner)), kind_(kind) {}
  std::shared_ptr<MediaExclusivity> owner_;
  MediaKind kind_;
};

class MediaExclusivity : public std::enable_shared_from_this<MediaExclusivity> {
 public:
  static std::shared_ptr<MediaExclusivity> create() { return std::shared_ptr<MediaExclusivity>(new MediaExclusivity); }

  // The claim, or the refusal (logged at WARN) while the other kind runs.
  std::expected<MediaClaim, MediaRefusal> claim(MediaKind kind);
  std::int64_t live(MediaKind kind) const;

 private:
  friend class MediaClaim;
  MediaExclusivity() = default;
  void release(MediaKind kind);

  mutable std::mutex mu_;
  std::int64_t live_[2] = {0, 0};
};

// Whether a reference session's media runs supervised multi-stream: the host
// captures its screen with the zero-copy pipeline, TAVRIC_MULTISTREAM is
// exactly "1", and the session is not on the native RTP path.
bool multistream_session(bool capture, bool zero_copy, bool native, const platform::env::Value& multistream);

}  // namespace tavric_host::media_exclusivity
