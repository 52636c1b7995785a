/*
 * Carries a unary call over a pooled stream pair, from encoded header and body to decoded trailer.
 * unary_once() runs the interceptors around timed(), which limits the time of transport_unary(),
 * which calls exchange() and rewrites its error if a drain closed the connection. On the reply
 * side next_frame() parses one frame, read_unary_reply() collects frames up to the trailer and
 * check_trailer() judges the status. The optional `sent` flag tells the caller that a stream pair
 * was acquired, even if the call then fails.
 */
#include "velid/rpc/client/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/runtime/time.h"
#include "velid-transport-core/framing/framing.h"
#include "velid-transport-core/hlc/hlc.h"
#include "velid-transport-core/streams/stream_io.h"
#include "velid/rpc/client/pooled_call.h"
#include "velid/rpc/codec.h"
#include "velid/rpc/drain.h"
#include "velid/rpc/hlc.h"
#include "velid/rpc/status.h"

namespace velid::rpc::client {

using error::Error;
using platform::runtime::Task;
using velid_transport_core::CoreConnection;
using velid_transport_core::CoreRecvStream;
namespace framing = velid_transport_core::framing;
using namespace std::chrono_literals;

namespace {

constexpr std::uint8_t kFlagSkipped = 0x08;
constexpr auto kWriteFailureRead = 5s;

// A frame, the clean end of the stream, or a reset met where a frame would begin.
struct Next {
  std::optional<DataFrame> frame;
  std::optional<velid_transport_core::Error> reset;
};

Task<std::expected<Next, Error>> next_frame(const CoreRecvStream& recv) {
  std::array<std::uint8_t, 4> len_bytes{};
  // A failure on the length bytes is reported as the end of the stream, with a reset kept so the
  // caller can name the cause. Later failures are errors, because the frame was cut short.
  if (auto r = co_await recv.read_exact_into(len_bytes); !r) {
    using velid_transport_core::stream_io::StreamFailure;
    auto f = StreamFailure::of(r.error());
    Next end;
    if (f && f->kind == StreamFailure::Kind::Reset) end.reset = std::move(r.error());
    co_return end;
  }
  // Little-endian, counting the flags byte plus the payload: a length of 6 means one flags byte
  // and five payload bytes.
  const std::uint32_t len = static_cast<std::uint32_t>(len_bytes[0]) | (static_cast<std::uint32_t>(len_bytes[1]) << 8) |
                            (static_cast<std::uint32_t>(len_bytes[2]) << 16) |
                            (static_cast<std::uint32_t>(len_bytes[3]) << 24);
  // Zero must be refused before `len - 1` below, which would wrap to 4294967295. The upper bound
  // limits what resize() allocates.
  if (len == 0 || len > framing::kMaxLengthField) {
    co_return std::unexpected(Error::transport(fmt::format("invalid frame length {}", len)));
  }
  std::array<std::uint8_t, 1> flags{};
  if (auto r = co_await recv.read_exact_into(flags); !r) co_return std::unexpected(Error::transport(r.error()));
  DataFrame frame;
  frame.flags = flags[0];
  frame.payload.resize(len - 1);
  if (auto r = co_await recv.read_exact_into(frame.payload); !r) {
    co_return std::unexpected(Error::transport(r.error()));
  }
  Next out;
  out.frame = std::move(frame);
  co_return out;
}

Error ended_before_response(const std::optional<velid_transport_core::Error>& reset) {
  if (reset) return Error::transport(reset->context("stream ended before response"));
  return Error::transport("stream ended before response");
}

bool has_detail(const error::Rpc& r, std::string_view key) {
  return std::any_of(r.details.begin(), r.details.end(), [&](const auto& d) { return d.first == key; });
}

Bytes request_bytes_append(Bytes head, const Bytes& body) {
  head.insert(head.end(), body.begin(), body.end());
  return head;
}

}  // namespace

StreamHeader CallOptions::apply(const StreamHeader& base, Timeout timeout) const {
  StreamHeader h = base;
  if (session_id != 0) h.session_id = session_id;
  if (timeout) {
    // Rounded up to whole seconds so that, below the cap, the header never states less than the
    // timeout: 1.5 s gives 2. A negative timeout gives 0, and 32767 is the largest value an int16
    // holds.
    const std::int64_t ns = std::max<std::int64_t>(timeout->count(), 0);
    const std::int64_t s = ns / 1'000'000'000 + (ns % 1'000'000'000 != 0 ? 1 : 0);
    h.deadline = static_cast<std::int16_t>(std::min<std::int64_t>(s, 32767));
  }
  for (const auto& [k, v] : metadata) {
    h.metadata_keys.push_back(k);
    h.metadata_values.push_back(v);
  }
  if (serialization_mode != 255) h.serialization_mode = static_cast<std::int8_t>(serialization_mode);
  return h;
}

