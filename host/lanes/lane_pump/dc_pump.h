// Pieces every lane pump shares: bounded writes and flushes, through which a
// wedged carrier stream ends the pump instead of stalling it, and the framed
// INIT message of the primary (reference) base lane.
//
// The bound is TAVRIC_WRITE_TIMEOUT_MS (10,000 ms, never below 1,000 ms),
// read at every call. A bound too large for the clock is clamped to the
// clock's last instant: the write still ends, it never waits without bound.
//
//   if (!co_await write_bounded(writer, init, "reference-base-init")) co_return end_lane();
//   if (!co_await flush_bounded(writer, "media-flush")) co_return end_lane();
//
// The operations are generic over the lane writer; whatever the writer does
// inside its own write and flush (chunking, custody, byte accounting) is its
// own business.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/lanes/lane_pump/deadline.h"
#include "host/media/carrier/lane_io.h"
#include "host/media/carrier/media_write.h"
#include "host/media/wire/stream_init.h"
#include "platform/log/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/task.h"
#include "platform/runtime/time.h"

namespace tavric_host::lane_pump::dc_pump {

inline constexpr std::string_view kDcPumpTarget = "tavric_host::pump_b3::dc_pump";

// The lane I/O vocabulary is the carrier's.
using carrier::LaneIoError;
using carrier::LaneWriter;

platform::runtime::Duration stream_write_timeout();
// The parse behind it: absent or malformed → 10,000 ms; at most 1,000 → 1,000 ms.
platform::runtime::Duration stream_write_timeout_from(std::optional<std::string_view> text);

namespace internal {
template <LaneWriter W>
platform::runtime::Task<std::expected<void, LaneIoError>> write_all(W& writer, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    std::expected<std::size_t, LaneIoError> n = co_await writer.write(bytes);
    if (!n) co_return std::unexpected(std::move(n.error()));
    // A writer that takes nothing would spin this loop without ever yielding.
    if (*n == 0 || *n > bytes.size()) co_return std::unexpected(LaneIoError{"the writer took no bytes"});
    bytes = bytes.subspan(*n);
  }
  co_return std::expected<void, LaneIoError>{};
}
}  // namespace internal

// True when every byte was handed to the writer within the bound.
template <LaneWriter W>
platform::runtime::Task<bool> write_bounded(W& writer, std::span<const std::uint8_t> bytes, std::string_view what) {
  namespace rt = platform::runtime;
  const rt::Instant deadline = bounded_deadline(rt::now(), stream_write_timeout());
  auto r = co_await rt::timeout_at(deadline, internal::write_all(writer, bytes));
  if (!r) {
    TAVRIC_WARN(kDcPumpTarget, "B3 stream write TIMED OUT (wedged) — ending pump", {"what", what});
    co_return false;
  }
  if (!*r) {
    TAVRIC_INFO(kDcPumpTarget, "B3 stream write failed — ending pump", {"what", what}, {"error", r->error().text});
    co_return false;
  }
  co_return true;
}

// True when the writer flushed within the bound.
template <LaneWriter W>
platform::runtime::Task<bool> flush_bounded(W& writer, std::string_view what) {
  namespace rt = platform::runtime;
  const rt::Instant deadline = bounded_deadline(rt::now(), stream_write_timeout());
  auto r = co_await rt::timeout_at(deadline, writer.flush());
  if (!r) {
    TAVRIC_WARN(kDcPumpTarget, "B3 stream flush TIMED OUT (wedged) — ending pump", {"what", what});
    co_return false;
  }
  if (!*r) {
    TAVRIC_WARN(kDcPumpTarget, "B3 stream flush FAILED — ending pump", {"what", what}, {"error", r->error().text});
    co_return false;
  }
  co_return true;
}

// The reference base lane's framed INIT: kind 0, the JSON length (u32 BE),
// the JSON; with `has_owner`, "sourceOwner" (the owner in decimal, as a JSON
// string) is its last key. None only when the text cannot be framed.
std::optional<std::vector<std::uint8_t>> reference_base_init_owned(std::string_view codec, std::uint32_t coded_width,
                                                                   std::uint32_t coded_height, bool chroma444,
                                                                   const wire::StreamIdent& lane, bool has_owner,
                                                                   std::uint64_t owner);

using carrier::AbandonReceipt;

void note_reference_retirement(const wire::StreamIdent& lane, std::uint32_t fid, const AbandonReceipt& receipt);

}  // namespace tavric_host::lane_pump::dc_pump
