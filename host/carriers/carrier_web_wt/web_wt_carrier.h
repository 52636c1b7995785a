// The media carrier of one viewer session that arrived over WebTransport:
// bidirectional streams for the control channel and the bulk lane,
// unidirectional streams for media lanes (one plain stream, or a
// frame-stream lane with a stream per unit), the viewer's datagrams, and
// close and close detection on the session's QUIC connection.
//
//   auto carrier = WebWtCarrier::create(wt_session(session), quic_connection(request.connection));
//   auto [control_w, control_r] = *co_await carrier.accept_bi(LanePriority::Control);
//   auto video = co_await carrier.open_uni({0, 1, {}}, LanePriority::Video);
//   ...
//   carrier.close();
//
// A cheap handle: copies share everything. Switches, read once at creation:
// TAVRIC_WT_FRAMESTREAMS ("1": every video lane is a frame-stream lane) and
// TAVRIC_MULTISTREAM ("1": the viewer may negotiate the multistream wire;
// frame-stream mode allows it too). Stream priorities: 20 − 10 × lane class
// (control 20, audio 10, video 0, enhancement −10, bulk −20).
//
// Without a QUIC connection (the request did not carry one), `close` ends
// the WebTransport session and `closed` completes once it was called, so
// such a session can still be closed and seen closed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "host/carriers/carrier_web_wt/frame_stream.h"
#include "host/carriers/carrier_web_wt/quic_connection.h"
#include "host/carriers/carrier_web_wt/wt_session.h"
#include "host/media/carrier/media_carrier.h"
#include "host/media/carrier/wire_negotiation.h"
#include "platform/runtime/task.h"

namespace tavric_host::carrier_web_wt {

namespace internal {
struct CarrierState;
}  // namespace internal

// The QUIC send priority of a lane class: 20 − 10 × class.
constexpr std::int32_t stream_priority(carrier::LanePriority p) noexcept {
  return 20 - 10 * static_cast<std::int32_t>(p);
}

// A writer over one plain WebTransport send stream. A failed write, flush or
// finish is `closed_by_peer` once the session it was opened on has ended
// (the viewer's close, or its connection's end), else `broken_pipe`: a
// stream that failed under a live session. A writer made without its
// session cannot ask and always says `broken_pipe`.
class WtStreamWriter {
 public:
  explicit WtStreamWriter(std::shared_ptr<WtSendStream> stream, const std::shared_ptr<WtSession>& session = nullptr)
      : stream_(std::move(stream)), session_(session), knows_session_(session != nullptr) {}
  platform::runtime::Task<std::expected<std::size_t, carrier::LaneIoError>> write(std::span<const std::uint8_t> bytes);
  platform::runtime::Task<std::expected<void, carrier::LaneIoError>> flush();
  platform::runtime::Task<std::expected<void, carrier::LaneIoError>> shutdown();
  // RESET_STREAM with `code`: what was written and not yet acknowledged is
  // discarded, never sent again, and the viewer's read of the stream fails.
  // Later writes, flushes and the FIN fail without reaching the stream.
  void reset(std::uint64_t code);
  WtSendStream& stream() const noexcept { return *stream_; }

 private:
  carrier::IoErrorKind gone_kind() const;

  std::shared_ptr<WtSendStream> stream_;
  std::weak_ptr<WtSession> session_;
  bool knows_session_ = false;
  bool reset_ = false;
};

// A reader over one WebTransport receive stream.
class WtStreamReader {
 public:
  explicit WtStreamReader(std::shared_ptr<WtRecvStream> stream) : stream_(std::move(stream)) {}
  // Up to buffer.size() bytes; 0 at the end of the stream.
  platform::runtime::Task<std::expected<std::size_t, carrier::LaneIoError>> read(std::span<std::uint8_t> buffer);

 private:
  std::shared_ptr<WtRecvStream> stream_;
  std::string pending_;
  std::size_t offset_ = 0;
  bool ended_ = false;
};

// A media lane: a plain stream or a frame-stream lane. WebTransport lanes
// do not give up single units, so the abandonment operations report nothing;
// a lane given up as a whole is reset, so what it still holds stops costing
// the link.
class WtLaneWriter {
 public:
  explicit WtLaneWriter(WtStreamWriter plain) : lane_(std::move(plain)) {}
  explicit WtLaneWriter(std::unique_ptr<FrameStreamUni> frames) : lane_(std::move(frames)) {}

  platform::runtime::Task<std::expected<std::size_t, carrier::LaneIoError>> write(std::span<const std::uint8_t> bytes);
  platform::runtime::Task<std::expected<void, carrier::LaneIoError>> flush();
  platform::runtime::Task<std::expected<void, carrier::LaneIoError>> shutdown();
  // Gives the lane up at once: a plain stream is reset with `code` (its
  // queued and unacknowledged bytes are discarded); a frame-stream lane
  // resets every unit still in flight and sends their tombstones. Later
  // writes fail.
  void reset(std::uint64_t code);

