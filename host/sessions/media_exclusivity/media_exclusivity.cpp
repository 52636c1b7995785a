#include "host/sessions/media_exclusivity/media_exclusivity.h"

#include <utility>

#include "platform/log/log.h"

namespace tavric_host::media_exclusivity {

namespace {
constexpr std::string_view kTarget = "tavric_host";

std::size_t slot(MediaKind kind) { return kind == MediaKind::Native ? 0 : 1; }
MediaKind other(MediaKind kind) { return kind == MediaKind::Native ? MediaKind::DataChannel : MediaKind::Native; }
}  // namespace

std::string_view name_of(MediaKind kind) noexcept { return kind == MediaKind::Native ? "Native" : "DataChannel"; }

std::string MediaRefusal::message() const {
  return "a " + std::string(name_of(incumbent)) +
         " session is already active; native RTP and datachannel video cannot run at the same time";
}

MediaClaim::MediaClaim(MediaClaim&& other) noexcept : owner_(std::move(other.owner_)), kind_(other.kind_) {}

MediaClaim::~MediaClaim() {
  if (owner_) owner_->release(kind_);
}

std::expected<MediaClaim, MediaRefusal> MediaExclusivity::claim(MediaKind kind) {
  {
    std::lock_guard held(mu_);
    if (live_[slot(other(kind))] == 0) {
      live_[slot(kind)] += 1;
      return MediaClaim(shared_from_this(), kind);
    }
  }
  const MediaRefusal refusal{.requested = kind, .incumbent = other(kind)};
  TAVRIC_WARN(kTarget, "refusing session: the other media path is already live (they cannot share the encoder)",
              {"requested", name_of(kind)}, {"incumbent", name_of(refusal.incumbent)});
  return std::unexpected(refusal);
}

std::int64_t MediaExclusivity::live(MediaKind kind) const {
  std::lock_guard held(mu_);
  return live_[slot(kind)];
}

void MediaExclusivity::release(MediaKind kind) {
  std::lock_guard held(mu_);
  live_[slot(kind)] -= 1;
}

bool multistream_session(bool capture, bool zero_copy, bool native, const platform::env::Value& multistream) {
  return capture && zero_copy && !native && multistream.text() == std::optional<std::string_view>("1");
}

}  // namespace tavric_host::media_exclusivity
