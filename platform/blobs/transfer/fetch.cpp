#include "platform/blobs/transfer/fetch.h"

#include <fmt/format.h>

#include "platform/blobs/verified_range.h"
#include "platform/runtime/blocking_pool.h"

namespace platform::blobs::transfer {

using crypto::Bytes;
using crypto::ByteView;

ByteView AnswerPiece::view() const {
  if (const auto* bytes = std::get_if<Bytes>(&data_)) return *bytes;
  const auto& read = std::get<std::string>(data_);
  return {reinterpret_cast<const std::uint8_t*>(read.data()), read.size()};
}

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
  co_return piece_.view().subspan(at_);
}

namespace {

// Proven bytes waiting for one store write.
struct Pending {
  std::uint64_t offset = 0;
  Bytes bytes;
  // The proven value of each group in `bytes`, so the store need not hash
  // them again; none once a group came in part (a prefix ending inside one).
  std::vector<ChainingValue> values;
  bool whole_groups = true;
};

// The store writes of one answer: one in flight at a time, so a batch is
// written while the next is proven, and in order. The batch written last is
// taken back for the next one, so a long answer reuses two buffers instead
// of faulting in a fresh one for every batch.
struct Writes {
  std::optional<runtime::JoinHandle<Result<BlobStatus>>> in_flight;
  std::shared_ptr<Pending> writing;  // the batch in flight
  Bytes spare;                       // an empty buffer with room, from the last batch written
  std::optional<BlobStatus> status;  // after the last write that finished
  std::function<void(const BlobStatus&)> stored;
};

runtime::Task<Result<void>> settle(Writes& writes) {
  if (!writes.in_flight) co_return Result<void>{};
  runtime::JoinHandle<Result<BlobStatus>> job = std::move(*writes.in_flight);
  writes.in_flight.reset();
  auto written = co_await std::move(job);
  // The job has run: its batch is ours again.
  if (writes.writing) {
    writes.spare = std::move(writes.writing->bytes);
    writes.spare.clear();
    writes.writing.reset();
  }
  if (!written) co_return fail(ErrorCode::io, "A store job failed: " + written.error().text() + ".");
  if (!*written) co_return std::unexpected((*written).error());
  writes.status = **written;
  if (writes.stored) writes.stored(*writes.status);
  co_return Result<void>{};
}

// Waits for the write in flight, then starts writing what is pending.
runtime::Task<Result<void>> flush(const std::shared_ptr<Store>& store, const Hash& hash, std::uint64_t size,
                                  Pending& pending, Writes& writes) {
  auto settling = settle(writes);
  if (auto r = co_await std::move(settling); !r) co_return r;
  auto taken = std::make_shared<Pending>(
      Pending{pending.offset, std::move(pending.bytes), std::move(pending.values), pending.whole_groups});
  pending.offset = taken->offset + taken->bytes.size();
  pending.bytes = std::move(writes.spare);
  pending.bytes.clear();
  pending.values.clear();
  pending.whole_groups = true;
  writes.writing = taken;
  writes.in_flight.emplace(runtime::spawn_blocking([store, hash, size, p = std::move(taken)] {
    if (!p->whole_groups) return store->write_verified(hash, size, p->offset, p->bytes);
    return store->write_proven(hash, size, p->offset, p->bytes, p->values);
  }));
  co_return Result<void>{};
}

// Reads the verified range from `start` (a group boundary at or below `from`)
// and writes what lies at `from` and beyond.
runtime::Task<Result<BlobStatus>> receive_range(std::shared_ptr<Store> store, Hash hash, std::uint64_t start,
                                                std::uint64_t from, ResponseReader& reader, ReceiveOptions options) {
  RangeDecoder decoder(hash, {start, UINT64_MAX}, options.max_size);
  Pending pending;
  pending.offset = from;
  const auto sink = [&](std::uint64_t offset, ByteView group) {
    // Groups come in order from `start`; the part below `from` is here already.
    const std::uint64_t skip = from > offset ? std::min<std::uint64_t>(from - offset, group.size()) : 0;
    if (skip == group.size() && !group.empty()) return;
    pending.bytes.insert(pending.bytes.end(), group.begin() + static_cast<std::ptrdiff_t>(skip), group.end());
    if (skip != 0) pending.whole_groups = false;
    pending.values.push_back(decoder.group_value());
  };
  Writes writes;
  writes.stored = options.stored;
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
      auto flushing = flush(store, hash, *decoder.claimed_size(), pending, writes);
      if (auto r = co_await std::move(flushing); !r) co_return std::unexpected(r.error());
    }
    if (stop) {
      auto settling = settle(writes);
      if (auto r = co_await std::move(settling); !r) co_return std::unexpected(r.error());
    }
    if (refused) co_return std::unexpected(*refused);
    if (decoder.done()) break;
  }
  if (!writes.status) {
    // Nothing new: the prefix already held everything the answer proved.
    auto now_job = runtime::spawn_blocking([store, hash] { return store->status(hash); });
    auto now = co_await std::move(now_job);
    if (!now) co_return fail(ErrorCode::io, "A store job failed: " + now.error().text() + ".");
    co_return *now;
  }
  co_return *writes.status;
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