Task<std::expected<std::optional<DataFrame>, Error>> read_frame(const CoreRecvStream& recv) {
  auto next = co_await next_frame(recv);
  if (!next) co_return std::unexpected(std::move(next.error()));
  if (next->reset) co_return std::unexpected(ended_before_response(next->reset));
  co_return std::move(next->frame);
}

Task<std::expected<UnaryReply, Error>> read_unary_reply(const CoreRecvStream& recv) {
  UnaryReply reply;
  for (;;) {
    auto next = co_await next_frame(recv);
    if (!next) co_return std::unexpected(std::move(next.error()));
    if (!next->frame) {
      // A reset is named as the cause when no data came. With data but no trailer the outcome is
      // unknown, so the data is not handed out.
      if (!reply.data) co_return std::unexpected(ended_before_response(next->reset));
      co_return std::unexpected(Error::connection("RPC response missing trailer (incomplete response)"));
    }
    DataFrame& f = *next->frame;
    if ((f.flags & framing::FLAG_TRAILER) != 0) {
      reply.trailer = std::move(f.payload);
      co_return reply;
    }
    if ((f.flags & kFlagSkipped) != 0) continue;
    if (reply.data) {
      reply.multiple = true;
      continue;
    }
    reply.data = std::move(f);
  }
}

std::expected<RpcStatus, Error> decode_trailer(const CoreConnection& conn, const Bytes& trailer) {
  auto status = velid_transport_core::envelope::decode_rpc_status(trailer);
  if (!status) return std::unexpected(codec::to_error(codec::dec(std::move(status.error()))));
  // Done before the code is examined, so failed calls can update the connection's clock as well as
  // successful ones.
  if (auto t = hlc::take_status(*status); t && conn.hlc()) hlc::observe(*conn.hlc(), *t, conn.remote_id());
  return std::move(*status);
}

// None means success: an empty trailer or code 0. A trailer that does not decode is an error.
std::optional<Error> check_trailer(const CoreConnection& conn, const Bytes& trailer) {
  if (trailer.empty()) return std::nullopt;
  auto status = decode_trailer(conn, trailer);
  if (!status) return std::move(status.error());
  if (status->code == 0) return std::nullopt;
  return status::status_to_error(std::move(*status));
}

bool drained(const CoreConnection& conn) {
  auto info = conn.close_info();
  return info && info->kind == velid_transport_core::CoreClosedKind::ApplicationClosed && info->code == kDrainCloseCode;
}

// Once a drain has closed the connection, errors it could have caused are replaced: those that are
// not Rpc, and Rpc codes 1, 2 and 14. Code 3, say, stays, as does a 14 that already carries the
// draining detail.
Error surface_drain(const CoreConnection& conn, Error e, bool sent) {
  if (const auto* r = e.get<error::Rpc>()) {
    if (r->code == 14 && has_detail(*r, "velid.draining")) return e;
    if (r->code != 1 && r->code != 2 && r->code != 14) return e;
  }
  if (!drained(conn)) return e;
  RpcStatus s = (!sent || e.is_not_dispatched()) ? drain::draining_status() : drain::drain_closed_status();
  return status::status_to_error(std::move(s));
}

velid_transport_core::pool::Key pool_key(std::int32_t session_id) {
  if (session_id == 0) return std::nullopt;
  return CoreConnection::session_pool_key(static_cast<std::uint32_t>(session_id));
}

Error acquire_error(velid_transport_core::pool::AcquireError e) {
  using Kind = velid_transport_core::pool::AcquireError::Kind;
  if (e.kind == Kind::FactoryFailed && e.failure) return Error::transport(std::move(*e.failure));
  return Error::rpc(14, "stream acquire failed: " + e.message());
}

Error deadline_exceeded(std::chrono::nanoseconds timeout) {
  return Error::rpc(4, "deadline exceeded after " + velid_transport_core::hlc::compact_duration(timeout));
}

// Writes into the header, so it has to run before exchange() encodes it. Without a clock it does
// nothing.
void RpcConnection::start_obs(StreamHeader& header) const {
  if (conn_.hlc()) hlc::inject_request(header, *conn_.hlc());
}

