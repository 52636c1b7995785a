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
//
// A session may say whose it is and how to end it (`MediaClaim::hold_for`).
// When every session in a new one's way belongs to the new one's own viewer
// (the same sign-in: a page reloaded, or one whose connection died), the
// host can ask `same_viewer_incumbents` for them, see whether they are still
// heard, and end the silent ones instead of refusing its own viewer until
// their transport gives up. Another viewer's session is never in that list.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// What a running session lets the table ask of it for a new session of the
// same viewer. Both functions are called with no lock held, from any thread.
struct ClaimHolder {
  // The viewer (sign-in) the session belongs to; empty: it never gives way.
  std::string viewer;
  // A count that moves while the session's peer is heard (packets received).
  std::function<std::uint64_t()> heard;
  // Ends the session; its claim is given back when its media has stopped.
  std::function<void()> close;
};

// A running session's claim; dropping it gives the claim back.
class MediaClaim {
 public:
  MediaClaim(MediaClaim&& other) noexcept;
  MediaClaim& operator=(MediaClaim&&) = delete;
  MediaClaim(const MediaClaim&) = delete;
  ~MediaClaim();
  MediaKind kind() const noexcept { return kind_; }
  // Says whose the session is and how to hear and end it. A holder without
  // a viewer, `heard` or `close` never gives way.
  void hold_for(ClaimHolder holder);

 private:
  friend class MediaExclusivity;
  MediaClaim(std::shared_ptr<MediaExclusivity> owner, MediaKind kind, std::uint64_t id)
      : owner_(std::move(owner)), kind_(kind), id_(id) {}
  std::shared_ptr<MediaExclusivity> owner_;
  MediaKind kind_;
  std::uint64_t id_;
};

class MediaExclusivity : public std::enable_shared_from_this<MediaExclusivity> {
 public:
  static std::shared_ptr<MediaExclusivity> create() { return std::shared_ptr<MediaExclusivity>(new MediaExclusivity); }

  // The claim, or the refusal (logged at WARN) while the other kind runs.
  std::expected<MediaClaim, MediaRefusal> claim(MediaKind kind);
  // The claim, or none while the other kind runs; logs nothing.
  std::optional<MediaClaim> try_claim(MediaKind kind);
  std::int64_t live(MediaKind kind) const;

  // The holders of every live claim of the other kind than `kind`, when each
  // of them belongs to `viewer` and can be heard and ended; empty when any
  // of them is another viewer's, anonymous or silent on how to end it (or
  // `viewer` is empty, or nothing of the other kind runs).
  std::vector<std::shared_ptr<const ClaimHolder>> same_viewer_incumbents(MediaKind kind, std::string_view viewer) const;
  // The holders of every live claim, of either kind, that belong to
  // `viewer` and can be heard and ended (none for an empty viewer).
  std::vector<std::shared_ptr<const ClaimHolder>> holders_of(std::string_view viewer) const;

 private:
  friend class MediaClaim;
  MediaExclusivity() = default;
  void release(MediaKind kind, std::uint64_t id);
  void hold(std::uint64_t id, ClaimHolder holder);

  struct Live {
    MediaKind kind = MediaKind::Native;
    std::shared_ptr<const ClaimHolder> holder;  // none until the session says
  };

  mutable std::mutex mu_;
  std::int64_t live_[2] = {0, 0};
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Live> claims_;
};

// Whether a reference session's media runs supervised multi-stream: the host
// captures its screen with the zero-copy pipeline, TAVRIC_MULTISTREAM is
// exactly "1", and the session is not on the native RTP path.
bool multistream_session(bool capture, bool zero_copy, bool native, const platform::env::Value& multistream);

}  // namespace tavric_host::media_exclusivity
