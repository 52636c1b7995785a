/*
 * Answers the requests that arrive on a connection. Provider::accept takes streams in a loop and
 * spawns a task for each, which reads the request's head, consults the event mask, may ask the
 * owner, and hands over to the code for that kind. Blob bytes go from the store through an
 * encoder, in batches read on the blocking pool, into a chain of writers that count, throttle,
 * compress and at last write to the stream. Failures travel back in ServeOutcome, and the get path
 * turns them into a stream reset. The streams of a connection share one Context, which is filled
 * before the first is spawned.
 */
#include "platform/blobs/transfer/provider.h"

#include <utility>

#include "platform/blobs/transfer/observe.h"
#include "platform/blobs/transfer/push.h"
#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/time.h"

namespace platform::blobs::transfer {

// Awaits the channel, unlike progress, so this update isn't dropped when the channel is full; a
// slow receiver holds the transfer up here. Without a channel the reporter does nothing, so
// callers can use a default one.
runtime::Task<void> TransferReporter::started(std::uint64_t index, Hash hash, std::optional<std::uint64_t> size) const {
  if (!tx_) co_return;
  TransferUpdate update;
  update.kind = TransferUpdate::Kind::started;
  update.index = index;
  update.hash = hash;
  update.size = size;
  (void)co_await tx_->send(update);
}

// Not a coroutine and doesn't wait, so a slow receiver can't slow the sending of batches. The
// offset is a running count, so a later update makes up for a lost one.
void TransferReporter::progress(std::uint64_t index, const Hash& hash, std::uint64_t end_offset) const {
  if (!tx_) return;
  TransferUpdate update;
  update.kind = TransferUpdate::Kind::progress;
  update.index = index;
  update.hash = hash;
  update.end_offset = end_offset;
  (void)tx_->try_send(update);  // full: the next one or the end says more
}

runtime::Task<void> TransferReporter::ended(bool ok, TransferStats stats) const {
  if (!tx_) co_return;
  TransferUpdate update;
  update.kind = ok ? TransferUpdate::Kind::completed : TransferUpdate::Kind::aborted;
  update.stats = stats;
  (void)co_await tx_->send(update);
}

// Resetting the reply makes a second call do nothing, as a oneshot channel carries a single value.
void ProviderEvent::answer(Permission permission) {
  if (!reply) return;
  (void)reply->send(permission);
  reply.reset();
}

namespace {

using crypto::Bytes;
using crypto::ByteView;

// One blob being answered: its source and the encoder over its outboard.
struct Serving {
  // Must stay declared before the encoder, which is built from this member's outboard after the
  // parameter has been moved from.
  BlobSource source;
  RangeEncoder encoder;
  Serving(BlobSource s, ByteRange range) : source(std::move(s)), encoder(source.outboard, range) {}
};

struct Batch {
  Bytes bytes;
  bool last = false;
};

Result<Batch> next_batch(Serving& serving, std::size_t batch) {
  Batch out;
  // The loop tests the size before it appends, so the last append can go past the batch size; the
  // extra room is there to spare a reallocation.
  out.bytes.reserve(batch + kGroupLen);
  while (out.bytes.size() < batch) {
    auto more = serving.encoder.append_next(serving.source.read, out.bytes);
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      out.last = true;
      break;
    }
  }
  return out;
}

Error join_error(const runtime::JoinError& e) { return Error{ErrorCode::io, "A store job failed: " + e.text() + "."}; }

// Which blob of a request is being sent, for its progress updates.
struct Sending {
  std::uint64_t index = 0;
  Hash hash{};
  std::shared_ptr<const TransferReporter> report;
};

// Sends the range response of one blob, batch by batch, reading the next
// batch while the last one is written; `payload` follows the content bytes
// sent.
runtime::Task<Result<void>> send_blob(std::shared_ptr<Serving> serving, const ResponseWriter& write, std::size_t batch,
                                      std::uint64_t earlier, std::uint64_t& payload, Sending which) {
  // Shares ownership of the blob's source and encoder, so a read still running when this coroutine
  // returns early on a failed write keeps them alive.
  const auto read_next = [serving, batch] { return next_batch(*serving, batch); };
  // Optional because the handle is moved out to be awaited, and a new one is put in only while
  // more batches remain.
  std::optional<runtime::JoinHandle<Result<Batch>>> reading(runtime::spawn_blocking(read_next));
  for (;;) {
    runtime::JoinHandle<Result<Batch>> job = std::move(*reading);
    reading.reset();
    auto next = co_await std::move(job);
    if (!next) co_return std::unexpected(join_error(next.error()));
    if (!*next) co_return std::unexpected((*next).error());
    const bool last = (**next).last;
    // The encoder's count once this batch is out; read before the next batch moves it on.
    const std::uint64_t this_blob = serving->encoder.payload_bytes();
    // The previous read has been awaited by now, so just one job at a time uses the encoder.
    // Starting the next one before the write lets disk and network work overlap.
    if (!last) reading.emplace(runtime::spawn_blocking(read_next));
    auto wrote = write((**next).bytes);
    if (auto r = co_await std::move(wrote); !r) co_return r;
    // Moved on only after a successful write, so after a failure it still holds the count up to
    // the last batch written. With 3000 bytes from earlier blobs and 500 from this one it becomes
    // 3500.
    payload = earlier + this_blob;
    if (which.report) which.report->progress(which.index, which.hash, this_blob);
    if (last) co_return Result<void>{};
  }
}

// Has three results: an error, an empty optional when the store has no source to give, or the
// source. The store call runs on the blocking pool to keep the coroutine's thread free.
runtime::Task<Result<std::optional<BlobSource>>> open_source(std::shared_ptr<Store> store, Hash hash) {
  auto opened_job = runtime::spawn_blocking([store, hash] { return store->open_blob(hash); });
  auto opened = co_await std::move(opened_job);
  if (!opened) co_return std::unexpected(join_error(opened.error()));
  co_return std::move(*opened);
}

// What one connection's streams share.
struct Context {
  std::shared_ptr<Store> store;
  std::optional<ProviderEventSender> events;
  // When set, get and get-many responses are compressed; push and observe are served without it.
  std::optional<ZstdTransform> zstd;
  ProviderOptions options;
  std::uint64_t connection_id = 0;
  std::optional<p2p::EndpointId> peer;
};

// A failed send is ignored: a receiver that has gone away doesn't stop the serving of requests
// that need no permission.
runtime::Task<void> emit(const std::optional<ProviderEventSender>& events, ProviderEvent ev) {
  if (!events) co_return;
  (void)co_await events->send(std::move(ev));
}

// Puts `ev` to the owner and waits for the answer. No channel, a receiver
// gone or a reply dropped unanswered all mean no.
runtime::Task<Permission> ask(const std::optional<ProviderEventSender>& events, ProviderEvent ev) {
  if (!events) co_return Permission::refused;
  auto [tx, rx] = runtime::oneshot::channel<Permission>();
  // Has to be in place before the event is moved into the channel.
  ev.reply.emplace(std::move(tx));
  auto sent = co_await events->send(std::move(ev));
  if (!sent) co_return Permission::refused;
  auto answer = co_await rx;
  co_return answer ? *answer : Permission::refused;
}

// Connection events pass 0 as the request id, which is also the first request's id, so the kind
// has to tell them apart.
ProviderEvent event(const Context& ctx, ProviderEvent::Kind kind, std::uint64_t request_id) {
  ProviderEvent ev;
  ev.kind = kind;
  ev.connection_id = ctx.connection_id;
  ev.peer = ctx.peer;
  ev.request_id = request_id;
  return ev;
}

RequestMode mode_of(const EventMask& mask, RequestKind kind) {
  switch (kind) {
    case RequestKind::get: return mask.get;
    case RequestKind::get_many: return mask.get_many;
    case RequestKind::push: return mask.push;
    case RequestKind::observe: return mask.observe;
  }
  // Reached for a value outside the enumerators; such a kind counts as disabled.
  return RequestMode::disabled;
}

// Called after mode_of has turned away disabled kinds, so the fallback at the end just gives the
// function a value to return.
ProviderEvent::Kind asked_kind(RequestKind kind) {
  switch (kind) {
    case RequestKind::get: return ProviderEvent::Kind::get;
    case RequestKind::get_many: return ProviderEvent::Kind::get_many;
    case RequestKind::push: return ProviderEvent::Kind::push;
    case RequestKind::observe: return ProviderEvent::Kind::observe;
  }
  return ProviderEvent::Kind::get;
}

// The piece is a view, so the caller must keep its bytes alive until this task is done. The stream
// handle is held by value.
runtime::Task<Result<void>> write_stream(p2p::SendStream send, ByteView piece) {
  auto r = co_await send.write_all(piece);
  if (!r) co_return fail(ErrorCode::io, "The peer stopped reading: " + r.error().message);
  co_return Result<void>{};
}

// Asks the owner before each batch goes out (throttle queries).
runtime::Task<Result<void>> write_throttled(std::shared_ptr<const Context> ctx, std::uint64_t request_id,
                                            ResponseWriter inner, ByteView piece) {
  // Runs for whatever serve_request writes, the one-byte found mark included. The size given to
  // the owner is the one before compression, since the compressing writer comes after this step.
  ProviderEvent query = event(*ctx, ProviderEvent::Kind::throttle, request_id);
  query.batch_bytes = piece.size();
  auto asking = ask(ctx->events, std::move(query));
  if (co_await std::move(asking) != Permission::permitted) {
    // This code is what serve_get looks for to reset the stream as refused and not as a store
    // failure.
    co_return fail(ErrorCode::closed, "The owner stopped the transfer.");
  }
  auto wrote = inner(piece);
  co_return co_await std::move(wrote);
}

// A request as read from its stream: for a push, what came after its hash
// (the start of the blob) too.
struct Head {
  Request request;
  Bytes rest;
};

runtime::Task<Result<Head>> read_head(p2p::RecvStream recv) {
  Bytes got;
  for (;;) {
    // Allows one byte more than the longest request, so an overlong one is noticed and not
    // silently cut at the limit. The length check below ends the loop once that byte arrives, so
    // the amount asked for stays at least 1.
    auto chunk = co_await recv.read_chunk(kMaxRequestLen + 1 - got.size());
    if (!chunk) co_return fail(ErrorCode::network, "The request stream failed: " + chunk.error().message);
    if (!*chunk) break;
    got.insert(got.end(), (*chunk)->begin(), (*chunk)->end());
    // A push's blob follows its hash on the same stream, so one read can
    // bring more than the longest request: a push is known by its head
    // before the length is judged.
    if (!got.empty() && got[0] == static_cast<std::uint8_t>(RequestKind::push) && got.size() >= kHashRequestLen) {
      // Returns without waiting for the end of the stream, as the blob may still be arriving. If
      // the first read brings 1000 bytes, 33 are the head and 967 go into rest.
      auto request = parse_request(ByteView(got).first(kHashRequestLen));
      if (!request) co_return std::unexpected(request.error());
      co_return Head{std::move(*request), Bytes(got.begin() + kHashRequestLen, got.end())};
    }
    if (got.size() > kMaxRequestLen) co_return fail(ErrorCode::invalid_input, "The request is too long.");
  }
  auto request = parse_request(got);
  if (!request) co_return std::unexpected(request.error());
  co_return Head{std::move(*request), {}};
}

// Ends both directions, so the peer neither goes on sending nor waits for an answer.
void refuse_stream(const p2p::BiStream& stream, std::uint32_t code) {
  (void)stream.recv.stop(code);
  (void)stream.send.reset(code);
}

runtime::Task<ServeOutcome> serve_get(std::shared_ptr<const Context> ctx, std::uint64_t request_id, Request request,
                                      p2p::BiStream stream, std::shared_ptr<const TransferReporter> report) {
  const p2p::SendStream send = stream.send;
  ResponseWriter writer = [send](ByteView piece) { return write_stream(send, piece); };
  if (ctx->zstd) writer = zstd_writer(*ctx->zstd, std::move(writer));
  // The ungated writer is kept as well, because the end of the frame is written through it without
  // asking the owner.
  ResponseWriter gated = writer;
  if (ctx->options.mask.throttle == ThrottleMode::ask) {
    gated = [ctx, request_id, writer](ByteView piece) { return write_throttled(ctx, request_id, writer, piece); };
  }
  auto serving = serve_request(ctx->store, std::move(request), gated, kServeBatch, std::move(report));
  ServeOutcome outcome = co_await std::move(serving);
  // Left out after an error, as the stream is then reset and the frame stays unfinished.
  if (ctx->zstd && !outcome.error) {
    auto ending = writer(ByteView{});  // the end of the frame
    if (auto r = co_await std::move(ending); !r) outcome.error = r.error();
  }
  if (outcome.error) {
    (void)stream.send.reset(outcome.error->code == ErrorCode::closed ? kRefused : kStoreFailed);
  } else {
    (void)stream.send.finish();
  }
  co_return outcome;
}

runtime::Task<void> serve_stream(std::shared_ptr<const Context> ctx, std::uint64_t request_id, p2p::BiStream stream) {
  auto reading = read_head(stream.recv);
  // One timeout covers the whole head, however many reads it takes, so a peer that sends slowly
  // can't hold the task longer. For a push it doesn't cover the blob.
  auto head = co_await runtime::timeout(ctx->options.request_timeout, std::move(reading));
  // The outer result is the timeout, the inner one a failed or malformed read; the peer gets the
  // same code for both.
  if (!head || !*head) {
    refuse_stream(stream, kBadRequest);
    co_return;
  }
  Request request = std::move((*head)->request);
  const RequestMode mode = mode_of(ctx->options.mask, request.kind);
  // Turned away before an event is built, so the owner hears nothing of it.
  if (mode == RequestMode::disabled) {
    refuse_stream(stream, kRefused);
    co_return;
  }
  ProviderEvent asked = event(*ctx, asked_kind(request.kind), request_id);
  // Copied, because the request itself is still needed by the handler below.
  asked.hashes = request.hashes;
  const bool with_updates = mode == RequestMode::notify_with_updates || mode == RequestMode::ask;
  // Starts without a channel, so report isn't null below even when nobody listens for updates.
  auto report = std::make_shared<TransferReporter>();
  if (with_updates && ctx->events) {
    auto [tx, rx] = runtime::mpsc::channel<TransferUpdate>(kTransferUpdateCapacity);
    // The owner gets the receiving end inside the event, so it must be added before the event is
    // moved away.
    asked.updates.emplace(std::move(rx));
    report = std::make_shared<TransferReporter>(std::move(tx));
  }
  // Taken before the owner is asked, so the reported duration includes the wait for permission.
  const runtime::Instant began = runtime::now();
  if (mode == RequestMode::ask) {
    auto asking = ask(ctx->events, std::move(asked));
    if (co_await std::move(asking) != Permission::permitted) {
      refuse_stream(stream, kRefused);
      co_return;
    }
  } else if (mode != RequestMode::none) {
    co_await emit(ctx->events, std::move(asked));
  }

  ServeOutcome outcome;
  switch (request.kind) {
    case RequestKind::get:
    case RequestKind::get_many: {
      auto serving = serve_get(ctx, request_id, std::move(request), stream, report);
      outcome = co_await std::move(serving);
      break;
    }
    case RequestKind::push: {
      // Taking the first hash is sound because parse_request gives a push or an observe exactly
      // one. The bytes read past the head go along, as they are the start of the blob.
      auto receiving = serve_push(ctx->store, request.hashes.front(), std::move((*head)->rest), stream,
                                  ctx->options.max_push_size, report);
      outcome = co_await std::move(receiving);
      break;
    }
    case RequestKind::observe: {
      auto watching = serve_observe(ctx->store, request.hashes.front(), stream.send, ctx->options.observe_interval);
      outcome = co_await std::move(watching);
      break;
    }
  }
  const TransferStats stats{outcome.payload_bytes, outcome.other_bytes, runtime::now() - began};
  // Sent for whichever kind was served, with or without an error. Requests refused above return
  // before this, so their update channel closes with no ended update.
  co_await report->ended(!outcome.error, stats);
}

runtime::Task<Result<void>> counted_write(std::shared_ptr<const ResponseWriter> inner,
                                          std::shared_ptr<std::uint64_t> written, ByteView piece) {
  auto writing = (*inner)(piece);
  auto r = co_await std::move(writing);
  // A failed piece isn't counted, even if part of it went out.
  if (r) *written += piece.size();
  co_return r;
}

}  // namespace

