#include "platform/blobs/transfer/provider.h"

#include <utility>

#include "platform/runtime/blocking_pool.h"
#include "platform/runtime/time.h"

namespace platform::blobs::transfer {

namespace {

using crypto::Bytes;
using crypto::ByteView;

// One blob being answered: its source and the encoder over its outboard.
struct Serving {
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
  Bytes piece;
  while (out.bytes.size() < batch) {
    auto more = serving.encoder.next(serving.source.read, piece);
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      out.last = true;
      break;
    }
    out.bytes.insert(out.bytes.end(), piece.begin(), piece.end());
  }
  return out;
}

Error join_error(const runtime::JoinError& e) { return Error{ErrorCode::io, "A store job failed: " + e.text() + "."}; }

runtime::Task<void> emit(const std::optional<ProviderEventSender>& events, ProviderEvent ev) {
  if (!events) co_return;
  (void)co_await events->send(std::move(ev));
}

runtime::Task<Result<void>> write_stream(p2p::SendStream send, ByteView piece) {
  auto r = co_await send.write_all(piece);
  if (!r) co_return fail(ErrorCode::io, "The peer stopped reading: " + r.error().message);
  co_return Result<void>{};
}

runtime::Task<void> serve_stream(std::shared_ptr<Store> store, std::optional<ProviderEventSender> events,
                                 std::optional<ZstdTransform> zstd, std::chrono::nanoseconds request_timeout,
                                 std::uint64_t connection_id, std::uint64_t request_id, p2p::BiStream stream) {
  auto bytes = co_await runtime::timeout(request_timeout, stream.recv.read_to_end(kMaxRequestLen));
  if (!bytes || !*bytes) {
    (void)stream.recv.stop(kBadRequest);
    (void)stream.send.reset(kBadRequest);
    co_return;
  }
  auto request = parse_request(ByteView(reinterpret_cast<const std::uint8_t*>((*bytes)->data()), (*bytes)->size()));
  if (!request) {
    (void)stream.send.reset(kBadRequest);
    co_return;
  }
  ProviderEvent asked;
  asked.kind = request->kind == RequestKind::get ? ProviderEvent::Kind::get : ProviderEvent::Kind::get_many;
  asked.connection_id = connection_id;
  asked.request_id = request_id;
  asked.hashes = request->hashes;
  co_await emit(events, std::move(asked));

  const p2p::SendStream send = stream.send;
  ResponseWriter writer = [send](ByteView piece) { return write_stream(send, piece); };
  if (zstd) writer = zstd_writer(*zstd, std::move(writer));
  auto serving = serve_request(store, std::move(*request), writer);
  ServeOutcome outcome = co_await std::move(serving);
  if (zstd && !outcome.error) {
    auto ending = writer(ByteView{});  // the end of the frame
    if (auto r = co_await std::move(ending); !r) outcome.error = r.error();
  }
  ProviderEvent end;
  end.connection_id = connection_id;
  end.request_id = request_id;
  end.payload_bytes_sent = outcome.payload_bytes;
  if (outcome.error) {
    end.kind = ProviderEvent::Kind::transfer_aborted;
    (void)stream.send.reset(kStoreFailed);
  } else {
    end.kind = ProviderEvent::Kind::transfer_completed;
    (void)stream.send.finish();
  }
  co_await emit(events, std::move(end));
}

}  // namespace

runtime::Task<ServeOutcome> serve_request(std::shared_ptr<Store> store, Request request, ResponseWriter write,
                                          std::size_t batch) {
  ServeOutcome outcome;
  std::uint64_t earlier_blobs = 0;  // payload of the blobs answered whole
  for (const Hash& hash : request.hashes) {
    auto opened_job = runtime::spawn_blocking([store, hash] { return store->open_blob(hash); });
    auto opened = co_await std::move(opened_job);
    if (!opened || !*opened) {
      outcome.error = opened ? (*opened).error() : join_error(opened.error());
      co_return outcome;
    }
    const std::uint8_t found = (**opened).has_value() ? 1 : 0;
    if (auto r = co_await write(ByteView(&found, 1)); !r) {
      outcome.error = r.error();
      co_return outcome;
    }
    if (found == 0) continue;
    auto serving = std::make_shared<Serving>(std::move(***opened), request.range);
    for (;;) {
      auto next_job = runtime::spawn_blocking([serving, batch] { return next_batch(*serving, batch); });
      auto next = co_await std::move(next_job);
      if (!next || !*next) {
        outcome.error = next ? (*next).error() : join_error(next.error());
        co_return outcome;
      }
      if (auto r = co_await write((**next).bytes); !r) {
        outcome.error = r.error();
        co_return outcome;
      }
      outcome.payload_bytes = earlier_blobs + serving->encoder.payload_bytes();
      if ((**next).last) break;
    }
    earlier_blobs = outcome.payload_bytes;
  }
  co_return outcome;
}

Provider::Provider(std::shared_ptr<Store> store, std::optional<ProviderEventSender> events)
    : store_(std::move(store)), events_(std::move(events)) {}

Provider::Provider(std::shared_ptr<Store> store, std::optional<ProviderEventSender> events, ZstdTransform transform)
    : store_(std::move(store)), events_(std::move(events)), zstd_(std::move(transform)) {}

runtime::Task<void> Provider::accept(p2p::Connection conn) {
  const std::uint64_t id = conn.stable_id();
  ProviderEvent hello;
  hello.kind = ProviderEvent::Kind::client_connected;
  hello.connection_id = id;
  hello.peer = conn.remote_id();
  co_await emit(events_, std::move(hello));
  std::uint64_t next_request = 0;
  for (;;) {
    auto stream = co_await conn.accept_bi();
    if (!stream) break;
    (void)runtime::spawn(
        serve_stream(store_, events_, zstd_, request_timeout_, id, next_request++, std::move(*stream)));
  }
  ProviderEvent bye;
  bye.kind = ProviderEvent::Kind::connection_closed;
  bye.connection_id = id;
  co_await emit(events_, std::move(bye));
}

}  // namespace platform::blobs::transfer
