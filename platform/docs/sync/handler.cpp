/*
 * Runs one sync session over a bidirectional stream, from either side. The dialler opens a
 * reconciler, connects, sends an open frame and its first turn; the accepting side checks that
 * frame, opens the document and its own reconciler. Both then share the same loop: take the peer's
 * whole turn, work out a reply, send it, and stop when nothing more needs an answer. Store work
 * goes to the blocking pool, network work stays on the runtime. Once a session has a document, its
 * end is reported there, whether it succeeded or failed.
 */
#include "platform/docs/sync/handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace platform::docs::sync {

namespace {

using runtime::Task;

// 64 KiB, the most one read asks for.
constexpr std::size_t kReadChunk = 64u << 10;
// How an abort from the peer reads, so it is not sent back.
constexpr std::string_view kPeerEnded = "The peer ended the sync: ";

std::unexpected<Error> net_error(std::string_view what, const p2p::Error& e) {
  return fail(ErrorCode::io, fmt::format("The sync could not {}: {}", what, e.message));
}

std::string seconds_text(std::chrono::nanoseconds d) {
  // The general format drops trailing zeros: 300 ms reads as "0.3 s" and 30 s as "30 s".
  return fmt::format("{:g} s", std::chrono::duration<double>(d).count());
}

// Runs store work off the runtime's workers.
template <typename F>
Task<std::invoke_result_t<F&>> blocking(F f) {
  // The job must return a Result, since a join failure is turned into an error of that same type
  // below.
  auto joined = co_await runtime::spawn_blocking(std::move(f));
  if (!joined) co_return fail(ErrorCode::io, "The sync's store work did not finish: " + joined.error().text() + ".");
  co_return std::move(*joined);
}

// A session's reconciler, shared with the store jobs that work on it: a task
// cancelled while a job runs drops its frame, and the job must not lose the
// reconciler under it.
using SharedReconciler = std::shared_ptr<Reconciler>;

Result<SharedReconciler> open_shared(const Doc& doc, const PeerId& peer, const SessionLimits& limits) {
  auto rec = Reconciler::open(doc, peer, limits);
  if (!rec) return std::unexpected(rec.error());
  return std::make_shared<Reconciler>(std::move(*rec));
}

// Frames over one bidirectional stream.
class FrameIo {
 public:
  FrameIo(p2p::BiStream stream, std::chrono::nanoseconds idle) : s_(std::move(stream)), idle_(idle) {}

  Task<Result<void>> send(Frame frame) {
    // A local of the coroutine, so the bytes stay in place while the write is suspended.
    const crypto::Bytes wire = encode_frame(frame);
    auto wrote = co_await s_.send.write_all(wire);
    if (!wrote) co_return net_error("write to the peer", wrote.error());
    co_return Result<void>{};
  }

  Task<Result<void>> send_turn(std::vector<Part> parts) {
    // A turn may take several frames; the receiver reads on until one is marked as the last. The
    // first failed write ends the turn.
    for (PartsFrame& f : split_turn(std::move(parts))) {
      Frame frame{std::move(f)};
      auto sent = co_await send(std::move(frame));
      if (!sent) co_return sent;
    }
    co_return Result<void>{};
  }

  // The next frame; none when the peer ended its stream between frames.
  // Never holds more than one frame and one chunk.
  Task<Result<std::optional<Frame>>> next() {
    for (;;) {
      // A frame is a 4-byte length followed by its body: with a length of 10, 14 bytes must be
      // buffered before it is decoded. A length that frame_length rejects ends the session before
      // its body is gathered.
      if (buf_.size() >= 4) {
        auto len = frame_length(crypto::ByteView(buf_).first(4));
        if (!len) co_return std::unexpected(len.error());
        if (buf_.size() >= 4 + *len) {
          auto frame = decode_frame_body(crypto::ByteView(buf_).subspan(4, *len));
          // Removes just this frame. Bytes after it belong to the next one, which a later call may
          // return without reading from the stream at all.
          buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(4 + *len));
          if (!frame) co_return std::unexpected(frame.error());
          co_return std::optional<Frame>(std::move(*frame));
        }
      }
      // The idle limit applies to each chunk, not to the frame, so a slow peer that keeps sending
      // is not cut off.
      auto chunk = co_await runtime::timeout(idle_, s_.recv.read_chunk(kReadChunk));
      if (!chunk) co_return fail(ErrorCode::io, "The peer stalled: nothing came for " + seconds_text(idle_) + ".");
      if (!*chunk) co_return net_error("read from the peer", chunk->error());
      // Third layer of the result: the timeout and the read both succeeded, but the stream has
      // ended. That is a normal end only with an empty buffer; leftover bytes mean a frame was cut
      // short.
      if (!**chunk) {
        if (buf_.empty()) co_return std::optional<Frame>{};
        co_return fail(ErrorCode::io, "The peer ended its stream inside a sync frame.");
      }
      const std::string& bytes = ***chunk;
      buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    }
  }

  void finish() { (void)s_.send.finish(); }

