#include "host/media/h264_sps/h264_sps.h"

namespace tavric_host::h264_sps {

std::optional<std::uint32_t> BitReader::read_bits(unsigned n) {
  if (n == 0 || n > 32) return std::nullopt;
  if (data_.size() * 8 - pos_ < n) return std::nullopt;
  std::uint32_t v = 0;
  for (unsigned i = 0; i < n; ++i) {
    std::size_t p = pos_ + i;
    v = (v << 1) | ((data_[p / 8] >> (7 - p % 8)) & 1u);
  }
  pos_ += n;
  return v;
}

std::optional<bool> BitReader::read_flag() {
  auto b = read_bits(1);
  if (!b) return std::nullopt;
  return *b != 0;
}

std::optional<std::uint32_t> BitReader::read_ue() {
  unsigned zeros = 0;
  for (;;) {
    auto b = read_flag();
    if (!b) return std::nullopt;
    if (*b) break;
    if (++zeros >= 32) return std::nullopt;
  }
  if (zeros == 0) return 0;
  auto s = read_bits(zeros);
  if (!s) return std::nullopt;
  return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *s);
}

std::optional<std::int32_t> BitReader::read_se() {
  auto k = read_ue();
  if (!k) return std::nullopt;
  std::int64_t half = (static_cast<std::int64_t>(*k) + 1) / 2;
  return static_cast<std::int32_t>(*k % 2 == 1 ? half : -half);
}

void BitWriter::write_bits(std::uint32_t value, unsigned n) {
  for (unsigned i = n; i-- > 0;) write_flag(((value >> i) & 1u) != 0);
}

void BitWriter::write_flag(bool bit) {
  if (bit_ == 0) bytes_.push_back(0);
  if (bit) bytes_.back() |= static_cast<std::uint8_t>(0x80u >> bit_);
  bit_ = (bit_ + 1) % 8;
}

void BitWriter::write_ue(std::uint32_t v) {
  std::uint64_t x = std::uint64_t{v} + 1;
  unsigned len = 0;
  while ((x >> (len + 1)) != 0) ++len;
  for (unsigned i = 0; i < len; ++i) write_flag(false);
  for (unsigned i = len + 1; i-- > 0;) write_flag(((x >> i) & 1u) != 0);
}

void BitWriter::write_se(std::int32_t v) {
  std::int64_t w = v;
  write_ue(static_cast<std::uint32_t>(w > 0 ? 2 * w - 1 : -2 * w));
}

void BitWriter::rbsp_trailing_bits() {
  write_flag(true);
  while (bit_ != 0) write_flag(false);
}

