/*
 * Lets one side follow how much of a blob the other side holds. The serving loop reads the state
 * from the store in a blocking job, writes an update when it differs from the last one sent, then
 * waits for the interval or for the peer to stop reading. The requesting side sends its request,
 * finishes its sending half and rebuilds fixed-size updates from whatever pieces the stream
 * yields. The encoder and parser share one byte layout and must change together.
 */
#include "platform/blobs/transfer/observe.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <utility>

#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/time.h"

namespace platform::blobs::transfer {

namespace {

using crypto::Bytes;
using crypto::ByteView;

// Takes the place of a flag on the wire, so a blob of exactly this size would read back as having
// no size.
constexpr std::uint64_t kUnknownSize = UINT64_MAX;

// Little-endian, with no bounds check: the caller must know that at + 8 bytes exist. The bytes 00
// 01 followed by six zeros give 256.
std::uint64_t get_u64(ByteView in, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{in[at + i]} << (8 * i);
  return v;
}

// An upper limit for one read, not a message size: 4096 bytes can hold 240 whole updates and 16
// bytes of the next, so pieces don't line up with updates.
constexpr std::size_t kObserveChunk = std::size_t{4} << 10;

// An empty optional means the provider finished the stream, which next() must tell apart from a
// failure. The handle is taken by value, so the coroutine owns what it reads from.
runtime::Task<Result<std::optional<AnswerPiece>>> read_observe_piece(p2p::RecvStream recv) {
  auto chunk = co_await recv.read_chunk(kObserveChunk);
  if (!chunk) {
    if (chunk.error().code == kRefused) co_return fail(ErrorCode::network, "The provider refused the observe request.");
    co_return fail(ErrorCode::network, "The observe stream failed: " + chunk.error().message);
  }
  if (!*chunk) co_return std::optional<AnswerPiece>{};
  co_return std::optional<AnswerPiece>(std::move(**chunk));
}

runtime::Task<Result<ObservedState>> look(std::shared_ptr<Store> store, Hash hash) {
  // The result has two layers: the outer one fails when the job itself did, the inner one carries
  // the store's own answer.
  auto job = runtime::spawn_blocking([store, hash] { return store->status(hash); });
  auto got = co_await std::move(job);
  if (!got) co_return fail(ErrorCode::io, "A store job failed: " + got.error().text() + ".");
  ObservedState state;
  if (!*got) {
    // A blob the store doesn't know is an ordinary answer, sent as the default state: unknown, no
    // size, 0 bytes. That lets a peer observe a blob before it arrives.
    if (got->error().code != ErrorCode::not_found) co_return std::unexpected(got->error());
    co_return state;
  }
  state.state =
      (*got)->status == DownloadStatus::complete ? ObservedState::State::complete : ObservedState::State::partial;
  state.size = (*got)->size;
  state.local_bytes = (*got)->local_bytes;
  co_return state;
}

}  // namespace

Bytes encode_observed(const ObservedState& state) {
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(state.state));
  const std::uint64_t size = state.size.value_or(kUnknownSize);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(state.local_bytes >> (8 * i)));
  return out;
}

Result<ObservedState> parse_observed(ByteView bytes) {
  if (bytes.size() != kObserveUpdateLen) {
    return fail(ErrorCode::corrupt, fmt::format("An observe update is 17 bytes, not {}.", bytes.size()));
  }
  // Must come before the cast, and its bound is the highest enumerator, so a new state needs it
  // raised.
  if (bytes[0] > 2) return fail(ErrorCode::corrupt, fmt::format("Unknown observed state {}.", bytes[0]));
  ObservedState state;
  state.state = static_cast<ObservedState::State>(bytes[0]);
  const std::uint64_t size = get_u64(bytes, 1);
  if (size != kUnknownSize) state.size = size;
  state.local_bytes = get_u64(bytes, 9);
  // Can be judged only when the size is known; equal counts are valid.
  if (state.size && state.local_bytes > *state.size) {
    return fail(ErrorCode::corrupt, "An observe update has more bytes verified than the blob holds.");
  }
  return state;
}

