#include "host/desktop/virtual_camera/annexb.h"

#include <array>

namespace tavric_host::cam_core::annexb {

namespace {

constexpr std::array<std::uint8_t, 4> kStartCode = {0, 0, 0, 1};

void append(ParameterSets& out, std::span<const std::uint8_t> nal) {
  out.nals.insert(out.nals.end(), kStartCode.begin(), kStartCode.end());
  out.nals.insert(out.nals.end(), nal.begin(), nal.end());
}

}  // namespace

std::expected<std::span<const std::uint8_t>, std::string> take_config_nal(std::span<const std::uint8_t> record,
                                                                          std::size_t& pos, std::string_view label) {
  if (pos + 2 > record.size()) return std::unexpected("truncated " + std::string(label));
  const std::size_t len = (static_cast<std::size_t>(record[pos]) << 8U) | record[pos + 1];
  const std::size_t left = record.size() - pos - 2;
  if (len == 0 || len > left) {
    return std::unexpected("invalid " + std::string(label) + " length " + std::to_string(len));
  }
  const auto nal = record.subspan(pos + 2, len);
  pos += 2 + len;
  return nal;
}

std::expected<ParameterSets, std::string> avcc_to_annexb(std::span<const std::uint8_t> record) {
  if (record.size() <= 6 || record[0] != 1) return std::unexpected("invalid avcC decoder configuration");
  ParameterSets out;
  out.nal_length_size = (record[4] & 3U) + 1U;
  const std::size_t sps_count = record[5] & 0x1FU;
  std::size_t pos = 6;
  for (std::size_t i = 0; i < sps_count; ++i) {
    const auto nal = take_config_nal(record, pos, "avcC SPS");
    if (!nal) return std::unexpected(nal.error());
    append(out, *nal);
  }
  if (sps_count > 0 && pos >= record.size()) return std::unexpected("avcC missing PPS count");
  const std::size_t pps_count = pos < record.size() ? record[pos++] : 0;
  for (std::size_t i = 0; i < pps_count; ++i) {
    const auto nal = take_config_nal(record, pos, "avcC PPS");
    if (!nal) return std::unexpected(nal.error());
    append(out, *nal);
  }
  if (sps_count == 0 || pps_count == 0) return std::unexpected("avcC missing SPS/PPS");
  return out;
}

std::expected<ParameterSets, std::string> hvcc_to_annexb(std::span<const std::uint8_t> record) {
  if (record.size() <= 22 || record[0] != 1) return std::unexpected("invalid hvcC decoder configuration");
  ParameterSets out;
  out.nal_length_size = (record[21] & 3U) + 1U;
  const std::size_t arrays = record[22];
  if (arrays == 0) return std::unexpected("hvcC missing VPS/SPS/PPS");
  std::size_t pos = 23;
  bool vps = false;
  bool sps = false;
  bool pps = false;
  for (std::size_t a = 0; a < arrays; ++a) {
    if (pos + 3 > record.size()) return std::unexpected("truncated hvcC NAL array");
    const unsigned type = record[pos] & 0x3FU;
    const std::size_t count = (static_cast<std::size_t>(record[pos + 1]) << 8U) | record[pos + 2];
    pos += 3;
    for (std::size_t i = 0; i < count; ++i) {
      const auto nal = take_config_nal(record, pos, "hvcC NAL");
      if (!nal) return std::unexpected(nal.error());
      if (type < 32 || type > 34) continue;
      append(out, *nal);
      vps = vps || type == 32;
      sps = sps || type == 33;
      pps = pps || type == 34;
    }
  }
  if (!vps || !sps || !pps) return std::unexpected("hvcC missing VPS/SPS/PPS");
  return out;
}

}  // namespace tavric_host::cam_core::annexb
