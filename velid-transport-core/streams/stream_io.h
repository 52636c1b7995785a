// Byte streams over the framework's QUIC stream halves, and the
// classification of a stream failure.
//
// `ChunkRead` and `ChunkWrite` are what the halves offer (`CoreRecvStream`,
// `CoreSendStream`); `VelidRead` and `VelidWrite` turn them into an ordinary
// byte reader and writer for code that speaks a protocol of its own over the
// stream (the HTTP relay), and `VelidStreamIo` pairs them:
//
//   stream_io::VelidStreamIo io(std::make_shared<CoreRecvStream>(recv), std::make_shared<CoreSendStream>(send));
//   auto n = co_await io.read(buffer);             // bytes placed, 0 at the end
//   if (!n) if (auto f = StreamFailure::of(n.error())) ...   // Reset(7)
//
// Every failure leaving the adapters is an `IoError` of kind Other; when
// its cause is a reset, a stop or a lost connection it carries a
// `StreamIoError` naming it. `StreamFailure::of` finds those anywhere in an
// error's chain of causes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/runtime/task.h"
#include "velid-transport-core/error/error.h"

namespace velid_transport_core::stream_io {

using Bytes = std::vector<std::uint8_t>;

// Reads a stream chunk by chunk; none at its end.
class ChunkRead {
 public:
  virtual ~ChunkRead() = default;
  virtual platform::runtime::Task<Result<std::optional<Bytes>>> read_chunk(std::size_t max) = 0;
};

// Writes a stream chunk by chunk, then ends it.
class ChunkWrite {
 public:
  virtual ~ChunkWrite() = default;
  virtual platform::runtime::Task<Result<void>> write_chunk(Bytes bytes) = 0;
  virtual platform::runtime::Task<Result<void>> finish() = 0;
};

struct StreamFailure {
  enum class Kind : std::uint8_t { Reset, Stopped, ConnectionLost };
  Kind kind = Kind::ConnectionLost;
  std::uint64_t code = 0;  // the peer's code for Reset and Stopped

  static StreamFailure reset(std::uint64_t code) { return {Kind::Reset, code}; }
  static StreamFailure stopped(std::uint64_t code) { return {Kind::Stopped, code}; }
  static StreamFailure connection_lost() { return {Kind::ConnectionLost, 0}; }

  // The first cause in the chain, outermost first, that names a failure.
  static std::optional<StreamFailure> of(const Error& error);
  // This one link of a chain.
  static std::optional<StreamFailure> of_cause(const Error& cause);

  // "Reset(7)", "Stopped(9)", "ConnectionLost".
  std::string debug() const;
  friend bool operator==(const StreamFailure&, const StreamFailure&) = default;
};

// A classified stream failure carried by an I/O error; it displays as `message`.
struct StreamIoError {
  StreamFailure failure;
  std::string message;
  // "StreamIoError { failure: Reset(7), message: \"...\" }"
  std::string debug() const;
};

// The byte-stream error. Kind Other is the only kind the adapters produce.
struct IoError {
  enum class Kind : std::uint8_t { Other };
  Kind kind = Kind::Other;
  std::string message;
  std::optional<StreamIoError> custom;  // present when the cause was classified
};

// An error as the adapters report it: kind Other, classified when possible.
IoError other(const Error& error);
// An I/O error as a link of a general error's chain (its source is the IoError).
Error to_error(IoError io);

template <typename T>
using IoResult = std::expected<T, IoError>;

class VelidRead {
 public:
  explicit VelidRead(std::shared_ptr<ChunkRead> source) : source_(std::move(source)) {}
  // Places up to dst.size() bytes; 0 at the end of the stream (or for an
  // empty destination). Bytes left over from a larger chunk are served
  // first, before any new chunk is read.
  platform::runtime::Task<IoResult<std::size_t>> read(std::span<std::uint8_t> dst);
  std::size_t leftover() const { return leftover_.size(); }

 private:
  std::shared_ptr<ChunkRead> source_;
  Bytes leftover_;
};

class VelidWrite {
 public:
  explicit VelidWrite(std::shared_ptr<ChunkWrite> sink) : sink_(std::move(sink)) {}
  // Accepts the whole of `bytes` once it is written; 0 for an empty span,
  // without touching the stream.
  platform::runtime::Task<IoResult<std::size_t>> write(std::span<const std::uint8_t> bytes);
  // Nothing is buffered here: every write completes before it returns.
  platform::runtime::Task<IoResult<void>> flush();
  // Ends the sending direction.
  platform::runtime::Task<IoResult<void>> shutdown();

 private:
  std::shared_ptr<ChunkWrite> sink_;
};

// Both directions of one stream as one duplex byte stream.
class VelidStreamIo {
 public:
  VelidStreamIo(std::shared_ptr<ChunkRead> source, std::shared_ptr<ChunkWrite> sink)
      : read_(std::move(source)), write_(std::move(sink)) {}
  platform::runtime::Task<IoResult<std::size_t>> read(std::span<std::uint8_t> dst) { return read_.read(dst); }
  platform::runtime::Task<IoResult<std::size_t>> write(std::span<const std::uint8_t> bytes) {
    return write_.write(bytes);
  }
  platform::runtime::Task<IoResult<void>> flush() { return write_.flush(); }
  platform::runtime::Task<IoResult<void>> shutdown() { return write_.shutdown(); }

 private:
  VelidRead read_;
  VelidWrite write_;
};

}  // namespace velid_transport_core::stream_io
