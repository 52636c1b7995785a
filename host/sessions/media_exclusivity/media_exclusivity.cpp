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

MediaClaim::MediaClaim(MediaClaim&& other) noexcept
    : owner_(std::move(other.owner_)), kind_(other.kind_), id_(other.id_) {}

MediaClaim::~MediaClaim() {
  if (owner_) owner_->release(kind_, id_);
}

void MediaClaim::hold_for(ClaimHolder holder) {
  if (owner_) owner_->hold(id_, std::move(holder));
}

std::optional<MediaClaim> MediaExclusivity::try_claim(MediaKind kind) {
  std::lock_guard held(mu_);
  if (live_[slot(other(kind))] != 0) return std::nullopt;
  live_[slot(kind)] += 1;
  const std::uint64_t id = next_id_++;
  claims_.emplace(id, Live{kind, nullptr});
  return MediaClaim(shared_from_this(), kind, id);
}

std::expected<MediaClaim, MediaRefusal> MediaExclusivity::claim(MediaKind kind) {
  if (auto claimed = try_claim(kind)) return std::move(*claimed);
  const MediaRefusal refusal{.requested = kind, .incumbent = other(kind)};
  TAVRIC_WARN(kTarget, "refusing session: the other media path is already live (they cannot share the encoder)",
              {"requested", name_of(kind)}, {"incumbent", name_of(refusal.incumbent)});
  return std::unexpected(refusal);
}

std::int64_t MediaExclusivity::live(MediaKind kind) const {
  std::lock_guard held(mu_);
  return live_[slot(kind)];
}

std::vector<std::shared_ptr<const ClaimHolder>> MediaExclusivity::same_viewer_incumbents(
    MediaKind kind, std::string_view viewer) const {
  std::vector<std::shared_ptr<const ClaimHolder>> out;
  if (viewer.empty()) return out;
  std::lock_guard held(mu_);
  for (const auto& [id, live] : claims_) {
    if (live.kind == kind) continue;
    const auto& h = live.holder;
    if (!h || h->viewer != viewer || !h->heard || !h->close) return {};
    out.push_back(h);
  }
  return out;
}

std::vector<std::shared_ptr<const ClaimHolder>> MediaExclusivity::holders_of(std::string_view viewer) const {
  std::vector<std::shared_ptr<const ClaimHolder>> out;
  if (viewer.empty()) return out;
  std::lock_guard held(mu_);
  for (const auto& [id, live] : claims_) {
    const auto& h = live.holder;
    if (h && h->viewer == viewer && h->heard && h->close) out.push_back(h);
  }
  return out;
}

void MediaExclusivity::hold(std::uint64_t id, ClaimHolder holder) {
  std::lock_guard held(mu_);
  if (auto it = claims_.find(id); it != claims_.end()) {
    it->second.holder = std::make_shared<const ClaimHolder>(std::move(holder));
  }
}

void MediaExclusivity::release(MediaKind kind, std::uint64_t id) {
  std::shared_ptr<const ClaimHolder> holder;
  {
    std::lock_guard held(mu_);
    live_[slot(kind)] -= 1;
    if (auto it = claims_.find(id); it != claims_.end()) {
      holder = std::move(it->second.holder);
      claims_.erase(it);
    }
  }
  // The holder's functions may own what the session owned: dropped unlocked.
  holder.reset();
}

bool multistream_session(bool capture, bool zero_copy, bool native, const platform::env::Value& multistream) {
  return capture && zero_copy && !native && multistream.text() == std::optional<std::string_view>("1");
}

}  // namespace tavric_host::media_exclusivity