// The reader's callback captures its own copy of the receive handle, not the observer, so the
// observer can be moved. The initializer reads stream_, which must stay declared before reader_.
BlobObserver::BlobObserver(p2p::BiStream stream)
    : stream_(std::move(stream)),
      reader_(std::make_shared<ResponseReader>([recv = stream_.recv] { return read_observe_piece(recv); })) {}

runtime::Task<Result<BlobObserver>> BlobObserver::open(p2p::Connection conn, Hash hash) {
  auto opening = conn.open_bi();
  auto stream = co_await std::move(opening);
  if (!stream) co_return fail(ErrorCode::network, "Could not open a stream to observe: " + stream.error().message);
  Request request;
  request.kind = RequestKind::observe;
  request.hashes = {hash};
  const Bytes wire = encode_request(request);
  auto writing = stream->send.write_all(wire);
  if (auto w = co_await std::move(writing); !w) {
    co_return fail(ErrorCode::network, "Could not send the observe request: " + w.error().message);
  }
  (void)stream->send.finish();
  co_return BlobObserver(std::move(*stream));
}

// Gathers pieces until one update is whole; bytes beyond it stay unconsumed in the reader for the
// next call.
runtime::Task<Result<std::optional<ObservedState>>> BlobObserver::next() {
  Bytes update;
  while (update.size() < kObserveUpdateLen) {
    auto peeking = reader_->peek();
    auto view = co_await std::move(peeking);
    if (!view) co_return std::unexpected(view.error());
    // An empty view is the end of the stream, which is clean only on an update's border.
    if (view->empty()) {
      if (update.empty()) co_return std::optional<ObservedState>{};
      co_return fail(ErrorCode::truncated, "The observe stream ended inside an update.");
    }
    // With 10 bytes held and a piece of 20, this takes 7 and leaves 13.
    const std::size_t take = std::min(view->size(), kObserveUpdateLen - update.size());
    update.insert(update.end(), view->begin(), view->begin() + static_cast<std::ptrdiff_t>(take));
    reader_->consume(take);
  }
  auto parsed = parse_observed(update);
  if (!parsed) co_return std::unexpected(parsed.error());
  co_return std::optional<ObservedState>(*parsed);
}

void BlobObserver::stop() { (void)stream_.recv.stop(0); }

runtime::Task<ServeOutcome> serve_observe(std::shared_ptr<Store> store, Hash hash, p2p::SendStream send,
                                          std::chrono::nanoseconds interval) {
  ServeOutcome outcome;
  // Empty at first, so the first look is sent whatever it finds, even unknown.
  std::optional<ObservedState> last;
  for (;;) {
    auto looking = look(store, hash);
    auto now = co_await std::move(looking);
    if (!now) {
      outcome.error = now.error();
      (void)send.reset(kStoreFailed);
      co_return outcome;
    }
    if (!last || *last != *now) {
      const Bytes wire = encode_observed(*now);
      auto writing = send.write_all(wire);
      if (auto w = co_await std::move(writing); !w) {
        outcome.error = Error{ErrorCode::network, "The observer went away: " + w.error().message};
        co_return outcome;
      }
      last = *now;
    }
    // Tested after the write, so the complete update goes out before the stream is finished.
    if (now->state == ObservedState::State::complete) {
      (void)send.finish();
      co_return outcome;
    }
    // Wakes early when the observer stops reading or the connection ends.
    auto stopping = send.stopped();
    // A value means the peer stopped before the interval ran out; a timeout means it is time to
    // look again.
    auto waited = co_await runtime::timeout(interval, std::move(stopping));
    if (waited) {
      outcome.error = Error{ErrorCode::network, "The observer stopped observing."};
      co_return outcome;
    }
  }
}

}  // namespace platform::blobs::transfer