runtime::Task<ServeOutcome> serve_request(std::shared_ptr<Store> store, Request request, ResponseWriter write,
                                          std::size_t batch, std::shared_ptr<const TransferReporter> report) {
  ServeOutcome outcome;
  // Everything written, to tell the tree and sizes from the payload.
  auto written = std::make_shared<std::uint64_t>(0);
  // The old writer moves into shared storage before the name is reused, so the wrapper calls it
  // and not itself. Counting is outermost, so it sees sizes before compression.
  write = [inner = std::make_shared<const ResponseWriter>(std::move(write)), written](ByteView piece) {
    return counted_write(inner, written, piece);
  };
  // Payload grows only after its batch was written and counted, so the subtraction can't go below
  // zero. A request for two blobs that are both absent gives 2 - 0 = 2 other bytes.
  const auto counted = [&outcome, written] { outcome.other_bytes = *written - outcome.payload_bytes; };
  std::uint64_t earlier_blobs = 0;  // payload of the blobs answered whole
  for (std::uint64_t index = 0; index < request.hashes.size(); ++index) {
    const Hash& hash = request.hashes[index];
    auto opening = open_source(store, hash);
    auto opened = co_await std::move(opening);
    if (!opened) {
      outcome.error = opened.error();
      break;
    }
    // A local in the coroutine's frame, since the view handed to the writer points at it until the
    // write is done.
    const std::uint8_t found = opened->has_value() ? 1 : 0;
    auto marking = write(ByteView(&found, 1));
    if (auto r = co_await std::move(marking); !r) {
      outcome.error = r.error();
      break;
    }
    // A missing blob isn't an error: its 0 byte is the whole answer and the next hash follows.
    // Started updates can therefore skip an index, such as 0 and 2 when the second of three blobs
    // is absent.
    if (found == 0) continue;
    auto serving = std::make_shared<Serving>(std::move(**opened), request.range);
    if (report) {
      auto starting = report->started(index, hash, serving->source.outboard.size);
      co_await std::move(starting);
    }
    Sending which{index, hash, report};
    auto sending = send_blob(serving, write, batch, earlier_blobs, outcome.payload_bytes, std::move(which));
    if (auto r = co_await std::move(sending); !r) {
      outcome.error = r.error();
      break;
    }
    // Becomes the base for the next blob, as send_blob sets the total from it and doesn't add to
    // the total.
    earlier_blobs = outcome.payload_bytes;
  }
  // Placed after the loop so that an early break is counted too.
  counted();
  co_return outcome;
}

