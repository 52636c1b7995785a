/*
 * Implements the shared handles for the sending and receiving half of a QUIC stream, with
 * length-prefixed frame readers on top. A handle is a thin shell: its asynchronous methods pass
 * the shared state to a coroutine, which takes the half's lock, runs one operation and reports its
 * outcome. Exact reads and chunk reads both empty the front buffer before they ask the stream, so
 * buffer and stream sit behind the same lock. The frame readers hold no lock across a whole frame;
 * they are sequences of exact reads, which is why one task at a time must read a half.
 */
#include "velid-transport-core/streams/core_streams.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace velid_transport_core {
namespace {

using platform::runtime::Task;

constexpr std::size_t kScratch = 16'384;

std::uint32_t le32(const std::array<std::uint8_t, 4>& b) {
  // Only the top byte needs the cast: shifted as a plain int, a value of 128 or more would reach
  // the sign bit. The bytes 01 00 01 00 give 65537.
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

}  // namespace

struct CoreSendStream::State {
  explicit State(platform::p2p::SendStream s) : id(s.id()), stream(std::move(s)) {}
  // Must stay declared before the stream: members are initialised in declaration order, and the id
  // has to be read before the constructor moves the stream away.
  std::int64_t id;
  platform::runtime::Mutex<platform::p2p::SendStream> stream;
};

struct RecvInner {
  platform::p2p::RecvStream stream;
  Bytes front;

