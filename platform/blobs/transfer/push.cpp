/*
 * Carries a blob push over one bidirectional stream, both ends. The sender writes the request head
 * and then the whole blob's response, and reads a short answer. The receiver looks up what it
 * already holds, feeds the request's leftover bytes and then the stream to the receive step, and
 * sends one byte on success or resets the stream with a code. Local store errors and network
 * errors are kept apart by code, because each side decides from that code how to close the stream.
 */
#include "platform/blobs/transfer/push.h"

#include <utility>

#include "platform/blobs/transfer/fetch.h"
#include "platform/runtime/blocking_pool.h"

namespace platform::blobs::transfer {

namespace {

using crypto::Bytes;
using crypto::ByteView;

constexpr std::size_t kPushChunk = std::size_t{64} << 10;
constexpr std::uint8_t kStored = 1;

// The pushed blob's pieces: what came with the request first, then the stream.
runtime::Task<Result<std::optional<AnswerPiece>>> next_piece(std::shared_ptr<Bytes> rest, p2p::RecvStream recv) {
  // `rest` is shared across calls, so the bytes that came with the request are handed out once,
  // before any read. It is cleared after the move because a moved-from container need not be
  // empty, and leftovers would be delivered twice.
  if (!rest->empty()) {
    Bytes first = std::move(*rest);
    rest->clear();
    co_return std::optional<AnswerPiece>(std::move(first));
  }
  auto chunk = co_await recv.read_chunk(kPushChunk);
  if (!chunk) co_return fail(ErrorCode::network, "The pushed stream failed: " + chunk.error().message);
  // The stream's end is passed on as an empty optional, which is a normal end and not an error.
  if (!*chunk) co_return std::optional<AnswerPiece>{};
  co_return std::optional<AnswerPiece>(std::move(**chunk));
}

// The blob's state here; a blob never heard of has nothing local.
runtime::Task<Result<BlobStatus>> local_status(std::shared_ptr<Store> store, Hash hash) {
  // The job holds its own reference to the store, so the store outlives the status call on the
  // blocking pool.
  auto job = runtime::spawn_blocking([store, hash] { return store->status(hash); });
  auto got = co_await std::move(job);
  // Two results are nested here: the outer one fails when the job itself did not run through, the
  // inner one carries the store's own error.
  if (!got) co_return fail(ErrorCode::io, "A store job failed: " + got.error().text() + ".");
  if (!*got && got->error().code == ErrorCode::not_found) co_return BlobStatus{};
  co_return *got;
}

// `piece` is only a view, so the caller must keep its bytes alive until this task is done. A
// failure is always `network`, which push_blob relies on to tell it from a store error.
runtime::Task<Result<void>> send_piece(p2p::SendStream send, ByteView piece) {
  auto r = co_await send.write_all(piece);
  if (!r) co_return fail(ErrorCode::network, "The provider stopped reading the push: " + r.error().message);
  co_return Result<void>{};
}

Error refusal(const p2p::Error& e) {
  if (e.code == kRefused) return Error{ErrorCode::network, "The provider refused the push."};
  if (e.code == kBadRequest) return Error{ErrorCode::network, "The provider refused the pushed blob as not proven."};
  return Error{ErrorCode::network, "The push's answer failed: " + e.message};
}

}  // namespace

runtime::Task<ServeOutcome> serve_push(std::shared_ptr<Store> store, Hash hash, Bytes rest, p2p::BiStream stream,
                                       std::uint64_t max_size, std::shared_ptr<const TransferReporter> report) {
  // A default reporter stands in for a missing one, so the calls below need no null check.
  if (!report) report = std::make_shared<const TransferReporter>();
  ServeOutcome outcome;
  auto looking = local_status(store, hash);
  auto before = co_await std::move(looking);
  std::uint64_t from = 0;
  if (before) {
    auto starting = report->started(0, hash, before->size);
    co_await std::move(starting);
  }
  if (before && before->status == DownloadStatus::complete) {
    (void)stream.recv.stop(0);
  } else if (before) {
    from = before->local_bytes;
    // The reader calls the lambda once per piece and each call starts a new task, so the leftover
    // bytes sit behind a shared pointer that all of them see.
    auto held = std::make_shared<Bytes>(std::move(rest));
    const p2p::RecvStream recv = stream.recv;
    ResponseReader reader([held, recv] { return next_piece(held, recv); });
    ReceiveOptions options;
    options.max_size = max_size;
    options.stored = [report, hash](const BlobStatus& now) { report->progress(0, hash, now.local_bytes); };
    auto receiving = receive_whole(store, hash, from, reader, options);
    auto got = co_await std::move(receiving);
    // The status is read again even after a failed receive, since proven bytes stay stored and
    // count as payload. With 1 MiB held before and 3 MiB after, the payload is 2 MiB; the `>`
    // keeps the unsigned subtraction from wrapping.
    auto looking_after = local_status(store, hash);
    auto after = co_await std::move(looking_after);
    if (after && after->local_bytes > from) outcome.payload_bytes = after->local_bytes - from;
    // A receive that ends without error but short of the whole blob must not be answered with the
    // yes byte, so it becomes an error here.
    if (got && got->status != DownloadStatus::complete) {
      got = fail(ErrorCode::truncated, "The pushed blob ended before it was complete.");
    }
    if (!got) outcome.error = got.error();
  } else {
    outcome.error = before.error();
  }
  if (outcome.error) {
    // Only a failure of the store itself gets kStoreFailed; the rest tells the pusher that its
    // blob did not prove out.
    const std::uint32_t code = outcome.error->code == ErrorCode::io ? kStoreFailed : kBadRequest;
    (void)stream.recv.stop(code);
    (void)stream.send.reset(code);
    co_return outcome;
  }
  (void)stream.recv.stop(0);  // anything after the proven blob is not read
  auto answering = stream.send.write_all(ByteView(&kStored, 1));
  if (auto r = co_await std::move(answering); !r) {
    outcome.error = Error{ErrorCode::network, "The pusher went away before the answer: " + r.error().message};
    co_return outcome;
  }
  (void)stream.send.finish();
  co_return outcome;
}

runtime::Task<Result<std::uint64_t>> push_blob(p2p::Connection conn, std::shared_ptr<Store> store, Hash hash) {
  auto opening = conn.open_bi();
  auto stream = co_await std::move(opening);
  if (!stream) co_return fail(ErrorCode::network, "Could not open a stream for the push: " + stream.error().message);
  Request request;
  request.kind = RequestKind::push;
  request.hashes = {hash};
  const Bytes head = encode_request(request);
  const p2p::SendStream send = stream->send;
  auto heading = send_piece(send, head);
  auto sent_head = co_await std::move(heading);
  ServeOutcome sent;
  // A failed head is not returned at once: its network error goes into `sent`, so the provider's
  // answer is still read and can give the real reason, such as a refusal.
  if (sent_head) {
    const ResponseWriter writer = [send](ByteView piece) { return send_piece(send, piece); };
    auto serving = serve_whole(store, hash, writer);
    sent = co_await std::move(serving);
  } else {
    sent.error = sent_head.error();
  }
  // An error other than `network` arose on this side, for instance the blob missing from the
  // store. The provider then has no whole blob to answer for, so both directions are dropped and
  // the local error is returned.
  if (sent.error && sent.error->code != ErrorCode::network) {
    (void)send.reset(0);
    (void)stream->recv.stop(0);
    co_return std::unexpected(*sent.error);
  }
  // A provider that holds the blob already answers before reading it all,
  // so the answer is read even when writing stopped early.
  if (!sent.error) (void)send.finish();
  auto reading = stream->recv.read_to_end(16);
  auto answer = co_await std::move(reading);
  if (!answer) co_return std::unexpected(refusal(answer.error()));
  // The match is exact: an empty answer or one with extra bytes fails too.
  if (*answer != std::string(1, static_cast<char>(kStored))) {
    co_return fail(ErrorCode::network, "The provider's answer to the push is not the one-byte yes.");
  }
  co_return sent.payload_bytes;
}

}  // namespace platform::blobs::transfer
