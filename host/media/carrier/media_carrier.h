// The interface every media carrier of a viewer session implements, so that
// everything above it (media supervisor, lane pumps, forwarders, the control
// loop, session roots) is written once, generic over the carrier. Dispatch is
// static: generic code is a template over `C` with `MediaCarrier<C>`, and is
// instantiated once per carrier type.
//
//   template <MediaCarrier C>
//   Task<void> run_lane(const C& carrier, wire::StreamIdent ident) {
//     auto lane = co_await carrier.open_uni(ident, LanePriority::Video);
//     if (!lane) co_return;
//     co_await lane->write(bytes);
//   }
//
// Calling order in a session: the control loop takes `accept_bi(Control)` and
// `unreliable_rx()` once and calls `negotiate_multistream` when the viewer's
// capabilities arrive; the session wiring calls `bind_capacity_feedback` once;
// pumps and forwarders call `open_uni` per lane (the first one latches the
// multistream wire), the probe-lane queries and `configure_dc_chunk_repair`;
// the session root ends with `close` or `close_joined` and teardown waits on
// `closed`. Every operation takes the carrier by const reference: carriers
// are shared across tasks and threads.
//
// `SharedCarrier<C>` is a shared reference to a carrier that is a carrier
// itself, forwarding every operation unchanged.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "host/media/carrier/lane_io.h"
#include "host/media/carrier/lane_priority.h"
#include "host/media/carrier/media_write.h"
#include "host/media/carrier/wire_negotiation.h"
#include "host/media/wire/stream_init.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/task.h"

namespace tavric_host::feedback {
class SessionFeedback;
class LedgerCell;
}  // namespace tavric_host::feedback

namespace tavric_host::carrier {

// The viewer's unreliable messages (data-channel "feedback" or WebTransport
// datagrams), at most this many waiting.
inline constexpr std::size_t kUnreliableQueue = 128;
using UnreliableRx = platform::runtime::mpsc::Receiver<std::vector<std::uint8_t>>;

// What binding one data-channel lane's chunk repair needs besides the lane's
// writer. Carriers without chunk repair ignore it. `source_gen` is the
// capture chain's source generation the lane's units carry: the repair handle
// is named by it, and a unit of another generation is never staged.
struct DcChunkRepair {
  wire::StreamIdent ident;
  bool wanted = false;
  std::uint64_t source_gen = 0;
  std::shared_ptr<feedback::LedgerCell> ledger;
};

template <typename C>
using BiPair = std::pair<typename C::BiWriter, typename C::BiReader>;

template <typename C>
concept MediaCarrier = requires(const C& c, const wire::StreamIdent& ident, LanePriority lane,
                                typename C::UniWriter& writer, const DcChunkRepair& repair,
                                const std::shared_ptr<feedback::SessionFeedback>& feedback, bool advertised) {
  requires LaneWriter<typename C::UniWriter>;
  requires LaneWriter<typename C::BiWriter>;
  requires LaneReader<typename C::BiReader>;
  // A video or audio lane; a secondary stream may be refused until the
  // multistream wire is latched on.
  {
    c.open_uni(ident, lane)
    } -> std::same_as<platform::runtime::Task<std::expected<typename C::UniWriter, LaneIoError>>>;
  // The viewer-opened bidirectional channel of `Control` or `Bulk`.
  { c.accept_bi(lane) } -> std::same_as<platform::runtime::Task<std::expected<BiPair<C>, LaneIoError>>>;
  // Once: the bounded receiver of the viewer's unreliable messages.
  { c.unreliable_rx() } -> std::same_as<std::optional<UnreliableRx>>;
  // Starts closing without waiting.
  { c.close() } -> std::same_as<void>;
  // Closes and waits until the close has finished.
  { c.close_joined() } -> std::same_as<platform::runtime::Task<void>>;
  // Resolves once the carrier is closed, by either side.
  { c.closed() } -> std::same_as<platform::runtime::Task<void>>;
  { c.bind_capacity_feedback(feedback) } -> std::same_as<void>;
  { c.configure_dc_chunk_repair(writer, repair) } -> std::same_as<std::expected<void, LaneIoError>>;
  { c.dc_partial_probe_lane() } -> std::same_as<bool>;
  { c.wt_single_stream_probe_lane() } -> std::same_as<bool>;
  { c.wt_frame_probe_lane() } -> std::same_as<bool>;
  { c.key_write_abandons_older_units() } -> std::same_as<bool>;
  { c.video_lane_lossy() } -> std::same_as<bool>;
  { c.multistream_latched() } -> std::same_as<std::optional<bool>>;
  { c.negotiate_multistream(advertised) } -> std::same_as<void>;
};

// Coroutine operations take their arguments by value: a task may first run
// after the caller's temporaries are gone.

// Whether a session's own teardown closes the carrier by waiting until its
// close has finished (a peer connection, whose close is a handshake of its
// own) rather than closing at once. A carrier says so with
// `static constexpr bool kJoinedClose = true;`.
template <typename C>
inline constexpr bool joined_close_v = requires {
  requires C::kJoinedClose;
};

// Closes `carrier` the way its kind of session ends: awaited to its end for
// a joined-close carrier, at once for the others.
template <typename C>
platform::runtime::Task<void> close_for_session(C carrier) {
  if constexpr (joined_close_v<C>) {
    auto closing = carrier.close_joined();
    co_await std::move(closing);
  } else {
    carrier.close();
  }
}

// A shared reference to a carrier, itself a carrier.
template <MediaCarrier C>
class SharedCarrier {
 public:
  using UniWriter = typename C::UniWriter;
  using BiWriter = typename C::BiWriter;
  using BiReader = typename C::BiReader;

  static constexpr bool kJoinedClose = joined_close_v<C>;

  explicit SharedCarrier(std::shared_ptr<const C> carrier) : c_(std::move(carrier)) {}
  const C& get() const noexcept { return *c_; }

  platform::runtime::Task<std::expected<UniWriter, LaneIoError>> open_uni(wire::StreamIdent ident,
                                                                          LanePriority lane) const {
    return c_->open_uni(ident, lane);
  }
  platform::runtime::Task<std::expected<BiPair<C>, LaneIoError>> accept_bi(LanePriority lane) const {
    return c_->accept_bi(lane);
  }
  std::optional<UnreliableRx> unreliable_rx() const { return c_->unreliable_rx(); }
  void close() const { c_->close(); }
  platform::runtime::Task<void> close_joined() const { return c_->close_joined(); }
  platform::runtime::Task<void> closed() const { return c_->closed(); }
  void bind_capacity_feedback(const std::shared_ptr<feedback::SessionFeedback>& feedback) const {
    c_->bind_capacity_feedback(feedback);
  }
  std::expected<void, LaneIoError> configure_dc_chunk_repair(UniWriter& writer, const DcChunkRepair& repair) const {
    return c_->configure_dc_chunk_repair(writer, repair);
  }
  bool dc_partial_probe_lane() const { return c_->dc_partial_probe_lane(); }
  bool wt_single_stream_probe_lane() const { return c_->wt_single_stream_probe_lane(); }
  bool wt_frame_probe_lane() const { return c_->wt_frame_probe_lane(); }
  bool key_write_abandons_older_units() const { return c_->key_write_abandons_older_units(); }
  bool video_lane_lossy() const { return c_->video_lane_lossy(); }
  std::optional<bool> multistream_latched() const { return c_->multistream_latched(); }
  void negotiate_multistream(bool advertised) const { c_->negotiate_multistream(advertised); }

 private:
  std::shared_ptr<const C> c_;
};

}  // namespace tavric_host::carrier