  // After this side's last frame: waits (at most the idle time) for the
  // peer to end its stream, so everything sent was read before the
  // connection goes.
  Task<void> drain() {
    for (;;) {
      auto f = co_await next();
      if (!f || !*f) co_return;
    }
  }

 private:
  p2p::BiStream s_;
  std::chrono::nanoseconds idle_;
  crypto::Bytes buf_;
};

// The peer's turn, frame by frame, into the session.
Task<Result<void>> take_turn(const SharedReconciler& r, FrameIo& io) {
  for (;;) {
    auto f = co_await io.next();
    if (!f) co_return std::unexpected(f.error());
    // Ending the stream is an error here, because a turn is still owed. The same end is what drain
    // waits for once the session is over.
    if (!*f) co_return fail(ErrorCode::io, "The peer ended its stream before the sync was over.");
    if (auto* abort = std::get_if<AbortFrame>(&**f)) {
      co_return fail(ErrorCode::refused, std::string(kPeerEnded) + abort->reason);
    }
    auto* parts = std::get_if<PartsFrame>(&**f);
    if (!parts)
      co_return fail(ErrorCode::invalid_input, "The peer broke the sync protocol: an open frame mid-session.");
    const bool last = parts->last;
    // The job owns what it works on: a cancelled session drops this frame
    // while the job may still run. Jobs are named before they are awaited, as
    // g++ 12 destroys a temporary with state twice in a co_await expression.
    auto job = [r, taken = std::move(parts->parts)]() mutable { return r->receive(std::move(taken)); };
    // The next frame is read only after this one is stored, so frames are applied in order and a
    // fast peer does not pile up jobs.
    auto took = co_await blocking(std::move(job));
    if (!took) co_return took;
    if (last) co_return Result<void>{};
  }
}

// Turns until one side has nothing to answer. The dialler has sent its first turn.
Task<Result<SessionStats>> drive(SharedReconciler r, FrameIo& io) {
  // An example: the dialler's first turn arrives, the acceptor's reply asks for more, and it
  // loops. The dialler answers with parts that ask for nothing and returns; the acceptor takes
  // them, finds no reply to give and returns too.
  for (;;) {
    auto took = co_await take_turn(r, io);
    if (!took) {
      // The peer has already given up in this case, so answering its abort with another would
      // serve nothing. Other failures are passed on, so that the peer learns the reason.
      if (!took.error().message.starts_with(kPeerEnded)) {
        Frame abort{AbortFrame{took.error().message}};
        (void)co_await io.send(std::move(abort));
      }
      co_return std::unexpected(took.error());
    }
    auto job = [r] { return r->end_of_turn(); };
    auto reply = co_await blocking(std::move(job));
    if (!reply) {
      Frame abort{AbortFrame{reply.error().message}};
      (void)co_await io.send(std::move(abort));
      co_return std::unexpected(reply.error());
    }
    if (!*reply) co_return r->stats();
    // Read before the parts are moved out of the reply. If none of them asks for an answer, no
    // turn will come back, and waiting for one would end in the idle timeout.
    const bool asks = asks_reply(**reply);
    std::vector<Part> turn = std::move(**reply);
    auto sent = co_await io.send_turn(std::move(turn));
    if (!sent) co_return std::unexpected(sent.error());
    if (!asks) co_return r->stats();
  }
}

SyncOutcome outcome_of(const Result<SessionStats>& result, runtime::Instant start) {
  // A failed session reports its message only, without counts of what was exchanged before the
  // failure.
  if (!result) return SyncOutcome::failed(result.error().message);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(runtime::now() - start);
  return SyncOutcome{result->entries_received, result->entries_sent, static_cast<std::uint64_t>(took.count()), {}};
}

Task<Result<p2p::Connection>> dial(const p2p::Endpoint& endpoint, const p2p::EndpointId& peer,
                                   const SyncOptions& options) {
  std::string why;
  // Tries the protocol versions in the order of sync_alpns. A refused connection leads to the next
  // version, but a timeout ends the dial at once, since a silent peer would only cost a second
  // wait.
  for (const std::string& alpn : sync_alpns()) {
    auto conn = co_await runtime::timeout(options.connect_timeout, endpoint.connect(peer, alpn));
    if (!conn) {
      co_return fail(ErrorCode::io, "The peer " + peer.short_form() + " did not answer within " +
                                        seconds_text(options.connect_timeout) + ".");
    }
    if (*conn) co_return std::move(**conn);
    why = conn->error().message;  // perhaps an older peer: offer the next version
  }
  co_return fail(ErrorCode::io, "The sync could not reach the peer " + peer.short_form() + ": " + why);
}

