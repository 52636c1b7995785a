#include "platform/blobs/transfer/fetch.h"

#include <fmt/format.h>

#include "platform/blobs/verified_range.h"
#include "platform/runtime/blocking_pool.h"

namespace platform::blobs::transfer {

using crypto::Bytes;
using crypto::ByteView;

runtime::Task<Result<ByteView>> ResponseReader::peek() {
  while (at_ >= piece_.size() && !ended_) {
    auto next = co_await next_();
    if (!next) co_return std::unexpected(next.error());
    if (!*next) {
      ended_ = true;
      break;
    }
    piece_ = std::move(**next);
    at_ = 0;
  }
  if (at_ >= piece_.size()) co_return ByteView{};
  co_return ByteView(piece_).subspan(at_);
}

namespace {

// Proven bytes waiting for one store write.
struct Pending {
  std::uint64_t offset = 0;
  Bytes bytes;
};

runtime::Task<Result<BlobStatus>> flush(const std::shared_ptr<Store>& store, const Hash& hash, std::uint64_t size,
                                        Pending& pending) {
  Pending taken{pending.offset, std::move(pending.bytes)};
  pending.offset = taken.offset + taken.bytes.size();
  pending.bytes.clear();
  auto written_job = runtime::spawn_blocking(
      [store, hash, size, p = std::move(taken)] { return store->write_verified(hash, size, p.offset, p.bytes); });
  auto written = co_await std::move(written_job);
  if (!written) co_return fail(ErrorCode::io, "A store job failed: " + written.error().text() + ".");
  co_return *written;
}

// Reads the verified range from `start` (a group boundary at or below `from`)
// and writes what lies at `from` and beyond.
runtime::Task<Result<BlobStatus>> receive_range(std::shared_ptr<Store> store, Hash hash, std::uint64_t start,
                                                std::uint64_t from, ResponseReader& reader, ReceiveOptions options) {
  RangeDecoder decoder(hash, {start, UINT64_MAX}, options.max_size);
  Pending pending{from, {}};
  const auto sink = [&](std::uint64_t offset, ByteView group) {
    // Groups come in order from `start`; the part below `from` is here already.
    const std::uint64_t skip = from > offset ? std::min<std::uint64_t>(from - offset, group.size()) : 0;
    pending.bytes.insert(pending.bytes.end(), group.begin() + static_cast<std::ptrdiff_t>(skip), group.end());
  };
  std::optional<BlobStatus> status;
  std::optional<Error> refused;
  for (;;) {
    auto view = co_await reader.peek();
    if (!view) {
      refused = view.error();
    } else if (view->empty()) {
      if (auto r = decoder.finish(); !r) refused = r.error();
    } else if (auto took = decoder.feed_some(*view, sink); !took) {
      refused = took.error();
    } else {
      reader.consume(*took);
    }
    const bool stop = refused || decoder.done();
    // What was proven is kept, also when the rest is refused.
    if (!pending.bytes.empty() && (stop || pending.bytes.size() >= options.flush_bytes)) {
      auto written = co_await flush(store, hash, *decoder.claimed_size(), pending);
      if (!written) co_return std::unexpected(written.error());
      status = *written;
    }
    if (refused) co_return std::unexpected(*refused);
    if (decoder.done()) break;
  }
  if (!status) {
    // Nothing new: the prefix already held everything the answer proved.
    auto now_job = runtime::spawn_blocking([store, hash] { return store->status(hash); });
    auto now = co_await std::move(now_job);
    if (!now) co_return fail(ErrorCode::io, "A store job failed: " + now.error().text() + ".");
    co_return *now;
  }
  co_return *status;
}

}  // namespace

runtime::Task<Result<BlobStatus>> receive_blob(std::shared_ptr<Store> store, Hash hash, std::uint64_t from,
                                               ResponseReader& reader, ReceiveOptions options) {
  const std::uint64_t start = from - from % kGroupLen;
  auto head = co_await reader.peek();
  if (!head) co_return std::unexpected(head.error());
  if (head->empty()) co_return fail(ErrorCode::truncated, "The answer ended before it said whether the blob is there.");
  const std::uint8_t found = (*head)[0];
  reader.consume(1);
  if (found == 0) co_return fail(ErrorCode::not_found, "The provider does not have " + to_hex(hash) + ".");
  if (found != 1) co_return fail(ErrorCode::corrupt, fmt::format("The answer begins with {}, not 0 or 1.", found));
  auto got = receive_range(std::move(store), hash, start, from, reader, options);
  co_return co_await std::move(got);
}

runtime::Task<Result<BlobStatus>> receive_whole(std::shared_ptr<Store> store, Hash hash, std::uint64_t from,
                                                ResponseReader& reader, ReceiveOptions options) {
  auto got = receive_range(std::move(store), hash, 0, from, reader, options);
  co_return co_await std::move(got);
}

}  // namespace platform::blobs::transfer