namespace {

// Steps 2 to 10 of one exchange; `acquired` is set once a pair is held.
Task<CallResult> exchange(const CoreConnection& conn, const StreamHeader& header, Bytes payload,
                          std::atomic<bool>* sent, std::atomic<bool>& acquired) {
  // Both frames are encoded before a stream is acquired, so input that cannot be encoded costs no
  // pair and leaves `sent` unset.
  auto head = codec::encode_stream_header(header);
  if (!head) co_return std::unexpected(codec::to_error(head.error()));
  auto head_frame = framing::encode_frame(*head, framing::FLAG_HEADER);
  if (!head_frame) co_return std::unexpected(Error::transport(std::move(head_frame.error())));
  auto body_frame = framing::encode_payload_frame(payload, framing::FLAG_END_STREAM);
  if (!body_frame) co_return std::unexpected(Error::transport(std::move(body_frame.error())));
  Bytes request = request_bytes_append(std::move(*head_frame), *body_frame);

  auto handle = co_await conn.pool().acquire(pool_key(header.session_id));
  if (!handle) co_return std::unexpected(acquire_error(std::move(handle.error())));
  std::optional<PooledCall> call;
  call.emplace(std::move(*handle));
  // Set before the first byte is written: from here on the request counts as possibly sent, even
  // if the write fails.
  acquired.store(true, std::memory_order_release);
  if (sent != nullptr) sent->store(true, std::memory_order_release);
  auto [send, recv] = call->streams();

  // A server may refuse and stop reading before the request is complete, which can show here as a
  // failed write. An Rpc status in its trailer then replaces the write error; a timeout, an
  // unreadable reply or a success status leaves that error in place.
  if (auto w = co_await send.write_all(std::move(request)); !w) {
    auto reply = co_await platform::runtime::timeout(kWriteFailureRead, read_unary_reply(recv));
    call.reset();  // cancelled without a cancel frame: the request is incomplete
    if (reply && *reply) {
      if (auto refusal = check_trailer(conn, (*reply)->trailer); refusal && refusal->get<error::Rpc>()) {
        co_return std::unexpected(std::move(*refusal));
      }
    }
    co_return std::unexpected(Error::transport(std::move(w.error())));
  }
  // From here on, dropping the call sends a cancel frame, so this has to wait for the complete
  // write.
  call->request_incomplete = false;

  auto reply = co_await read_unary_reply(recv);
  if (!reply) {
    // No trailer was reached, so the stream may still hold part of a reply and is not released
    // like a finished one.
    call->discard();
    co_return std::unexpected(std::move(reply.error()));
  }
  // The status is checked ahead of `multiple`, so a server error wins over the complaint about
  // extra frames.
  if (auto failed = check_trailer(conn, reply->trailer)) {
    if (failed->is_not_dispatched()) {
      call.reset();  // cancelled with a cancel frame
    } else {
      call->release();
    }
    co_return std::unexpected(std::move(*failed));
  }
  call->release();
  if (reply->multiple) co_return std::unexpected(Error::transport("received multiple data frames in unary call"));
  // A good trailer with no data frame is a valid empty reply.
  if (!reply->data) co_return Bytes();
  auto data = framing::payload_of(std::move(reply->data->payload), reply->data->flags);
  if (!data) co_return std::unexpected(Error::transport(std::move(data.error())));
  co_return std::move(*data);
}

}  // namespace

Task<CallResult> RpcConnection::transport_unary(const StreamHeader& header, Bytes request,
                                                std::atomic<bool>* sent) const {
  // Read before the exchange: on a connection already drained, the request counts as unsent even
  // if the pool still hands out a pair. A later check could not tell this from a drain during the
  // call.
  const bool drained_at_start = drained(conn_);
  std::atomic<bool> acquired{false};
  CallResult r = co_await exchange(conn_, header, std::move(request), sent, acquired);
  if (r) co_return r;
  const bool was_sent = !drained_at_start && acquired.load(std::memory_order_acquire);
  co_return std::unexpected(surface_drain(conn_, std::move(r.error()), was_sent));
}

Task<CallResult> RpcConnection::timed(const StreamHeader& header, Bytes request, Timeout timeout,
                                      std::atomic<bool>* sent) const {
  if (!timeout) co_return co_await transport_unary(header, std::move(request), sent);
  // The limit covers waiting for a stream as well as writing and reading. An expired call gets its
  // error here, without surface_drain().
  auto r = co_await platform::runtime::timeout(*timeout, transport_unary(header, std::move(request), sent));
  if (!r) co_return std::unexpected(deadline_exceeded(*timeout));
  co_return std::move(*r);
}

Task<CallResult> RpcConnection::unary_once(const StreamHeader& header, Bytes request, Timeout timeout,
                                           std::atomic<bool>* sent, std::int32_t attempt) const {
  if (pipeline_.empty()) co_return co_await timed(header, std::move(request), timeout, sent);
  interceptor::ClientCallContext ctx;
  ctx.service = header.service;
  ctx.method = header.method;
  // Keys and values are parallel lists; with three keys and two values, the third key is left out.
  const std::size_t n = std::min(header.metadata_keys.size(), header.metadata_values.size());
  for (std::size_t i = 0; i < n; ++i) ctx.metadata.emplace_back(header.metadata_keys[i], header.metadata_values[i]);
  ctx.timeout = timeout;
  ctx.attempt = attempt;
  // Holds `header` by reference, so the caller's header must live until this task completes. The
  // timeout starts afresh per invocation: an interceptor that runs this twice gives each run the
  // full limit.
  const interceptor::Exchange run = [this, &header, timeout, sent](Bytes payload) {
    return timed(header, std::move(payload), timeout, sent);
  };
  co_return co_await pipeline_.run_unary(ctx, std::move(request), run);
}

}  // namespace velid::rpc::client
