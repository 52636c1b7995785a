// Rewrites an H.264 sequence parameter set so that decoders output every
// picture as soon as it is decoded: the VUI always carries a bitstream
// restriction with max_num_reorder_frames = 0 and max_dec_frame_buffering =
// max_num_ref_frames. The chroma layer also asks for the full-range flag.
// Every other element is copied bit for bit; anything that cannot be parsed
// comes back unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavric_host::h264_sps {

// Reads bits most significant first; every read fails at the end of the data.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}
  std::optional<std::uint32_t> read_bits(unsigned n);
  std::optional<bool> read_flag();
  std::optional<std::uint32_t> read_ue();
  std::optional<std::int32_t> read_se();
  std::size_t position() const noexcept { return pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

class BitWriter {
 public:
  void write_bits(std::uint32_t value, unsigned n);
  void write_flag(bool bit);
  void write_ue(std::uint32_t v);
  void write_se(std::int32_t v);
  void rbsp_trailing_bits();
  const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
  std::vector<std::uint8_t> take() && { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
  unsigned bit_ = 0;  // position within the last byte; 0 starts a new byte
};

bool copy_scaling_list(BitReader& r, BitWriter& w, unsigned size);
bool copy_hrd_parameters(BitReader& r, BitWriter& w);
void write_restriction_body(BitWriter& w, bool motion_vectors_over_pic_boundaries_flag,
                            std::uint32_t max_bytes_per_pic_denom, std::uint32_t max_bits_per_mb_denom,
                            std::uint32_t log2_max_mv_length_horizontal, std::uint32_t log2_max_mv_length_vertical,
                            std::uint32_t max_dec_frame_buffering);
bool copy_vui_with_restriction(BitReader& r, BitWriter& w, std::uint32_t max_num_ref_frames, bool full_range);

// The rewritten NAL unit (header byte and escaped payload); a copy of the
// input when it is not an SPS or cannot be parsed.
std::vector<std::uint8_t> patch_sps_low_latency_inner(std::span<const std::uint8_t> nal, bool full_range);

// Payload bytes without emulation-prevention bytes (03 after two zeros).
std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> payload);
// Inserts emulation-prevention bytes.
std::vector<std::uint8_t> escape(std::span<const std::uint8_t> rbsp);

}  // namespace tavric_host::h264_sps