namespace {

// Copies helpers: each returns false on a read failure.
bool bits(BitReader& r, BitWriter& w, unsigned n, std::uint32_t* out = nullptr) {
  auto v = r.read_bits(n);
  if (!v) return false;
  w.write_bits(*v, n);
  if (out) *out = *v;
  return true;
}
bool flag(BitReader& r, BitWriter& w, bool* out = nullptr) {
  auto v = r.read_flag();
  if (!v) return false;
  w.write_flag(*v);
  if (out) *out = *v;
  return true;
}
bool ue(BitReader& r, BitWriter& w, std::uint32_t* out = nullptr) {
  auto v = r.read_ue();
  if (!v) return false;
  w.write_ue(*v);
  if (out) *out = *v;
  return true;
}
bool se(BitReader& r, BitWriter& w) {
  auto v = r.read_se();
  if (!v) return false;
  w.write_se(*v);
  return true;
}

bool high_profile(std::uint32_t profile_idc) {
  switch (profile_idc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135: return true;
    default: return false;
  }
}

std::optional<std::vector<std::uint8_t>> rewrite_rbsp(std::span<const std::uint8_t> rbsp, bool full_range) {
  if (rbsp.size() < 3) return std::nullopt;
  BitReader r(rbsp);
  BitWriter w;
  std::uint32_t profile_idc = 0;
  if (!bits(r, w, 8, &profile_idc) || !bits(r, w, 8) || !bits(r, w, 8)) return std::nullopt;
  if (!ue(r, w)) return std::nullopt;  // seq_parameter_set_id
  if (high_profile(profile_idc)) {
    std::uint32_t chroma_format_idc = 0;
    if (!ue(r, w, &chroma_format_idc)) return std::nullopt;
    if (chroma_format_idc == 3 && !flag(r, w)) return std::nullopt;
    if (!ue(r, w) || !ue(r, w) || !flag(r, w)) return std::nullopt;
    bool matrix = false;
    if (!flag(r, w, &matrix)) return std::nullopt;
    if (matrix) {
      unsigned lists = chroma_format_idc == 3 ? 12 : 8;
      for (unsigned i = 0; i < lists; ++i) {
        bool present = false;
        if (!flag(r, w, &present)) return std::nullopt;
        if (present && !copy_scaling_list(r, w, i < 6 ? 16 : 64)) return std::nullopt;
      }
    }
  }
  std::uint32_t poc_type = 0;
  if (!ue(r, w) || !ue(r, w, &poc_type)) return std::nullopt;
  if (poc_type == 0) {
    if (!ue(r, w)) return std::nullopt;
  } else if (poc_type == 1) {
    std::uint32_t cycle = 0;
    if (!flag(r, w) || !se(r, w) || !se(r, w) || !ue(r, w, &cycle)) return std::nullopt;
    for (std::uint32_t i = 0; i < cycle; ++i) {
      if (!se(r, w)) return std::nullopt;
    }
  }
  std::uint32_t max_num_ref_frames = 0;
  bool frame_mbs_only = false;
  if (!ue(r, w, &max_num_ref_frames) || !flag(r, w) || !ue(r, w) || !ue(r, w) || !flag(r, w, &frame_mbs_only)) {
    return std::nullopt;
  }
  if (!frame_mbs_only && !flag(r, w)) return std::nullopt;
  bool cropping = false;
  if (!flag(r, w) || !flag(r, w, &cropping)) return std::nullopt;
  if (cropping && (!ue(r, w) || !ue(r, w) || !ue(r, w) || !ue(r, w))) return std::nullopt;
  auto vui = r.read_flag();
  if (!vui) return std::nullopt;
  w.write_flag(true);
  if (*vui) {
    if (!copy_vui_with_restriction(r, w, max_num_ref_frames, full_range)) return std::nullopt;
  } else {
    w.write_flag(false);  // aspect_ratio_info_present_flag
    w.write_flag(false);  // overscan_info_present_flag
    if (full_range) {
      w.write_flag(true);
      w.write_bits(5, 3);
      w.write_flag(true);
      w.write_flag(false);
    } else {
      w.write_flag(false);
    }
    w.write_flag(false);  // chroma_loc_info_present_flag
    w.write_flag(false);  // timing_info_present_flag
    w.write_flag(false);  // nal_hrd_parameters_present_flag
    w.write_flag(false);  // vcl_hrd_parameters_present_flag
    w.write_flag(false);  // pic_struct_present_flag
    w.write_flag(true);   // bitstream_restriction_flag
    write_restriction_body(w, true, 2, 1, 15, 15, max_num_ref_frames);
  }
  w.rbsp_trailing_bits();
  return std::move(w).take();
}

}  // namespace

bool copy_scaling_list(BitReader& r, BitWriter& w, unsigned size) {
  std::int32_t last = 8;
  std::int32_t next = 8;
  for (unsigned j = 0; j < size; ++j) {
    if (next != 0) {
      auto delta = r.read_se();
      if (!delta) return false;
      w.write_se(*delta);
      next = static_cast<std::int32_t>(((static_cast<std::int64_t>(last) + *delta + 256) % 256 + 256) % 256);
    }
    if (next != 0) last = next;
  }
  return true;
}

bool copy_hrd_parameters(BitReader& r, BitWriter& w) {
  std::uint32_t cpb_cnt_minus1 = 0;
  if (!ue(r, w, &cpb_cnt_minus1) || !bits(r, w, 4) || !bits(r, w, 4)) return false;
  // cpb_cnt_minus1 is at most 31 in a valid stream; a larger value simply
  // runs out of data below.
  for (std::uint64_t i = 0; i <= cpb_cnt_minus1; ++i) {
    if (!ue(r, w) || !ue(r, w) || !flag(r, w)) return false;
  }
  return bits(r, w, 5) && bits(r, w, 5) && bits(r, w, 5) && bits(r, w, 5);
}

