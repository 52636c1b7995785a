// What the reference authority does with a viewer's stream and source
// requests: the requested source is checked against the host's current
// catalog, then applied through the stream manager; a refusal becomes the
// "stream_ack" the viewer reads. Also the session's desired-subscription
// publication and the release of the streams a departed session owned.
//
//   StreamRequestPorts ports{.manager = manager, .catalog = catalog, .workspace = workspace};
//   auto sid = apply_stream_add(ports, "window", 7, session);   // on a blocking task
//   if (!sid) queue(stream_add_refusal("stream_add", sid.error()));
//   auto removed = release_owned_streams(ports, session);       // at the session's end
//
// `apply_*` block on stream-manager work (a launch waits up to 5 s for its
// first frame): run them on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/lanes/stream_supervisor/forwarder_set.h"
#include "host/media/video_au/base_au.h"
#include "host/media/workspace_gen/workspace_gen.h"
#include "host/policy/multistream_sessions/multistream_sessions.h"
#include "host/policy/stream_mgr/stream_mgr.h"
#include "host/viewer_control/control/push_frames.h"
#include "platform/runtime/broadcast.h"
#include "platform/runtime/task.h"
#include "platform/runtime/watch.h"

namespace tavric_host::control {

// The capture rate an extra stream's new chain starts at.
inline constexpr std::uint32_t kExtraStreamBitrate = 8'000'000;
// How long a swapped stream has to deliver a key frame of its new source.
inline constexpr std::chrono::seconds kSwapConfirmBound{5};

// A stream's base access units, from its live chain.
using BaseUnits = platform::runtime::broadcast::Receiver<video_au::BaseAu>;

// What the requests work over, shared by every session of the host.
struct StreamRequestPorts {
  std::shared_ptr<stream_mgr::StreamManager> manager;
  std::shared_ptr<const stream_mgr::SourceCatalog> catalog;
  // None: no multi-stream custody on this host.
  std::shared_ptr<multistream_sessions::Custody> custody;
  // Published when a departed session's streams were removed; none: nothing is.
  std::shared_ptr<workspace_gen::WorkspaceGeneration> workspace;
  // Whether the secure desktop is up (no stream opens or switches then).
  std::function<bool()> secure_desktop = [] { return false; };
  // A receiver of the live chain of a stream; none when it has no chain.
  std::function<std::optional<BaseUnits>(stream_mgr::StreamId)> subscribe_base = [](stream_mgr::StreamId) {
    return std::optional<BaseUnits>{};
  };
};

// A requested source the catalog offers, with its label.
struct ValidSource {
  stream_mgr::SourceSel sel;
  std::string label;
  friend bool operator==(const ValidSource&, const ValidSource&) = default;
};

// Kind "display" or "window" (exactly), an id within 32 bits, and an entry of
// that kind and id in `catalog`; otherwise `BackendRefused` saying which.
std::expected<ValidSource, stream_mgr::StreamError> validate_source(
    std::string_view kind, std::uint64_t id, const std::vector<stream_mgr::CatalogEntry>& catalog);

// The refused "stream_ack" for `error`: its reason code, and the open
// stream's id for `AlreadyOpen` (no ids otherwise).
FrameBuf stream_add_refusal(std::string_view op, const stream_mgr::StreamError& error);

// Points the primary stream at the source; its new source, or why not
// (`StoppedByHost` when a host stop began or ran since validation).
std::expected<stream_mgr::SourceSel, stream_mgr::StreamError> apply_set_source(const StreamRequestPorts& ports,
                                                                               std::string_view kind, std::uint64_t id);
// Opens an extra stream on the source, owned by `owner`; its id.
std::expected<stream_mgr::StreamId, stream_mgr::StreamError> apply_stream_add(const StreamRequestPorts& ports,
                                                                              std::string_view kind, std::uint64_t id,
                                                                              std::uint64_t owner);
// Switches the session's extra stream to the source; the stream's new
// confirm generation and the chain's source generation.
std::expected<std::pair<std::uint32_t, std::uint64_t>, stream_mgr::StreamError> apply_stream_swap(
    const StreamRequestPorts& ports, stream_mgr::StreamId sid, std::string_view kind, std::uint64_t id,
    std::uint64_t session);

// The session's desired subscriptions: under `lock`, the generation steps by
// one and the list goes out with it (a watch nobody reads drops it); the new
// generation.
std::uint64_t publish_subs(std::mutex& lock, std::uint64_t& generation,
                           platform::runtime::watch::Sender<stream_supervisor::DesiredSubs>& subs,
                           std::vector<std::uint32_t> sids);

// A swap committed at `confirm_gen`: a key frame of the new source (its
// source generation `src_gen`, any when 0) within 5 s marks the stream
// Active, otherwise it is marked Failed; either mark publishes the
// workspace, and neither touches a later swap of the stream. Starts a
// detached task (on the current runtime); nothing when the stream has no
// live chain.
void confirm_swap_ready(const StreamRequestPorts& ports, stream_mgr::StreamId sid, std::uint32_t confirm_gen,
                        std::uint64_t src_gen);
// The task itself.
platform::runtime::Task<void> confirm_swap(BaseUnits units, stream_mgr::StreamId sid, std::uint32_t confirm_gen,
                                           std::uint64_t src_gen,
                                           std::shared_ptr<workspace_gen::WorkspaceGeneration> workspace);

// A session ended: its departure is noted, every stream it owned is closed
// and the custody told it left; the ids closed, in order.
std::vector<stream_mgr::StreamId> release_owned_streams(const StreamRequestPorts& ports, std::uint64_t session);

}  // namespace tavric_host::control