Task<Result<SessionStats>> dial_and_sync(const p2p::Endpoint& endpoint, Doc doc, p2p::EndpointId peer,
                                         SyncOptions options) {
  const PeerId from = peer_id_of(peer);
  // Opened before dialling, so a failure in the local store costs no connection.
  auto open_rec = [doc, from, limits = options.limits] { return open_shared(doc, from, limits); };
  auto rec = co_await blocking(std::move(open_rec));
  if (!rec) co_return std::unexpected(rec.error());
  auto conn = co_await dial(endpoint, peer, options);
  if (!conn) co_return std::unexpected(conn.error());
  auto stream = co_await runtime::timeout(options.connect_timeout, conn->open_bi());
  // Covers both the timeout and a failed open; the connection exists by now and has to be closed
  // on this path.
  if (!stream || !*stream) {
    (void)conn->close(1, "sync failed");
    co_return fail(ErrorCode::io, "The sync could not open a stream to the peer.");
  }
  FrameIo io(std::move(**stream), options.idle_timeout);
  // Must be the first frame on the stream: the other side aborts on anything else, and it learns
  // from here which document is meant.
  Frame open{OpenFrame{kProtocolVersion, doc.id()}};
  auto result = co_await io.send(std::move(open));
  Result<SessionStats> stats = fail(ErrorCode::io, "The sync did not run.");
  std::vector<Part> first = (*rec)->first_turn();
  if (result) result = co_await io.send_turn(std::move(first));
  if (result) {
    stats = co_await drive(*rec, io);
  } else {
    stats = std::unexpected(result.error());
  }
  // Ends the sending half before the drain, so the peer also sees that nothing more will come.
  // After a failure there is no drain, and the connection is closed straight away.
  io.finish();
  if (stats) co_await io.drain();
  (void)conn->close(0, stats ? "sync done" : "sync failed");
  co_return stats;
}

}  // namespace

// The order counts: dial offers the versions as listed, the newer one first.
std::vector<std::string> sync_alpns() { return {std::string(kSyncAlpnV2), std::string(kSyncAlpnV1)}; }

PeerId peer_id_of(const p2p::EndpointId& id) {
  PeerId p;
  std::copy_n(id.bytes().begin(), std::min(id.bytes().size(), p.bytes.size()), p.bytes.begin());
  return p;
}

Task<Result<SessionStats>> sync_with(const p2p::Endpoint& endpoint, Doc doc, p2p::EndpointId peer,
                                     SyncOptions options) {
  // Taken before the dial, so the reported duration includes connecting.
  const runtime::Instant start = runtime::now();
  auto result = co_await dial_and_sync(endpoint, doc, peer, options);
  (void)doc.report_sync(SyncFinished{peer_id_of(peer), outcome_of(result, start), SyncOrigin::dialled});
  co_return result;
}

// One connection can carry several syncs, one per stream, each served in its own task so that a
// slow one does not hold up the next. The loop ends when no further stream can be accepted.
Task<void> SyncHandler::accept(p2p::Connection conn) {
  for (;;) {
    auto stream = co_await conn.accept_bi();
    if (!stream) co_return;
    (void)runtime::spawn(serve(conn, std::move(*stream)));
  }
}

Task<void> SyncHandler::serve(p2p::Connection conn, p2p::BiStream stream) {
  const runtime::Instant start = runtime::now();
  const PeerId peer = peer_id_of(conn.remote_id());
  FrameIo io(std::move(stream), options_.idle_timeout);
  auto first = co_await io.next();
  // Null when the read failed, the stream ended or another kind of frame came, so the check below
  // treats these cases and a wrong version alike.
  const OpenFrame* open = first && *first ? std::get_if<OpenFrame>(&**first) : nullptr;
  if (!open || open->version != kProtocolVersion) {
    Frame abort{AbortFrame{"The sync must begin with an open frame of version 1."}};
    (void)co_await io.send(std::move(abort));
    io.finish();
    co_return;
  }
  const NamespaceId ns = open->namespace_id;
  auto open_doc = [&store = store_, ns] { return store.open_namespace(ns); };
  auto doc = co_await blocking(std::move(open_doc));
  // Two refusals in one branch: the store failed, or it holds no such document. Neither is
  // reported as a SyncFinished, as there is no document to report on.
  if (!doc || !*doc) {
    Frame abort{AbortFrame{doc ? "The document is not held here." : doc.error().message}};
    (void)co_await io.send(std::move(abort));
    io.finish();
    co_return;
  }
  // Called once the document is found and before any entries are exchanged, so it also runs for
  // sessions that fail later.
  if (on_session_) on_session_(ns, conn.remote_id());
  auto open_rec = [d = **doc, peer, limits = options_.limits] { return open_shared(d, peer, limits); };
  auto rec = co_await blocking(std::move(open_rec));
  Result<SessionStats> stats = fail(ErrorCode::io, "The sync did not run.");
  if (!rec) {
    Frame abort{AbortFrame{rec.error().message}};
    (void)co_await io.send(std::move(abort));
    stats = std::unexpected(rec.error());
  } else {
    stats = co_await drive(*rec, io);
  }
  // Only the stream is finished on this side. The connection may carry other syncs, and the
  // dialler closes it after its drain has seen this end.
  io.finish();
  (void)(*doc)->report_sync(SyncFinished{peer, outcome_of(stats, start), SyncOrigin::accepted});
  // Runs after the report and for successful sessions only, unlike the callback above.
  if (stats && on_synced_) on_synced_(**doc, conn.remote_id(), *stats);
}

}  // namespace platform::docs::sync
