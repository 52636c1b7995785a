// The receiving side of the blob protocol: reads a provider's answer for
// one blob and writes each group the verified-range decoder has proven into
// the store, continuing the blob's verified prefix. Nothing reaches the store
// before it is proven; a bad or cut answer keeps every group proven before
// it, and the blob becomes complete only when all of it is here and hashes
// right (Store::write_verified).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/blobs/store.h"
#include "platform/crypto/bytes.h"
#include "platform/runtime/task.h"

namespace platform::blobs::transfer {

// One piece of an answer: the buffer the peer-to-peer endpoint read it into
// (kept as it came, not copied), or bytes made here (a decompressed piece).
class AnswerPiece {
 public:
  AnswerPiece() = default;
  AnswerPiece(crypto::Bytes bytes) : data_(std::move(bytes)) {}  // NOLINT(google-explicit-constructor)
  AnswerPiece(std::string read) : data_(std::move(read)) {}      // NOLINT(google-explicit-constructor)
  crypto::ByteView view() const;
  std::size_t size() const { return view().size(); }

 private:
  std::variant<crypto::Bytes, std::string> data_;
};

// An answer as it arrives: `peek` gives the unread bytes (refilling from the
// source when none are left), empty once the answer has ended.
class ResponseReader {
 public:
  // The next piece from the peer; none at the end of the answer.
  using Next = std::function<runtime::Task<Result<std::optional<AnswerPiece>>>()>;
  explicit ResponseReader(Next next) : next_(std::move(next)) {}

  runtime::Task<Result<crypto::ByteView>> peek();
  void consume(std::size_t n) { at_ += n; }

 private:
  Next next_;
  AnswerPiece piece_;
  std::size_t at_ = 0;
  bool ended_ = false;
};

struct ReceiveOptions {
  std::uint64_t max_size = std::uint64_t{1} << 40;  // a larger claimed size is refused
  // Proven bytes held before a store write; one such write runs while the
  // next batch is proven.
  std::size_t flush_bytes = std::size_t{1} << 20;
  // Told the blob's status here (verified bytes, size) after each store write.
  std::function<void(const BlobStatus& status)> stored;
};

// Reads one blob's answer (the found byte, then the verified range from
// `from`, which must be where the blob's verified prefix ends, rounded down
// to a group). The proven bytes from the prefix on go to the store. Yields
// the blob's status after the answer, or the error that ended it (not_found
// when the provider does not have it) with the proven prefix kept.
runtime::Task<Result<BlobStatus>> receive_blob(std::shared_ptr<Store> store, Hash hash, std::uint64_t from,
                                               ResponseReader& reader, ReceiveOptions options = {});
// Reads a verified range response of the whole blob, with no found byte
// before it (a push). Everything is checked; only the bytes from `from`, the
// end of the verified prefix here, are written.
runtime::Task<Result<BlobStatus>> receive_whole(std::shared_ptr<Store> store, Hash hash, std::uint64_t from,
                                                ResponseReader& reader, ReceiveOptions options = {});

}  // namespace platform::blobs::transfer
