/*
 * Adapts chunk-wise stream halves to a plain byte reader and writer, and works out which stream
 * failure, if any, lies behind an error. A failed chunk call goes through other(), which searches
 * the error's causes and stores a finding in the IoError's custom field; to_error() makes that
 * IoError a link of a general chain, where StreamFailure::of finds it again. The reader keeps the
 * surplus of a chunk between calls, so its reads must not overlap; the writer keeps no bytes.
 */
#include "velid-transport-core/streams/stream_io.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/p2p/endpoint_id.h"

namespace velid_transport_core::stream_io {
namespace {

using platform::runtime::Task;

// Every chunk read asks for at least this much; the surplus waits.
constexpr std::size_t kMinChunk = 16'384;

}  // namespace

std::optional<StreamFailure> StreamFailure::of_cause(const Error& cause) {
  if (const auto* s = cause.source<StreamIoError>()) return s->failure;
  if (const auto* io = cause.source<IoError>()) {
    if (io->custom) return io->custom->failure;
    // An unclassified I/O error says nothing about this link only; of() still goes on to the next
    // cause.
    return std::nullopt;
  }
  if (const auto* q = cause.source<platform::p2p::Error>()) {
    using platform::p2p::ErrorKind;
    switch (q->kind) {
      // A missing code is reported as 0, which then looks the same as a peer's code of 0.
      case ErrorKind::reset_by_peer: return StreamFailure::reset(q->code.value_or(0));
      case ErrorKind::stopped_by_peer: return StreamFailure::stopped(q->code.value_or(0));
      case ErrorKind::connection_lost: return StreamFailure::connection_lost();
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<StreamFailure> StreamFailure::of(const Error& error) {
  for (const Error* c = &error; c != nullptr; c = c->cause()) {
    if (auto f = of_cause(*c)) return f;
  }
  return std::nullopt;
}

std::string StreamFailure::debug() const {
  switch (kind) {
    case Kind::Reset: return fmt::format("Reset({})", code);
    case Kind::Stopped: return fmt::format("Stopped({})", code);
    case Kind::ConnectionLost: break;
  }
  return "ConnectionLost";
}

std::string StreamIoError::debug() const {
  return fmt::format("StreamIoError {{ failure: {}, message: \"{}\" }}", failure.debug(), message);
}

IoError other(const Error& error) {
  IoError io{IoError::Kind::Other, error.message(), std::nullopt};
  if (auto f = StreamFailure::of(error)) io.custom = StreamIoError{*f, error.message()};
  return io;
}

Error to_error(IoError io) {
  // Copied first, because io is moved into the error as its source on the next line.
  std::string text = io.message;
  return Error::with_source(std::move(text), std::move(io));
}

Task<IoResult<std::size_t>> VelidRead::read(std::span<std::uint8_t> dst) {
  if (dst.empty()) co_return 0;
  if (!leftover_.empty()) {
    const std::size_t n = std::min(leftover_.size(), dst.size());
    std::copy_n(leftover_.begin(), n, dst.begin());
    leftover_.erase(leftover_.begin(), leftover_.begin() + static_cast<long>(n));
    co_return n;
  }
  auto source = source_;
  // A 10-byte read still asks for 16384, so small reads do not each cost a stream operation.
  auto chunk = co_await source->read_chunk(std::max(dst.size(), kMinChunk));
  if (!chunk) co_return std::unexpected(other(chunk.error()));
  if (!*chunk) co_return 0;
  const Bytes& bytes = **chunk;
  const std::size_t n = std::min(bytes.size(), dst.size());
  std::copy_n(bytes.begin(), n, dst.begin());
  // The reader must outlive the wait above, as the surplus is stored in it here. leftover_ is
  // empty at this point, so order is kept.
  leftover_.insert(leftover_.end(), bytes.begin() + static_cast<long>(n), bytes.end());
  co_return n;
}

Task<IoResult<std::size_t>> VelidWrite::write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) co_return 0;
  auto sink = sink_;
  auto r = co_await sink->write_chunk(Bytes(bytes.begin(), bytes.end()));
  if (!r) co_return std::unexpected(other(r.error()));
  co_return bytes.size();
}

Task<IoResult<void>> VelidWrite::flush() { co_return IoResult<void>{}; }

Task<IoResult<void>> VelidWrite::shutdown() {
  auto sink = sink_;
  auto r = co_await sink->finish();
  if (!r) co_return std::unexpected(other(r.error()));
  co_return IoResult<void>{};
}

}  // namespace velid_transport_core::stream_io
