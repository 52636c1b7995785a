#include "googcc/src/lib/probe.h"

namespace tavric_googcc::probe {

namespace {
__extension__ using U128 = unsigned __int128;
constexpr U128 kBitsPerByteUs = 8'000'000;
constexpr U128 kU64Limit = static_cast<U128>(UINT64_MAX) + 1;
}  // namespace

ffi::Result<ProbeEnvelope> ProbeRequest::envelope(uint16_t packet_ip_bytes, uint64_t slack_us) const {
  if (id < 0 || target_bps <= 0 || duration_us == 0 || min_delta_us == 0 || packet_ip_bytes == 0 || count == 0) {
    return std::unexpected(invalid("invalid probe request"));
  }
  const auto rate = static_cast<U128>(target_bps);
  const U128 train_bits = rate * duration_us;
  const U128 group_bits = rate * min_delta_us;
  if (train_bits >= kBitsPerByteUs * kU64Limit || group_bits >= kBitsPerByteUs * kU64Limit) {
    return std::unexpected(invalid("probe byte envelope overflow"));
  }
  const auto min_bytes = static_cast<uint64_t>(train_bits / kBitsPerByteUs);
  const auto group_bytes = static_cast<uint64_t>(group_bits / kBitsPerByteUs);
  if (min_bytes == 0 || group_bytes == 0) return std::unexpected(invalid("unrepresentable probe geometry"));
  const U128 max_group = static_cast<U128>(group_bytes) + packet_ip_bytes - 1;
  if (max_group >= kU64Limit) return std::unexpected(invalid("probe group envelope overflow"));
  const U128 span = static_cast<U128>(min_bytes) + max_group - 1;
  if (span >= kU64Limit) return std::unexpected(invalid("probe envelope overflow"));
  // A negative count is taken as its unsigned 32-bit value: the product only
  // has to stay within 64 bits.
  const U128 groups = max_group * static_cast<uint32_t>(count);
  if (groups >= kU64Limit) return std::unexpected(invalid("probe envelope overflow"));
  const U128 max_bytes = span > groups ? span : groups;
  if (max_bytes >= (static_cast<U128>(1) << 63)) return std::unexpected(invalid("probe envelope exceeds native range"));
  const U128 train_us = (max_bytes * kBitsPerByteUs + rate - 1) / rate;
  const U128 total = static_cast<U128>(slack_us) + train_us;
  if (total > static_cast<U128>(kNativeMax)) return std::unexpected(invalid("probe time envelope overflow"));
  return ProbeEnvelope{.min_ip_bytes = min_bytes,
                       .max_group_ip_bytes = static_cast<uint64_t>(max_group),
                       .max_ip_bytes = static_cast<uint64_t>(max_bytes),
                       .max_train_us = static_cast<uint64_t>(total)};
}

ffi::Result<uint16_t> PaddingTemplate::ip_bytes(uint8_t padding, uint16_t overhead, uint16_t mtu) const {
  if (template_id > kNativeMax || original_id > kNativeMax || media_ssrc == rtx_ssrc || stamped_header_bytes < 12 ||
      payload_bytes < 3 || max_padding_bytes < padding) {
    return std::unexpected(invalid("invalid retained padding template"));
  }
  const uint32_t size = uint32_t{padding} + overhead + stamped_header_bytes + payload_bytes;
  if (size > mtu) return std::unexpected(invalid("padding template exceeds IP MTU"));
  return static_cast<uint16_t>(size);
}

}  // namespace tavric_googcc::probe
