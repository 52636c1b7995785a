// The reading half of a viewer's bidirectional data channel ("control",
// "bulk"): the channel's inbound messages, one queue entry per message, read
// as a byte stream. A read never spans two messages; a message longer than
// the buffer is read over several reads.
//
//   DcReader reader(std::move(inbound));
//   auto n = co_await reader.read(buf);     // 0 once the channel's queue is closed
//
// An empty message carries no bytes and is skipped: a zero-byte read means
// the end of the stream to every caller, and a peer's empty message (PPID
// 56 or 57) is no close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "host/media/carrier/lane_io.h"
#include "platform/runtime/mpsc.h"
#include "platform/runtime/task.h"

namespace tavric_host::carrier_web_dc {

using InboundRx = platform::runtime::mpsc::Receiver<std::vector<std::uint8_t>>;

class DcReader {
 public:
  explicit DcReader(InboundRx inbound) : inbound_(std::move(inbound)) {}
  DcReader(DcReader&&) noexcept = default;
  DcReader& operator=(DcReader&&) noexcept = default;

  platform::runtime::Task<std::expected<std::size_t, carrier::LaneIoError>> read(std::span<std::uint8_t> buffer);

 private:
  InboundRx inbound_;
  std::vector<std::uint8_t> current_;
  std::size_t offset_ = 0;
};

}  // namespace tavric_host::carrier_web_dc
