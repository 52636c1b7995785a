#include "host/media/h264_sps/h264_sps.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tavric_host::h264_sps {
namespace {

struct Restriction {
  bool mv_over_boundaries = true;
  std::uint32_t bytes_denom = 2, bits_denom = 1, mv_h = 15, mv_v = 15, reorder = 0, dec_buffering = 0;
};
struct Signal {
  std::uint32_t format = 5;
  bool full_range = false;
  bool colour = false;
};
struct Vui {
  std::optional<std::uint32_t> aspect_idc;  // 255 adds a SAR
  std::optional<Signal> signal;
  bool timing = false;
  bool nal_hrd = false;
  std::optional<Restriction> restriction;
};
struct Sps {
  std::uint32_t profile_idc = 100;
  std::uint32_t chroma_format_idc = 1;
  std::vector<std::optional<std::vector<std::int32_t>>> scaling;  // empty: no matrix
  std::uint32_t poc_type = 0;
  std::vector<std::int32_t> poc_offsets;  // type 1
  std::uint32_t max_num_ref_frames = 3;
  bool frame_mbs_only = true;
  bool cropping = false;
  std::optional<Vui> vui;
};

std::vector<std::uint8_t> rbsp_of(const Sps& s) {
  BitWriter w;
  w.write_bits(s.profile_idc, 8);
  w.write_bits(0, 8);
  w.write_bits(40, 8);
  w.write_ue(0);
  if (s.profile_idc == 100 || s.profile_idc == 244) {
    w.write_ue(s.chroma_format_idc);
    if (s.chroma_format_idc == 3) w.write_flag(false);
    w.write_ue(0);
    w.write_ue(0);
    w.write_flag(false);
    w.write_flag(!s.scaling.empty());
    for (const auto& list : s.scaling) {
      w.write_flag(list.has_value());
      if (list) {
        for (auto d : *list) w.write_se(d);
      }
    }
  }
  w.write_ue(4);
  w.write_ue(s.poc_type);
  if (s.poc_type == 0) w.write_ue(2);
  if (s.poc_type == 1) {
    w.write_flag(false);
    w.write_se(-3);
    w.write_se(5);
    w.write_ue(static_cast<std::uint32_t>(s.poc_offsets.size()));
    for (auto o : s.poc_offsets) w.write_se(o);
  }
  w.write_ue(s.max_num_ref_frames);
  w.write_flag(false);
  w.write_ue(119);
  w.write_ue(67);
  w.write_flag(s.frame_mbs_only);
  if (!s.frame_mbs_only) w.write_flag(true);
  w.write_flag(true);
  w.write_flag(s.cropping);
  if (s.cropping) {
    w.write_ue(0);
    w.write_ue(0);
    w.write_ue(0);
    w.write_ue(4);
  }
  w.write_flag(s.vui.has_value());
  if (s.vui) {
    const Vui& v = *s.vui;
    w.write_flag(v.aspect_idc.has_value());
    if (v.aspect_idc) {
      w.write_bits(*v.aspect_idc, 8);
      if (*v.aspect_idc == 255) {
        w.write_bits(4, 16);
        w.write_bits(3, 16);
      }
    }
    w.write_flag(false);
    w.write_flag(v.signal.has_value());
    if (v.signal) {
      w.write_bits(v.signal->format, 3);
      w.write_flag(v.signal->full_range);
      w.write_flag(v.signal->colour);
      if (v.signal->colour) {
        w.write_bits(1, 8);
        w.write_bits(1, 8);
        w.write_bits(1, 8);
      }
    }
    w.write_flag(false);
    w.write_flag(v.timing);
    if (v.timing) {
      w.write_bits(1, 32);
      w.write_bits(120, 32);
      w.write_flag(false);
    }
    w.write_flag(v.nal_hrd);
    if (v.nal_hrd) {
      w.write_ue(0);
      w.write_bits(4, 4);
      w.write_bits(6, 4);
      w.write_ue(999);
      w.write_ue(4999);
      w.write_flag(true);
      for (int i = 0; i < 4; ++i) w.write_bits(23, 5);
    }
    w.write_flag(false);
    if (v.nal_hrd) w.write_flag(false);
    w.write_flag(false);
    w.write_flag(v.restriction.has_value());
    if (v.restriction) {
      const auto& r = *v.restriction;
      w.write_flag(r.mv_over_boundaries);
      w.write_ue(r.bytes_denom);
      w.write_ue(r.bits_denom);
      w.write_ue(r.mv_h);
      w.write_ue(r.mv_v);
      w.write_ue(r.reorder);
      w.write_ue(r.dec_buffering);
    }
  }
  w.rbsp_trailing_bits();
  return std::move(w).take();
}

std::vector<std::uint8_t> nal_of(const Sps& s) {
  auto rbsp = rbsp_of(s);
  auto payload = escape(rbsp);
  payload.insert(payload.begin(), 0x67);
  return payload;
}

// What the rewrite must turn `s` into.
Sps expected_of(Sps s, bool full_range) {
  if (!s.vui) {
    s.vui = Vui{};
    if (full_range) s.vui->signal = Signal{5, true, false};
    s.vui->restriction = Restriction{};
  } else {
    if (s.vui->signal) {
      s.vui->signal->full_range = s.vui->signal->full_range || full_range;
    } else if (full_range) {
      s.vui->signal = Signal{5, true, false};
    }
    if (!s.vui->restriction) s.vui->restriction = Restriction{};
  }
  s.vui->restriction->reorder = 0;
  s.vui->restriction->dec_buffering = s.max_num_ref_frames;
  return s;
}

// True when two zero bytes are followed by 00, 01 or 02, or by a 03 that is
// not an emulation-prevention byte (the byte after it is above 3).
bool has_unescaped_start(const std::vector<std::uint8_t>& n) {
  unsigned zeros = 0;
  for (std::size_t i = 1; i < n.size(); ++i) {
    if (zeros >= 2 && n[i] <= 3) {
      if (n[i] != 3) return true;
      if (i + 1 < n.size() && n[i + 1] > 3) return true;
      zeros = 0;
      continue;
    }
    zeros = n[i] == 0 ? zeros + 1 : 0;
  }
  return false;
}

TEST(H264Sps, ExpGolombRoundTripsAndRejectsOverlongCodes) {
  BitWriter w;
  const std::vector<std::uint32_t> values{0, 1, 2, 3, 7, 255, 65535, 0xFFFFFFFEu};
  for (auto v : values) w.write_ue(v);
  for (std::int32_t v : {0, 1, -1, 17, -4096, 2147483647}) w.write_se(v);
  w.rbsp_trailing_bits();
  BitReader r(w.bytes());
  for (auto v : values) EXPECT_EQ(r.read_ue(), v);
  for (std::int32_t v : {0, 1, -1, 17, -4096, 2147483647}) EXPECT_EQ(r.read_se(), v);
  std::vector<std::uint8_t> zeros(5, 0);
  BitReader z(zeros);
  EXPECT_FALSE(z.read_ue());
  std::vector<std::uint8_t> short_code{0x00, 0x80};  // 8 zeros, a 1, no suffix bits
  BitReader s(short_code);
  EXPECT_FALSE(s.read_ue());
}

TEST(H264Sps, NonSpsAndTruncatedUnitsComeBackUnchanged) {
  std::vector<std::uint8_t> pps{0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
  EXPECT_EQ(patch_sps_low_latency_inner(pps, true), pps);
  auto full = nal_of(Sps{});
  for (std::size_t cut : {std::size_t{1}, std::size_t{3}, full.size() - 2}) {
    std::vector<std::uint8_t> truncated(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(patch_sps_low_latency_inner(truncated, false), truncated) << cut;
  }
}

struct Case {
  const char* name;
  Sps sps;
};

class Rewrite : public ::testing::TestWithParam<Case> {};

TEST_P(Rewrite, CopiesEverythingButTheVuiRestrictionAndRange) {
  for (bool full_range : {false, true}) {
    const Sps& in = GetParam().sps;
    auto out = patch_sps_low_latency_inner(nal_of(in), full_range);
    EXPECT_EQ(out, nal_of(expected_of(in, full_range))) << GetParam().name << " full_range=" << full_range;
    EXPECT_FALSE(has_unescaped_start(out));
  }
}

Sps with_vui(Vui v) {
  Sps s;
  s.vui = v;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Rewrite,
    ::testing::Values(
        Case{"no_vui", Sps{}},
        Case{"reorder_two", with_vui(Vui{std::nullopt, std::nullopt, true, false,
                                         Restriction{false, 0, 0, 9, 8, 2, 4}})},
        Case{"limited_range_signal", with_vui(Vui{1, Signal{5, false, true}, false, false, std::nullopt})},
        Case{"full_range_signal", with_vui(Vui{255, Signal{2, true, false}, true, true, Restriction{}})},
        Case{"scaling_and_poc1",
             [] {
               Sps s;
               s.scaling = {std::vector<std::int32_t>{-8},
                            std::nullopt,
                            std::vector<std::int32_t>(16, 1),
                            std::nullopt,
                            std::nullopt,
                            std::nullopt,
                            std::vector<std::int32_t>{3, -10, 0, 7, -4, 2, 2, -3, 1, 1, 1, 1, 1, 1, 1, 1,
                                                      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                      1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
                            std::nullopt};
               s.poc_type = 1;
               s.poc_offsets = {4, -2, 7};
               s.frame_mbs_only = false;
               s.cropping = true;
               s.vui = Vui{std::nullopt, Signal{5, false, false}, true, false, Restriction{true, 2, 1, 16, 16, 1, 5}};
               return s;
             }()},
        Case{"baseline_no_high_fields",
             [] {
               Sps s;
               s.profile_idc = 66;
               s.poc_type = 2;
               s.max_num_ref_frames = 1;
               return s;
             }()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(H264Sps, RangeFlagFollowsTheMode) {
  Sps limited = with_vui(Vui{std::nullopt, Signal{5, false, false}, false, false, std::nullopt});
  Sps full = with_vui(Vui{std::nullopt, Signal{5, true, false}, false, false, std::nullopt});
  // Limited range stays limited without the full-range mode and becomes full with it.
  Sps limited_out = expected_of(limited, false);
  EXPECT_FALSE(limited_out.vui->signal->full_range);
  EXPECT_EQ(patch_sps_low_latency_inner(nal_of(limited), false), nal_of(limited_out));
  Sps limited_full_out = expected_of(limited, true);
  EXPECT_TRUE(limited_full_out.vui->signal->full_range);
  EXPECT_EQ(patch_sps_low_latency_inner(nal_of(limited), true), nal_of(limited_full_out));
  EXPECT_NE(patch_sps_low_latency_inner(nal_of(limited), false), patch_sps_low_latency_inner(nal_of(limited), true));
  EXPECT_EQ(patch_sps_low_latency_inner(nal_of(full), false), patch_sps_low_latency_inner(nal_of(full), true));
}

TEST(H264Sps, EscapesEveryZeroRunBeforeASmallByte) {
  std::vector<std::uint8_t> rbsp{0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x04};
  auto escaped = escape(rbsp);
  EXPECT_EQ(escaped, (std::vector<std::uint8_t>{0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x03, 0x03,
                                                0x00, 0x00, 0x04}));
  EXPECT_EQ(unescape(escaped), rbsp);
}

}  // namespace
}  // namespace tavric_host::h264_sps
