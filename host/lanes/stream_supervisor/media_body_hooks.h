// Two session-level hooks of the reference media body.
//
// The native RTP path and the data-channel path cannot share the encoder: a
// session claims its path's live counter before its media starts and is
// refused while the other path has a live session (`claim_media_path`; the
// claim is released when it is dropped). The claim increments first and
// checks second, so two sessions of different paths starting at the same
// moment may both be refused, never both admitted.
//
// A reference session is registered in the access-route session table with a
// one-shot action that cancels the session's shutdown token, so switching its
// access route off ends the session (`track_reference_session`).
//
//   auto claim = claim_media_path(counters, MediaKind::DataChannel);
//   if (!claim) co_return std::unexpected(claim.error());
//   auto tracked = track_reference_session(routes, route, shutdown_token);
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "host/lanes/stream_supervisor/error.h"
#include "platform/runtime/cancel.h"

namespace tavric_host::stream_supervisor {

enum class MediaKind : std::uint8_t { Native, DataChannel };
// "Native", "DataChannel".
std::string_view media_kind_name(MediaKind kind) noexcept;

// Live sessions of each media path; one pair per process, owned by the
// session starters.
struct MediaPathCounters {
  std::atomic<std::uint64_t> native{0};
  std::atomic<std::uint64_t> data_channel{0};

  std::atomic<std::uint64_t>& of(MediaKind kind) noexcept { return kind == MediaKind::Native ? native : data_channel; }
};

// One live session's hold on its path; dropping it releases the path.
class MediaPathClaim {
 public:
  MediaPathClaim(MediaPathCounters& counters, MediaKind kind) : counters_(&counters), kind_(kind) {}
  MediaPathClaim(MediaPathClaim&& o) noexcept : counters_(std::exchange(o.counters_, nullptr)), kind_(o.kind_) {}
  MediaPathClaim& operator=(MediaPathClaim&&) = delete;
  MediaPathClaim(const MediaPathClaim&) = delete;
  MediaPathClaim& operator=(const MediaPathClaim&) = delete;
  ~MediaPathClaim() {
    if (counters_ != nullptr) counters_->of(kind_).fetch_sub(1, std::memory_order_seq_cst);
  }
  MediaKind kind() const noexcept { return kind_; }

 private:
  MediaPathCounters* counters_;
  MediaKind kind_;
};

// Refused (with a warning) while the other path has a live session; the
// counters are then as before.
std::expected<MediaPathClaim, Error> claim_media_path(MediaPathCounters& counters, MediaKind requested);

// A tracked session's entry in the access-route table; dropping it untracks
// the session.
class RouteSession {
 public:
  virtual ~RouteSession() = default;
};

// The access-route session table (the host's local controls).
class RouteSessions {
 public:
  virtual ~RouteSessions() = default;
  // Registers the session under its route with its revoke action; none when
  // nothing is tracked (no route, routes not managed, or the route is
  // switched off, in which case the action has run already).
  virtual std::unique_ptr<RouteSession> track_session(std::optional<std::uint8_t> route,
                                                      std::function<void()> revoke) = 0;
};

// Tracks a reference session: revoking its route cancels `shutdown`, once.
std::unique_ptr<RouteSession> track_reference_session(RouteSessions& routes, std::optional<std::uint8_t> route,
                                                      const platform::runtime::CancellationToken& shutdown);

}  // namespace tavric_host::stream_supervisor