  // Moves what fits of the front buffer into `dst`; the rest keeps its order.
  std::size_t drain_front(std::span<std::uint8_t> dst) {
    if (dst.empty() || front.empty()) return 0;
    const std::size_t k = std::min(front.size(), dst.size());
    std::copy_n(front.begin(), k, dst.begin());
    // The erase shifts the remainder to the start, so 11 buffered bytes and a span of 5 leave 6
    // for the next read.
    front.erase(front.begin(), front.begin() + static_cast<long>(k));
    return k;
  }
};

struct CoreRecvStream::State {
  explicit State(platform::p2p::RecvStream s) : id(s.id()), inner(RecvInner{std::move(s), {}}) {}
  // Kept outside the mutex so that id() needs no lock, and declared first for the same reason as
  // in the send state.
  std::int64_t id;
  platform::runtime::Mutex<RecvInner> inner;
};

CoreSendStream::CoreSendStream(platform::p2p::SendStream stream) : s_(std::make_shared<State>(std::move(stream))) {}

// Each operation's coroutine owns a reference to the half's state, so it may
// outlive the handle it was started from.
namespace {

Task<Result<void>> send_write_all(std::shared_ptr<CoreSendStream::State> s, Bytes bytes) {
  auto g = co_await s->stream.lock();
  if (bytes.empty()) co_return Result<void>{};
  // The span points into this coroutine's own copy of the bytes, which lives until the write
  // completes.
  auto r = co_await g->write_all(std::span<const std::uint8_t>(bytes));
  if (!r) co_return std::unexpected(Error::from(r.error()));
  co_return Result<void>{};
}

Task<Result<void>> send_finish(std::shared_ptr<CoreSendStream::State> s) {
  auto g = co_await s->stream.lock();
  if (auto r = g->finish(); !r) co_return std::unexpected(Error::from(r.error()));
  co_return Result<void>{};
}

Task<Result<void>> send_reset(std::shared_ptr<CoreSendStream::State> s, std::uint32_t code) {
  auto g = co_await s->stream.lock();
  if (auto r = g->reset(code); !r) co_return std::unexpected(Error::from(r.error()));
  co_return Result<void>{};
}

Task<Result<std::optional<std::uint64_t>>> send_stopped(std::shared_ptr<CoreSendStream::State> s) {
  // The lock is held for the whole wait, so other operations on this half queue until the wait
  // ends or is abandoned.
  auto g = co_await s->stream.lock();
  co_return co_await g->stopped();
}

Task<bool> send_delivered(std::shared_ptr<CoreSendStream::State> s) {
  auto g = co_await s->stream.lock();
  co_return co_await g->delivered();
}

// The caller's memory is borrowed, so dst must stay valid until the task is done. On failure it
// may be partly filled, and the bytes taken so far are not put back.
Task<Result<void>> recv_read_exact(std::shared_ptr<CoreRecvStream::State> s, std::span<std::uint8_t> dst) {
  auto g = co_await s->inner.lock();
  // When the front alone fills dst, the loop is skipped and the stream is not touched.
  std::size_t filled = g->drain_front(dst);
  while (filled < dst.size()) {
    // Asks for no more than is still missing, so there is no surplus to store.
    auto chunk = co_await g->stream.read_chunk(dst.size() - filled);
    if (!chunk) co_return std::unexpected(Error::from(chunk.error()));
    // An empty chunk counts as the end too; going round again on it would make no progress.
    if (!*chunk || (*chunk)->empty()) {
      co_return fail(fmt::format("stream ended with {} bytes remaining", dst.size() - filled));
    }
    const std::string& bytes = **chunk;
    std::copy(bytes.begin(), bytes.end(), dst.begin() + static_cast<long>(filled));
    filled += bytes.size();
  }
  co_return Result<void>{};
}

Task<Result<std::optional<Bytes>>> recv_read_chunk(std::shared_ptr<CoreRecvStream::State> s, std::size_t max) {
  auto g = co_await s->inner.lock();
  if (!g->front.empty()) {
    // Serves the front alone and does not top it up from the stream, so a result shorter than max
    // does not mean the end.
    const std::size_t n = std::min(g->front.size(), max);
    Bytes out(g->front.begin(), g->front.begin() + static_cast<long>(n));
    g->front.erase(g->front.begin(), g->front.begin() + static_cast<long>(n));
    co_return std::optional<Bytes>(std::move(out));
  }
  auto chunk = co_await g->stream.read_chunk(max);
  if (!chunk) co_return std::unexpected(Error::from(chunk.error()));
  if (!*chunk) co_return std::optional<Bytes>();
  co_return std::optional<Bytes>(Bytes((*chunk)->begin(), (*chunk)->end()));
}

Task<void> recv_prepend(std::shared_ptr<CoreRecvStream::State> s, Bytes bytes) {
  auto g = co_await s->inner.lock();
  g->front = std::move(bytes);
}

}  // namespace

std::int64_t CoreSendStream::id() const { return s_->id; }
std::int64_t CoreRecvStream::id() const { return s_->id; }

Task<Result<void>> CoreSendStream::write_all(Bytes bytes) const { return send_write_all(s_, std::move(bytes)); }
Task<Result<void>> CoreSendStream::finish() const { return send_finish(s_); }
Task<Result<void>> CoreSendStream::reset(std::uint32_t code) const { return send_reset(s_, code); }
Task<Result<std::optional<std::uint64_t>>> CoreSendStream::stopped() const { return send_stopped(s_); }

Task<bool> CoreSendStream::delivered() const { return send_delivered(s_); }

CoreRecvStream::CoreRecvStream(platform::p2p::RecvStream stream) : s_(std::make_shared<State>(std::move(stream))) {}

Task<Result<void>> CoreRecvStream::read_exact_into(std::span<std::uint8_t> dst) const {
  return recv_read_exact(s_, dst);
}

Task<Result<std::optional<Bytes>>> CoreRecvStream::read_chunk(std::size_t max) { return recv_read_chunk(s_, max); }

Task<void> CoreRecvStream::prepend(Bytes bytes) const { return recv_prepend(s_, std::move(bytes)); }

Result<void> CoreRecvStream::stop(std::uint64_t code) const {
  // This is no coroutine and cannot wait for the lock, so it tries once. Bytes already in the
  // front buffer stay readable after a stop.
  auto g = s_->inner.try_lock();
  if (!g) return fail("recv stream is busy");
  if (auto r = (*g)->stream.stop(code); !r) return std::unexpected(Error::from(r.error()));
  return {};
}

namespace {

// The three reads take the lock one by one; one task reads a half at a time.
Task<Result<Frame>> recv_one_frame(CoreRecvStream self, std::uint32_t cap) {
  std::array<std::uint8_t, 4> len_bytes{};
  if (auto r = co_await self.read_exact_into(len_bytes); !r) co_return std::unexpected(r.error());
  const std::uint32_t len = le32(len_bytes);
  if (len == 0) co_return fail("zero-length frame");
  const std::uint32_t effective = std::min(cap, framing::kMaxLengthField);
  // Checked before the payload is allocated, so a peer's announced length cannot cause a larger
  // allocation than the cap. The length field is already consumed, so the stream is no longer at a
  // frame boundary.
  if (len > effective) co_return fail(fmt::format("frame too large: {} exceeds cap {}", len, effective));
  std::array<std::uint8_t, 1> flags{};
  if (auto r = co_await self.read_exact_into(flags); !r) co_return std::unexpected(r.error());
  // The length field counts the flags byte. A length of 1 is a frame with an empty payload, and
  // the zero check above keeps this subtraction from wrapping.
  Frame frame{flags[0], Bytes(len - 1)};
  if (auto r = co_await self.read_exact_into(frame.payload); !r) co_return std::unexpected(r.error());
  co_return frame;
}

Task<Result<BodyFrame>> recv_body_frame(CoreRecvStream self, std::uint32_t limit) {
  std::array<std::uint8_t, 4> len_bytes{};
  if (auto r = co_await self.read_exact_into(len_bytes); !r) co_return std::unexpected(r.error());
  const std::uint32_t len = le32(len_bytes);
  if (len == 0) co_return fail("zero-length frame");
  // Beyond the wire maximum the frame is refused outright; only lengths between the call's limit
  // and this maximum are skipped.
  if (len > framing::kMaxLengthField) {
    co_return fail(fmt::format("frame too large: {} exceeds the wire maximum {}", len, framing::kMaxLengthField));
  }
  std::array<std::uint8_t, 1> flags{};
  if (auto r = co_await self.read_exact_into(flags); !r) co_return std::unexpected(r.error());
  const std::uint32_t effective = std::min(limit, framing::kMaxLengthField);
  if (len <= effective) {
    Bytes payload(len - 1);
    if (auto r = co_await self.read_exact_into(payload); !r) co_return std::unexpected(r.error());
    co_return BodyFrame{flags[0], std::move(payload)};
  }
  // Too large for the call: consume it through one fixed buffer, never its
  // announced size, so the next frame reads normally.
  Bytes scratch(kScratch);
  std::size_t left = len - 1;
  while (left > 0) {
    // For a length field of 70001, 70000 payload bytes remain: four reads of 16384 and a last one
    // of 4464.
    const std::size_t n = std::min(left, kScratch);
    if (auto r = co_await self.read_exact_into(std::span(scratch).first(n)); !r) co_return std::unexpected(r.error());
    left -= n;
  }
  // Both numbers count payload without the flags byte: length 70001 against limit 65536 reports
  // 70000 and 65535. A limit of 0 is handled apart, as subtracting 1 would wrap.
  co_return BodyFrame{flags[0], framing::FrameOverLimit{len - 1u, effective == 0 ? 0u : effective - 1u}};
}

}  // namespace

Task<Result<Frame>> CoreRecvStream::read_one_frame_capped(std::uint32_t cap) const {
  // Passing *this copies the handle into the coroutine, which thereby shares ownership of the
  // state.
  return recv_one_frame(*this, cap);
}

Task<Result<BodyFrame>> CoreRecvStream::read_body_frame(std::uint32_t limit) const {
  return recv_body_frame(*this, limit);
}

}  // namespace velid_transport_core