// Unlike serve_request, writes no found byte: an absent blob becomes a not_found error before
// anything is written. It sends no reports and leaves other_bytes untouched.
runtime::Task<ServeOutcome> serve_whole(std::shared_ptr<Store> store, Hash hash, ResponseWriter write,
                                        std::size_t batch) {
  ServeOutcome outcome;
  auto opening = open_source(store, hash);
  auto opened = co_await std::move(opening);
  if (!opened || !*opened) {
    outcome.error = opened ? Error{ErrorCode::not_found, to_hex(hash) + " is not complete here."} : opened.error();
    co_return outcome;
  }
  auto serving = std::make_shared<Serving>(std::move(**opened), ByteRange{0, UINT64_MAX});
  Sending which{0, hash, nullptr};
  auto sending = send_blob(serving, write, batch, 0, outcome.payload_bytes, std::move(which));
  if (auto r = co_await std::move(sending); !r) outcome.error = r.error();
  co_return outcome;
}

Provider::Provider(std::shared_ptr<Store> store, std::optional<ProviderEventSender> events, ProviderOptions options)
    : store_(std::move(store)), events_(std::move(events)), options_(options) {}

Provider::Provider(std::shared_ptr<Store> store, std::optional<ProviderEventSender> events, ZstdTransform transform,
                   ProviderOptions options)
    : store_(std::move(store)), events_(std::move(events)), zstd_(std::move(transform)), options_(options) {}

