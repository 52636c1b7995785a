/*
 * Puts zstd streaming compression around a response writer and decompression around a response
 * reader. Each wrapper keeps one zstd context and shares it among all calls of the closure it
 * returns, so the pieces form one continuous stream and the calls must run one after another, in
 * order. Writing flushes after every piece, and an empty piece ends the frame. Reading hands out
 * bounded pieces and tracks whether a frame is open, which tells a clean end from a cut one. Both
 * directions add to the shared statistics.
 */
#include "platform/blobs/transfer/zstd_lane.h"

#include <zstd.h>

#include <fmt/format.h>

namespace platform::blobs::transfer {

using crypto::Bytes;
using crypto::ByteView;

namespace {

constexpr std::size_t kOutPiece = std::size_t{64} << 10;

// Held through a shared pointer, so the context is freed once, when the closure and any running
// task have let go of it.
struct CStream {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ~CStream() { ZSTD_freeCCtx(ctx); }
};

struct DStream {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  ~DStream() { ZSTD_freeDCtx(ctx); }
};

// Compresses `piece` (ending the frame when it is empty) into `out`.
Result<void> compress(ZSTD_CCtx* ctx, ByteView piece, Bytes& out) {
  // Flushing makes each piece decodable as soon as it arrives, without waiting for later input to
  // fill a block.
  const ZSTD_EndDirective mode = piece.empty() ? ZSTD_e_end : ZSTD_e_flush;
  ZSTD_inBuffer in{piece.data(), piece.size(), 0};
  for (;;) {
    const std::size_t at = out.size();
    // Room is added at the tail and then trimmed to what zstd wrote: with 100 bytes in `out` and
    // 40 more written, it ends at 140.
    out.resize(at + ZSTD_CStreamOutSize());
    ZSTD_outBuffer o{out.data() + at, out.size() - at, 0};
    const std::size_t left = ZSTD_compressStream2(ctx, &o, &in, mode);
    out.resize(at + o.pos);
    if (ZSTD_isError(left)) {
      return fail(ErrorCode::io, fmt::format("zstd could not compress: {}.", ZSTD_getErrorName(left)));
    }
    // Zero means zstd holds nothing back. Any other value means output is still pending, so
    // another round with fresh room is needed even when the input is used up.
    if (left == 0 && in.pos == in.size) return {};
  }
}

runtime::Task<Result<void>> write_compressed(std::shared_ptr<CStream> cs, std::shared_ptr<CompressionStats> stats,
                                             ResponseWriter inner, ByteView piece) {
  Bytes out;
  if (auto r = compress(cs->ctx, piece, out); !r) co_return r;
  // Counted before the write, so bytes whose write then fails are included.
  stats->wrote(out.size(), piece.size());
  if (out.empty()) co_return Result<void>{};
  // `out` lives in this coroutine's frame, so the view stays valid only because the inner write is
  // awaited before returning.
  auto wrote = inner(out);
  co_return co_await std::move(wrote);
}

// The state that lasts between reads: `at` is how much of `input` the decoder has taken, and
// `ended` records that the inner reader reported its end, after which it is not asked again.
struct Decompressing {
  DStream ds;
  ResponseReader::Next inner;
  std::shared_ptr<CompressionStats> stats;
  AnswerPiece input;
  std::size_t at = 0;
  bool ended = false;
  bool frame_done = true;  // between frames (none begun yet)
};

runtime::Task<Result<std::optional<AnswerPiece>>> read_decompressed(std::shared_ptr<Decompressing> d) {
  for (;;) {
    if (d->at < d->input.size()) {
      Bytes out(kOutPiece);
      ZSTD_inBuffer in{d->input.view().data() + d->at, d->input.size() - d->at, 0};
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      const std::size_t r = ZSTD_decompressStream(d->ds.ctx, &o, &in);
      if (ZSTD_isError(r)) {
        d->stats->decode_error();
        co_return fail(ErrorCode::corrupt, fmt::format("The zstd answer does not decode: {}.", ZSTD_getErrorName(r)));
      }
      d->stats->read(in.pos, o.pos);
      d->at += in.pos;
      // Zero means a frame was fully decoded and flushed; otherwise the decoder expects more input
      // or still holds output.
      d->frame_done = r == 0;
      // Output is returned at once and unread input waits for the next call. Input that decodes to
      // 200 KiB thus takes at least four calls of up to 64 KiB each.
      if (o.pos > 0) {
        out.resize(o.pos);
        co_return std::optional<AnswerPiece>(std::move(out));
      }
      // Input was taken without output, as with a frame header, so go round again.
      if (in.pos > 0) continue;
      // Nothing taken and nothing produced inside a frame: another round would repeat this
      // forever.
      if (!d->frame_done) {
        d->stats->decode_error();
        co_return fail(ErrorCode::corrupt, "The zstd answer makes no progress.");
      }
    }
    // The output may still hold bytes of what was read: drain before reading more.
    if (d->at >= d->input.size() && !d->frame_done) {
      Bytes out(kOutPiece);
      ZSTD_inBuffer in{nullptr, 0, 0};
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      const std::size_t r = ZSTD_decompressStream(d->ds.ctx, &o, &in);
      if (!ZSTD_isError(r) && o.pos > 0) {
        // Zero compressed bytes, because the input was already counted when the decoder took it.
        d->stats->read(0, o.pos);
        d->frame_done = r == 0;
        out.resize(o.pos);
        co_return std::optional<AnswerPiece>(std::move(out));
      }
    }
    if (d->ended) {
      // An answer with no bytes at all passes as a clean end, since `frame_done` starts out true.
      if (!d->frame_done) {
        d->stats->decode_error();
        co_return fail(ErrorCode::truncated, "The zstd answer ended inside its frame.");
      }
      co_return std::optional<AnswerPiece>{};
    }
    auto next = d->inner();
    auto piece = co_await std::move(next);
    // The inner reader's error goes on unchanged and is not counted as a decode error.
    if (!piece) co_return std::unexpected(piece.error());
    if (!*piece) {
      // Going round once more gives the drain above a last chance before the end is judged.
      d->ended = true;
      continue;
    }
    d->input = std::move(**piece);
    d->at = 0;
  }
}

}  // namespace

CompressionSnapshot& CompressionSnapshot::operator+=(const CompressionSnapshot& o) {
  compressed_written += o.compressed_written;
  uncompressed_written += o.uncompressed_written;
  compressed_read += o.compressed_read;
  uncompressed_read += o.uncompressed_read;
  decode_errors += o.decode_errors;
  return *this;
}

// Each counter is loaded on its own, so a snapshot taken during a transfer may hold a new
// compressed count beside an older uncompressed one.
CompressionSnapshot CompressionStats::snapshot() const {
  return {compressed_written_.load(std::memory_order_relaxed), uncompressed_written_.load(std::memory_order_relaxed),
          compressed_read_.load(std::memory_order_relaxed), uncompressed_read_.load(std::memory_order_relaxed),
          decode_errors_.load(std::memory_order_relaxed)};
}

void CompressionStats::wrote(std::uint64_t compressed, std::uint64_t uncompressed) {
  compressed_written_.fetch_add(compressed, std::memory_order_relaxed);
  uncompressed_written_.fetch_add(uncompressed, std::memory_order_relaxed);
}

void CompressionStats::read(std::uint64_t compressed, std::uint64_t uncompressed) {
  compressed_read_.fetch_add(compressed, std::memory_order_relaxed);
  uncompressed_read_.fetch_add(uncompressed, std::memory_order_relaxed);
}

// The caller must finish with an empty piece, or the frame stays open and the reading side reports
// a truncated answer.
ResponseWriter zstd_writer(const ZstdTransform& transform, ResponseWriter inner) {
  auto cs = std::make_shared<CStream>();
  ZSTD_CCtx_setParameter(cs->ctx, ZSTD_c_compressionLevel, transform.level);
  return [cs, stats = transform.stats, inner = std::move(inner)](ByteView piece) {
    return write_compressed(cs, stats, inner, piece);
  };
}

ResponseReader::Next zstd_reader(const ZstdTransform& transform, ResponseReader::Next inner) {
  auto d = std::make_shared<Decompressing>();
  d->inner = std::move(inner);
  d->stats = transform.stats;
  // Each call's task holds its own reference to the state, so a read under way survives the
  // closure being destroyed.
  return [d] { return read_decompressed(d); };
}

}  // namespace platform::blobs::transfer
