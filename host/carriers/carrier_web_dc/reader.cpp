#include "host/carriers/carrier_web_dc/reader.h"

#include <algorithm>
#include <cstring>

namespace tavric_host::carrier_web_dc {

platform::runtime::Task<std::expected<std::size_t, carrier::LaneIoError>> DcReader::read(
    std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return 0;
  while (offset_ >= current_.size()) {
    auto next = co_await inbound_.recv();
    if (!next) co_return 0;
    current_ = std::move(*next);
    offset_ = 0;
  }
  const std::size_t n = std::min(buffer.size(), current_.size() - offset_);
  std::memcpy(buffer.data(), current_.data() + offset_, n);
  offset_ += n;
  co_return n;
}

}  // namespace tavric_host::carrier_web_dc