runtime::Task<void> Provider::accept(p2p::Connection conn) {
  // Filled here and then passed on as const, so the stream tasks can share it without a lock on
  // its fields.
  auto ctx = std::make_shared<Context>();
  ctx->store = store_;
  ctx->events = events_;
  ctx->zstd = zstd_;
  ctx->options = options_;
  ctx->connection_id = conn.stable_id();
  ctx->peer = conn.remote_id();
  const ConnectMode mode = options_.mask.connected;
  ProviderEvent hello = event(*ctx, ProviderEvent::Kind::client_connected, 0);
  bool serve = true;
  if (mode == ConnectMode::ask) {
    auto asking = ask(events_, std::move(hello));
    // A refusal closes the connection and skips the accept loop, but the closing event at the end
    // is still sent.
    serve = co_await std::move(asking) == Permission::permitted;
    if (!serve) (void)conn.close(kRefused, "permission denied");
  } else if (mode == ConnectMode::notify) {
    co_await emit(events_, std::move(hello));
  }
  std::uint64_t next_request = 0;
  while (serve) {
    // Fails once the connection is over, which ends the loop. The spawned tasks aren't awaited, so
    // their last events may reach the owner after connection_closed.
    auto stream = co_await conn.accept_bi();
    if (!stream) break;
    (void)runtime::spawn(serve_stream(ctx, next_request++, std::move(*stream)));
  }
  if (mode == ConnectMode::none) co_return;
  co_await emit(events_, event(*ctx, ProviderEvent::Kind::connection_closed, 0));
}

}  // namespace platform::blobs::transfer