void write_restriction_body(BitWriter& w, bool motion_vectors_over_pic_boundaries_flag,
                            std::uint32_t max_bytes_per_pic_denom, std::uint32_t max_bits_per_mb_denom,
                            std::uint32_t log2_max_mv_length_horizontal, std::uint32_t log2_max_mv_length_vertical,
                            std::uint32_t max_dec_frame_buffering) {
  w.write_flag(motion_vectors_over_pic_boundaries_flag);
  w.write_ue(max_bytes_per_pic_denom);
  w.write_ue(max_bits_per_mb_denom);
  w.write_ue(log2_max_mv_length_horizontal);
  w.write_ue(log2_max_mv_length_vertical);
  w.write_ue(0);  // max_num_reorder_frames
  w.write_ue(max_dec_frame_buffering);
}

bool copy_vui_with_restriction(BitReader& r, BitWriter& w, std::uint32_t max_num_ref_frames, bool full_range) {
  bool present = false;
  if (!flag(r, w, &present)) return false;
  if (present) {
    std::uint32_t idc = 0;
    if (!bits(r, w, 8, &idc)) return false;
    if (idc == 255 && (!bits(r, w, 16) || !bits(r, w, 16))) return false;
  }
  if (!flag(r, w, &present)) return false;
  if (present && !flag(r, w)) return false;
  auto signal = r.read_flag();
  if (!signal) return false;
  if (*signal) {
    w.write_flag(true);
    if (!bits(r, w, 3)) return false;
    auto range = r.read_flag();
    if (!range) return false;
    w.write_flag(*range || full_range);
    bool colour = false;
    if (!flag(r, w, &colour)) return false;
    if (colour && (!bits(r, w, 8) || !bits(r, w, 8) || !bits(r, w, 8))) return false;
  } else {
    w.write_flag(full_range);
    if (full_range) {
      w.write_bits(5, 3);
      w.write_flag(true);
      w.write_flag(false);
    }
  }
  if (!flag(r, w, &present)) return false;
  if (present && (!ue(r, w) || !ue(r, w))) return false;
  if (!flag(r, w, &present)) return false;
  if (present && (!bits(r, w, 32) || !bits(r, w, 32) || !flag(r, w))) return false;
  bool nal_hrd = false;
  bool vcl_hrd = false;
  if (!flag(r, w, &nal_hrd)) return false;
  if (nal_hrd && !copy_hrd_parameters(r, w)) return false;
  if (!flag(r, w, &vcl_hrd)) return false;
  if (vcl_hrd && !copy_hrd_parameters(r, w)) return false;
  if ((nal_hrd || vcl_hrd) && !flag(r, w)) return false;
  if (!flag(r, w)) return false;  // pic_struct_present_flag
  auto restriction = r.read_flag();
  if (!restriction) return false;
  w.write_flag(true);
  if (*restriction) {
    auto mv = r.read_flag();
    auto bytes_denom = r.read_ue();
    auto bits_denom = bytes_denom ? r.read_ue() : std::nullopt;
    auto mv_h = bits_denom ? r.read_ue() : std::nullopt;
    auto mv_v = mv_h ? r.read_ue() : std::nullopt;
    auto reorder = mv_v ? r.read_ue() : std::nullopt;
    auto dec_buffering = reorder ? r.read_ue() : std::nullopt;
    if (!mv || !dec_buffering) return false;
    write_restriction_body(w, *mv, *bytes_denom, *bits_denom, *mv_h, *mv_v, max_num_ref_frames);
  } else {
    write_restriction_body(w, true, 2, 1, 15, 15, max_num_ref_frames);
  }
  return true;
}

std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(payload.size());
  unsigned zeros = 0;
  for (std::uint8_t b : payload) {
    if (b == 3 && zeros >= 2) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::vector<std::uint8_t> escape(std::span<const std::uint8_t> rbsp) {
  std::vector<std::uint8_t> out;
  out.reserve(rbsp.size() + rbsp.size() / 16 + 1);
  unsigned zeros = 0;
  for (std::uint8_t b : rbsp) {
    if (b <= 3 && zeros >= 2) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::vector<std::uint8_t> patch_sps_low_latency_inner(std::span<const std::uint8_t> nal, bool full_range) {
  std::vector<std::uint8_t> copy(nal.begin(), nal.end());
  if (nal.empty() || (nal[0] & 31) != 7) return copy;
  auto rbsp = unescape(nal.subspan(1));
  auto rewritten = rewrite_rbsp(rbsp, full_range);
  if (!rewritten) return copy;
  auto escaped = escape(*rewritten);
  std::vector<std::uint8_t> out;
  out.reserve(escaped.size() + 1);
  out.push_back(nal[0]);
  out.insert(out.end(), escaped.begin(), escaped.end());
  return out;
}

}  // namespace tavric_host::h264_sps
