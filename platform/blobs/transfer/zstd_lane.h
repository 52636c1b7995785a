// The zstd lane: the blob protocol with each answer sent through a zstd
// stream (one frame per answer, flushed after every batch so the receiver
// checks groups as they come). Requests stay plain. The transform counts
// what it compresses and decompresses in statistics shared by everything
// that uses it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/blobs/transfer/fetch.h"
#include "platform/blobs/transfer/protocol.h"

namespace platform::blobs::transfer {

inline constexpr int kDefaultZstdLevel = 3;

struct CompressionSnapshot {
  std::uint64_t compressed_written = 0;
  std::uint64_t uncompressed_written = 0;
  std::uint64_t compressed_read = 0;
  std::uint64_t uncompressed_read = 0;
  std::uint64_t decode_errors = 0;

  CompressionSnapshot& operator+=(const CompressionSnapshot& o);
  friend bool operator==(const CompressionSnapshot&, const CompressionSnapshot&) = default;
};

class CompressionStats {
 public:
  CompressionSnapshot snapshot() const;
  void wrote(std::uint64_t compressed, std::uint64_t uncompressed);
  void read(std::uint64_t compressed, std::uint64_t uncompressed);
  void decode_error() { decode_errors_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> compressed_written_{0};
  std::atomic<std::uint64_t> uncompressed_written_{0};
  std::atomic<std::uint64_t> compressed_read_{0};
  std::atomic<std::uint64_t> uncompressed_read_{0};
  std::atomic<std::uint64_t> decode_errors_{0};
};

struct ZstdTransform {
  int level = kDefaultZstdLevel;
  std::shared_ptr<CompressionStats> stats = std::make_shared<CompressionStats>();
};

// Compresses what an answer writes into one frame through `inner`. The
// returned writer is called with an empty piece to end the frame.
ResponseWriter zstd_writer(const ZstdTransform& transform, ResponseWriter inner);
// Decompresses the pieces of `inner`, handing out at most 64 KiB at a time,
// so memory stays bounded however far a frame expands.
ResponseReader::Next zstd_reader(const ZstdTransform& transform, ResponseReader::Next inner);

}  // namespace platform::blobs::transfer
