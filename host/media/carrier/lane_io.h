// What every lane writer and reader of a carrier speaks: asynchronous byte
// writes and reads that fail with a `LaneIoError`, and the marker that tells a
// retired media write (the unit is no longer wanted) from a broken lane.
//
//   if (!written && media_write_retired(written.error())) abandon_unit();
//   else if (!written) end_lane(written.error().text);
//
// A retired write is recognised by its marker, never by its text: an error
// that merely reads "media owner retired" is a lane failure.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/runtime/task.h"

namespace tavric_host::carrier {

enum class IoErrorKind : std::uint8_t { other, timed_out, broken_pipe, invalid_data };

// A lane writer's I/O failure, in its display form.
struct LaneIoError {
  std::string text;
  // Set only by `MediaWriteRetired::error()`: the writer gave up a planned
  // write because the unit is no longer wanted.
  bool media_write_retired = false;
  IoErrorKind kind = IoErrorKind::other;
};

// The payload of a retired media write: one static text.
struct MediaWriteRetired {
  std::string_view text;

  LaneIoError error() const { return LaneIoError{std::string(text), true, IoErrorKind::other}; }
  // "MediaWriteRetired(\"<text>\")"
  std::string debug() const { return "MediaWriteRetired(\"" + std::string(text) + "\")"; }
};

inline constexpr MediaWriteRetired kDeadlineExpired{"original media deadline expired"};
inline constexpr MediaWriteRetired kOwnerRetired{"media owner retired"};

constexpr bool media_write_retired(const LaneIoError& e) noexcept { return e.media_write_retired; }

// An asynchronous byte writer: `write` takes a prefix of the bytes (at least
// one) once it can, `flush` hands over everything taken.
template <typename W>
concept LaneWriter = requires(W& w, std::span<const std::uint8_t> bytes) {
  { w.write(bytes) } -> std::same_as<platform::runtime::Task<std::expected<std::size_t, LaneIoError>>>;
  { w.flush() } -> std::same_as<platform::runtime::Task<std::expected<void, LaneIoError>>>;
};

// A writer that can also end its stream (FIN after the queued bytes).
template <typename W>
concept ClosableLaneWriter = LaneWriter<W> && requires(W& w) {
  { w.shutdown() } -> std::same_as<platform::runtime::Task<std::expected<void, LaneIoError>>>;
};

// A writer on which every write becomes one unit on the wire (a
// message-oriented media lane) says so with
// `static constexpr bool kFramePerWrite = true;`: a pump then hands it each
// lane frame, header and payload together, as one write.
template <typename W>
inline constexpr bool frame_per_write_v = requires {
  requires W::kFramePerWrite;
};

// A writer that is one or the other by the stream it got (a WebTransport lane
// of plain bytes or of one stream per unit) says which at run time.
template <typename W>
concept SaysFramePerWrite = requires(const W& w) {
  { w.frame_per_write() } -> std::same_as<bool>;
};

// Whether every write on `writer` becomes one unit on the wire.
template <typename W>
bool frame_per_write(const W& writer) {
  if constexpr (frame_per_write_v<W>) {
    return true;
  } else if constexpr (SaysFramePerWrite<W>) {
    return writer.frame_per_write();
  } else {
    return false;
  }
}

// An asynchronous byte reader: `read` fills a prefix of the buffer and
// answers its length; 0 means the peer ended the stream.
template <typename R>
concept LaneReader = requires(R& r, std::span<std::uint8_t> buffer) {
  { r.read(buffer) } -> std::same_as<platform::runtime::Task<std::expected<std::size_t, LaneIoError>>>;
};

}  // namespace tavric_host::carrier