  void prepare_media_write(const carrier::MediaWritePlan& /*plan*/) {}
  std::optional<carrier::AbandonReceipt> abandon_inflight() { return std::nullopt; }
  std::optional<carrier::RecoveryTiming> recovery_timing() const { return std::nullopt; }
  std::optional<std::uint64_t> sctp_abandoned_chunks() const { return std::nullopt; }

  bool frame_stream() const noexcept { return std::holds_alternative<std::unique_ptr<FrameStreamUni>>(lane_); }
  // A frame-stream lane sends every write as a unit stream of its own.
  bool frame_per_write() const noexcept { return frame_stream(); }
  // The plain stream, for tests and diagnostics; null on a frame-stream lane.
  WtSendStream* plain_stream() const noexcept;

 private:
  std::variant<WtStreamWriter, std::unique_ptr<FrameStreamUni>> lane_;
};

class WebWtCarrier {
 public:
  using UniWriter = WtLaneWriter;
  using BiWriter = WtStreamWriter;
  using BiReader = WtStreamReader;

  // Reads the two switches; no I/O. `connection` may be null.
  static WebWtCarrier create(std::shared_ptr<WtSession> session, std::shared_ptr<QuicConnectionPort> connection);

  // The first bidirectional stream of the session, ignoring a positioned
  // control pair; its send half gets priority 20.
  platform::runtime::Task<std::expected<carrier::BiPair<WebWtCarrier>, carrier::LaneIoError>>
  accept_first_control_bidi() const;
  // A control pair read elsewhere, handed back for the next control accept.
  void install_positioned_control(WtStreamWriter writer, WtStreamReader reader) const;

  // MediaCarrier.
  platform::runtime::Task<std::expected<WtLaneWriter, carrier::LaneIoError>> open_uni(wire::StreamIdent ident,
                                                                                      carrier::LanePriority lane) const;
  platform::runtime::Task<std::expected<carrier::BiPair<WebWtCarrier>, carrier::LaneIoError>> accept_bi(
      carrier::LanePriority lane) const;
  std::optional<carrier::UnreliableRx> unreliable_rx() const;
  void close() const;
  // Ends a session the host will not run, saying why: the session's close
  // with `kRefusedCloseCode` and the refusal as its reason, so the viewer's
  // page can show it. The QUIC connection stays for the caller to close.
  void refuse(std::string_view reason) const;
  platform::runtime::Task<void> close_joined() const;
  platform::runtime::Task<void> closed() const;
  void bind_capacity_feedback(const std::shared_ptr<feedback::SessionFeedback>& feedback) const;
  std::expected<void, carrier::LaneIoError> configure_dc_chunk_repair(WtLaneWriter& writer,
                                                                      const carrier::DcChunkRepair& repair) const;
  bool dc_partial_probe_lane() const { return false; }
  bool wt_single_stream_probe_lane() const;
  bool wt_frame_probe_lane() const;
  bool key_write_abandons_older_units() const { return wt_frame_probe_lane(); }
  bool video_lane_lossy() const { return wt_frame_probe_lane(); }
  std::optional<bool> multistream_latched() const;
  void negotiate_multistream(bool advertised) const;
  // The multistream wire's negotiation, which the viewer's "caps" latches
  // (the first lane latches it otherwise).
  carrier::WireNegotiation& wire_negotiation() const noexcept;

  bool framestreams() const noexcept;
  bool multistream_allowed() const noexcept;
  // The connection's single path, none without a connection.
  std::optional<SinglePath> single_path() const;
  const std::shared_ptr<QuicConnectionPort>& connection() const noexcept;

 private:
  explicit WebWtCarrier(std::shared_ptr<internal::CarrierState> s) : s_(std::move(s)) {}
  // The tasks hold the shared state, never this handle, which may be a
  // temporary gone before the task first runs.
  static platform::runtime::Task<std::expected<carrier::BiPair<WebWtCarrier>, carrier::LaneIoError>> accept_bi_on(
      std::shared_ptr<internal::CarrierState> s, carrier::LanePriority lane, bool take_positioned);
  static platform::runtime::Task<std::expected<WtLaneWriter, carrier::LaneIoError>> open_uni_on(
      std::shared_ptr<internal::CarrierState> s, wire::StreamIdent ident, carrier::LanePriority lane);
  static platform::runtime::Task<void> closed_on(std::shared_ptr<internal::CarrierState> s);

  std::shared_ptr<internal::CarrierState> s_;
};

// The path window's sample of the connection's single path at `at_us`
// (wall clock), none without a single path.
std::optional<quic_path::QuicPathSample> path_sample(const QuicConnectionPort& connection, std::uint64_t at_us);

// The remote address and statistics of the carrier's single path.
inline std::optional<SinglePath> quic_single_path(const WebWtCarrier& carrier) { return carrier.single_path(); }

static_assert(carrier::MediaCarrier<WebWtCarrier>);
static_assert(carrier::AbandonWrite<WtLaneWriter>);
static_assert(carrier::ClosableLaneWriter<WtLaneWriter>);

}  // namespace tavric_host::carrier_web_wt
