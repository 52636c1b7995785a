/*
 * Runs one viewer session's lanes, datagrams and shutdown on a WebTransport session and, when
 * there is one, the QUIC connection beneath it. Opening a video lane first settles the wire
 * negotiation, and the answer picks a plain stream or a frame-stream lane, so the viewer's
 * capability has to be advertised before that. Feedback also has to be bound first, because a
 * frame-stream lane copies the reference while it opens. Handles and running tasks share one state
 * object, whose mutex is released before any suspension.
 */
#include "host/carriers/carrier_web_wt/web_wt_carrier.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "host/carriers/carrier_web_wt/path_telemetry.h"
#include "host/media/quic_path/remote_address.h"
#include "host/viewer_feedback/feedback/session_feedback.h"
#include "media-core/frame/wallclock.h"
#include "platform/env/env.h"
#include "platform/log/log.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/mpsc.h"

namespace tavric_host::carrier_web_wt {

namespace rt = platform::runtime;
using carrier::IoErrorKind;
using carrier::LaneIoError;
using carrier::LanePriority;

namespace internal {

// `mu` guards the positioned control pair, the feedback binding and `unreliable_taken`. The
// session, the connection and the two switches are written in `create` before the state is shared,
// so they are read without the lock.
struct CarrierState {
  std::shared_ptr<WtSession> session;
  std::shared_ptr<QuicConnectionPort> connection;
  // Plain stream opens hold this gate, and each frame-stream lane is given the same one, so it has
  // to be one object for the whole session.
  std::shared_ptr<OpenGate> open_gate = std::make_shared<OpenGate>();
  carrier::WireNegotiation wire;
  std::mutex mu;
  // Holds at most one pair, which leaves with the first accept that takes it.
  std::optional<carrier::BiPair<WebWtCarrier>> positioned_control;
  // Kept apart from the weak pointer, which looks the same when nothing was bound, when null was
  // bound and when the feedback has since gone.
  bool feedback_bound = false;
  std::weak_ptr<feedback::SessionFeedback> feedback;
  bool unreliable_taken = false;
  // Closes the carrier when there is no QUIC connection to close.
  rt::CancellationToken closed_without_connection;
  bool framestreams = false;
  bool multistream = false;
};

}  // namespace internal

namespace {

// Only the exact text "1" turns a switch on; "true" or "01" leaves it off.
bool switch_on(const char* name) { return platform::env::read(name).text() == std::string_view("1"); }

LaneIoError io_error(std::string text, IoErrorKind kind = IoErrorKind::other) {
  return LaneIoError{std::move(text), false, kind};
}

// Cuts to whole microseconds, so 1.9 µs gives 1. A negative duration gives 0, because the cast to
// unsigned would turn it into a huge number.
std::uint64_t whole_us(rt::Duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

// Runs detached from its caller, so it takes the session and the sender by value and keeps the
// session alive until the loop ends.
rt::Task<void> read_datagrams(std::shared_ptr<WtSession> session, rt::mpsc::Sender<std::vector<std::uint8_t>> tx) {
  for (;;) {
    std::optional<std::string> d = co_await session->receive_datagram();
    if (!d) co_return;  // the session ended: dropping the sender ends the receiver's stream
    // `try_send` does not wait, so a slow consumer cannot hold up the reading. A failed send ends
    // the loop only when the channel is closed; a full one just moves on to the next datagram.
    auto sent = tx.try_send(std::vector<std::uint8_t>(d->begin(), d->end()));
    if (!sent && tx.is_closed()) co_return;  // nobody listens any more
    // Full: the datagram is dropped.
  }
}

}  // namespace

std::optional<quic_path::QuicPathSample> path_sample(const QuicConnectionPort& connection, std::uint64_t at_us) {
  auto path = quic_single_path(connection);
  if (!path) return std::nullopt;
  quic_path::QuicPathSample sample;
  sample.remote = path->remote;
  sample.at_us = at_us;
  sample.lost_packets = path->stats.lost_packets;
  sample.congestion_events = path->stats.congestion_events;
  sample.rtt_us = whole_us(path->stats.rtt);
  sample.min_rtt_us = whole_us(path->stats.min_rtt);
  return sample;
}

IoErrorKind WtStreamWriter::gone_kind() const {
  // An expired weak pointer and one never set both lock to null, so this flag has to be checked
  // first. Without it, a writer made with no session would report `closed_by_peer`.
  if (!knows_session_) return IoErrorKind::broken_pipe;
  // A session already released is one that ended: nothing holds it open.
  const auto session = session_.lock();
  return !session || session->ended() ? IoErrorKind::closed_by_peer : IoErrorKind::broken_pipe;
}

namespace {
LaneIoError reset_error() { return io_error("the stream was reset", IoErrorKind::broken_pipe); }
}  // namespace

void WtStreamWriter::reset(std::uint64_t code) {
  // The first reset wins: a second call changes nothing, and its code never reaches the stream.
  if (std::exchange(reset_, true)) return;
  stream_->reset(code);
}

rt::Task<std::expected<std::size_t, LaneIoError>> WtStreamWriter::write(std::span<const std::uint8_t> bytes) {
  if (reset_) co_return std::unexpected(reset_error());
  // An empty write succeeds without touching the stream, so it cannot be used to find out whether
  // the stream still works.
  if (bytes.empty()) co_return 0;
  auto r = co_await stream_->write(bytes);
  if (!r) co_return std::unexpected(io_error(r.error(), gone_kind()));
  co_return bytes.size();
}

rt::Task<std::expected<void, LaneIoError>> WtStreamWriter::flush() {
  if (reset_) co_return std::unexpected(reset_error());
  auto r = co_await stream_->flush();
  if (!r) co_return std::unexpected(io_error(r.error(), gone_kind()));
  co_return std::expected<void, LaneIoError>{};
}

rt::Task<std::expected<void, LaneIoError>> WtStreamWriter::shutdown() {
  if (reset_) co_return std::unexpected(reset_error());
  // Finishing does not set `reset_`, so a later `reset` still goes through to the stream.
  auto r = stream_->finish();
  if (!r) co_return std::unexpected(io_error(r.error(), gone_kind()));
  co_return std::expected<void, LaneIoError>{};
}

// Hands out the stream's chunks in pieces that fit the caller's buffer. A 10-byte chunk read with
// a 4-byte buffer gives 4, 4 and 2 bytes, and only the next call reads the stream again.
rt::Task<std::expected<std::size_t, LaneIoError>> WtStreamReader::read(std::span<std::uint8_t> buffer) {
  // A loop, not a single test: an empty chunk from the stream would otherwise return 0, which
  // callers take for the end.
  while (offset_ >= pending_.size()) {
    // Once the end was seen the stream is not read again. An empty buffer also gives 0, so 0 means
    // the end only to a caller that offered room.
    if (ended_ || buffer.empty()) co_return 0;
    auto r = co_await stream_->read();
    if (!r) co_return std::unexpected(io_error(r.error(), IoErrorKind::broken_pipe));
    if (!*r) {
      ended_ = true;
      co_return 0;
    }
    pending_ = std::move(**r);
    offset_ = 0;
  }
  const std::size_t n = std::min(buffer.size(), pending_.size() - offset_);
  std::copy_n(pending_.data() + offset_, n, buffer.data());
  offset_ += n;
  co_return n;
}

rt::Task<std::expected<std::size_t, LaneIoError>> WtLaneWriter::write(std::span<const std::uint8_t> bytes) {
  if (auto* f = std::get_if<std::unique_ptr<FrameStreamUni>>(&lane_)) co_return co_await (*f)->write(bytes);
  co_return co_await std::get<WtStreamWriter>(lane_).write(bytes);
}

rt::Task<std::expected<void, LaneIoError>> WtLaneWriter::flush() {
  if (auto* f = std::get_if<std::unique_ptr<FrameStreamUni>>(&lane_)) co_return co_await (*f)->flush();
  co_return co_await std::get<WtStreamWriter>(lane_).flush();
}

rt::Task<std::expected<void, LaneIoError>> WtLaneWriter::shutdown() {
  if (auto* f = std::get_if<std::unique_ptr<FrameStreamUni>>(&lane_)) co_return co_await (*f)->shutdown();
  co_return co_await std::get<WtStreamWriter>(lane_).shutdown();
}

void WtLaneWriter::reset(std::uint64_t code) {
  // A frame-stream lane's reset takes no code, so `code` matters only for a plain stream.
  if (auto* f = std::get_if<std::unique_ptr<FrameStreamUni>>(&lane_)) {
    (*f)->reset();
    return;
  }
  std::get<WtStreamWriter>(lane_).reset(code);
}

WtSendStream* WtLaneWriter::plain_stream() const noexcept {
  if (const auto* w = std::get_if<WtStreamWriter>(&lane_)) return &w->stream();
  return nullptr;
}

WebWtCarrier WebWtCarrier::create(std::shared_ptr<WtSession> session, std::shared_ptr<QuicConnectionPort> connection) {
  auto s = std::make_shared<internal::CarrierState>();
  s->session = std::move(session);
  s->connection = std::move(connection);
  s->framestreams = switch_on("TAVRIC_WT_FRAMESTREAMS");
  // Frame-stream mode implies the multistream permission, so setting the first switch alone is
  // enough for both.
  s->multistream = s->framestreams || switch_on("TAVRIC_MULTISTREAM");
  return WebWtCarrier(std::move(s));
}

rt::Task<std::expected<carrier::BiPair<WebWtCarrier>, LaneIoError>> WebWtCarrier::accept_first_control_bidi() const {
  return accept_bi_on(s_, LanePriority::Control, /*take_positioned=*/false);
}

rt::Task<std::expected<carrier::BiPair<WebWtCarrier>, LaneIoError>> WebWtCarrier::accept_bi(LanePriority lane) const {
  // Every lane class but bulk may receive the positioned control pair; a bulk accept waits for a
  // new stream from the viewer.
  return accept_bi_on(s_, lane, lane != LanePriority::Bulk);
}

rt::Task<std::expected<carrier::BiPair<WebWtCarrier>, LaneIoError>> WebWtCarrier::accept_bi_on(
    std::shared_ptr<internal::CarrierState> s, LanePriority lane, bool take_positioned) {
  if (take_positioned) {
    std::optional<carrier::BiPair<WebWtCarrier>> positioned;
    {
      std::lock_guard lock(s->mu);
      // Taking the pair and emptying the slot happen under one lock, so two accepts running
      // together cannot both get it.
      positioned.swap(s->positioned_control);
    }
    if (positioned) co_return std::move(*positioned);
  }
  // An accept already waiting here is not woken by a pair installed later; the pair stays for the
  // next accept.
  BiAccepted a = co_await s->session->accept_bi();
  if (std::holds_alternative<BiEnded>(a)) {
    co_return std::unexpected(io_error("WebTransport session closed before opening a control stream"));
  }
  if (std::holds_alternative<BiNestedRequest>(a)) {
    co_return std::unexpected(io_error("unexpected nested HTTP request on the WebTransport control stream"));
  }
  if (auto* e = std::get_if<BiError>(&a)) co_return std::unexpected(io_error("WT accept_bi failed: " + e->debug));
  auto& bi = std::get<BiStreams>(a);
  (void)bi.send->set_priority(stream_priority(lane));
  co_return carrier::BiPair<WebWtCarrier>{WtStreamWriter(bi.send, s->session), WtStreamReader(bi.recv)};
}

void WebWtCarrier::install_positioned_control(WtStreamWriter writer, WtStreamReader reader) const {
  std::lock_guard lock(s_->mu);
  // Replaces a pair that was installed earlier and not yet taken.
  s_->positioned_control.emplace(std::move(writer), std::move(reader));
}

rt::Task<std::expected<WtLaneWriter, LaneIoError>> WebWtCarrier::open_uni(wire::StreamIdent ident,
                                                                          LanePriority lane) const {
  return open_uni_on(s_, std::move(ident), lane);
}

rt::Task<std::expected<WtLaneWriter, LaneIoError>> WebWtCarrier::open_uni_on(std::shared_ptr<internal::CarrierState> s,
                                                                             wire::StreamIdent id, LanePriority lane) {
  // Only the two video classes settle the negotiation. Audio and the other lanes go straight to a
  // plain stream and leave it open.
  if (lane == LanePriority::Video || lane == LanePriority::VideoEnhancement) {
    const bool multistream = s->wire.latch();
    // Frame-stream mode does not lift this rule: with the wire latched to false, `sid` 2 is
    // refused even when `framestreams` is on.
    if (id.sid != 0 && !multistream)
      co_return std::unexpected(io_error("secondary video requires the multistream wire"));
    if (multistream || s->framestreams) {
      const std::uint8_t lane_no = lane == LanePriority::Video ? 0 : 1;
      TAVRIC_INFO(kTarget, "WT frame-stream lane open", {"lane", lane_no}, {"sid", id.sid}, {"epoch", id.epoch},
                  {"multistream", multistream});
      std::optional<std::string> peer;
      if (s->connection) {
        if (auto path = quic_single_path(*s->connection)) peer = quic_path::ip_text(path->remote);
      }
      std::weak_ptr<feedback::SessionFeedback> book;
      {
        // The reference is copied once, at opening; feedback bound afterwards does not reach this
        // lane.
        std::lock_guard lock(s->mu);
        book = s->feedback;
      }
      // The priorities 0 and −10 are what `stream_priority` gives for the two video classes, so
      // both kinds of lane rank alike.
      FrameStreamConfig config{lane_no, lane == LanePriority::Video ? 0 : -10, id, multistream, std::move(peer)};
      co_return WtLaneWriter(std::make_unique<FrameStreamUni>(s->session, s->open_gate, std::move(config), book));
    }
  }
  std::expected<std::shared_ptr<WtSendStream>, std::string> opened;
  {
    // The guard lives to the end of the block and so covers the awaited open. It is gone before
    // the error return and the priority call.
    auto held = co_await s->open_gate->lock();
    opened = co_await s->session->open_uni();
  }
  if (!opened) co_return std::unexpected(io_error("WT open_uni failed: " + opened.error()));
  (void)(*opened)->set_priority(stream_priority(lane));
  co_return WtLaneWriter(WtStreamWriter(std::move(*opened), s->session));
}

std::optional<carrier::UnreliableRx> WebWtCarrier::unreliable_rx() const {
  {
    // One reader per session: a second would split the datagrams.
    std::lock_guard lock(s_->mu);
    // The flag is never cleared, so later calls get nothing even after the first receiver was
    // dropped.
    if (s_->unreliable_taken) return std::nullopt;
    s_->unreliable_taken = true;
  }
  auto [tx, rx] = rt::mpsc::channel<std::vector<std::uint8_t>>(carrier::kUnreliableQueue);
  (void)rt::spawn(read_datagrams(s_->session, std::move(tx)));
  return std::move(rx);
}

void WebWtCarrier::close() const {
  if (s_->connection) {
    // With a connection, closing it is the whole shutdown; the session gets no close of its own.
    s_->connection->close(0, "tavric session ended");
    TAVRIC_INFO(kTarget, "web WT carrier: QUIC connection closed");
    return;
  }
  s_->session->close(0, "tavric session ended");
  // This is what completes `closed` when there is no connection to wait on.
  s_->closed_without_connection.cancel();
  TAVRIC_INFO(kTarget, "web WT carrier: WebTransport session closed (no QUIC connection)");
}

void WebWtCarrier::refuse(std::string_view reason) const {
  // Leaves `closed_without_connection` alone, so without a connection `closed` still waits for
  // `close`.
  s_->session->close(kRefusedCloseCode, refusal_reason(reason));
}

rt::Task<void> WebWtCarrier::close_joined() const {
  // This is a plain function, not a coroutine, so the close happens at the call itself, even if
  // the returned task is awaited later.
  close();
  return closed_on(s_);
}

rt::Task<void> WebWtCarrier::closed() const { return closed_on(s_); }

rt::Task<void> WebWtCarrier::closed_on(std::shared_ptr<internal::CarrierState> s) {
  if (s->connection) {
    co_await s->connection->closed();
    co_return;
  }
  co_await s->closed_without_connection.cancelled();
}

void WebWtCarrier::bind_capacity_feedback(const std::shared_ptr<feedback::SessionFeedback>& feedback) const {
  {
    std::lock_guard lock(s_->mu);
    if (s_->feedback_bound) return;  // the first binding stays
    // A null binding counts too: it uses up the single chance, and a real one afterwards is
    // ignored.
    s_->feedback_bound = true;
    s_->feedback = feedback;
  }
  if (!feedback || !s_->connection) return;
  // Installed after the lock is released, so no feedback code runs under `mu`. The sampler
  // captures the connection alone, so it does not keep the carrier's state alive.
  feedback->carriers().install_quic_path_sampler(
      [connection = s_->connection] { return path_sample(*connection, media_core::frame::wallclock_us()); });
}

// Accepts any setting and reports success without changing the lane.
std::expected<void, LaneIoError> WebWtCarrier::configure_dc_chunk_repair(
    WtLaneWriter& /*writer*/, const carrier::DcChunkRepair& /*repair*/) const {
  return {};
}

bool WebWtCarrier::wt_frame_probe_lane() const {
  // A wire not yet latched counts as no, so without frame-stream mode the answer can turn from
  // false to true once the negotiation settles.
  return s_->framestreams || s_->wire.latched() == std::optional<bool>(true);
}

bool WebWtCarrier::wt_single_stream_probe_lane() const { return !wt_frame_probe_lane(); }

std::optional<bool> WebWtCarrier::multistream_latched() const { return s_->wire.latched(); }

void WebWtCarrier::negotiate_multistream(bool advertised) const {
  // With multistream not permitted the viewer's word is dropped here, so the negotiation never
  // hears of it.
  if (s_->multistream) s_->wire.advertise(advertised);
}

carrier::WireNegotiation& WebWtCarrier::wire_negotiation() const noexcept { return s_->wire; }

bool WebWtCarrier::framestreams() const noexcept { return s_->framestreams; }
bool WebWtCarrier::multistream_allowed() const noexcept { return s_->multistream; }

std::optional<SinglePath> WebWtCarrier::single_path() const {
  if (!s_->connection) return std::nullopt;
  return quic_single_path(*s_->connection);
}

const std::shared_ptr<QuicConnectionPort>& WebWtCarrier::connection() const noexcept { return s_->connection; }

}  // namespace tavric_host::carrier_web_wt
