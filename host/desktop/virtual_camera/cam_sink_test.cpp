#include "host/desktop/virtual_camera/cam_sink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/desktop/virtual_camera/cam_core.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::cam_sink {
namespace {

namespace cv = platform::mac::corevideo;
using Bytes = std::vector<std::uint8_t>;

constexpr int kW = 320;
constexpr int kH = 240;
constexpr int kFrames = 10;

class CapturingSink final : public ImageSink {
 public:
  void on_decoded(cv::PixelBufferRef image) override {
    cv::lock_base_address(image, cv::kLockReadOnly);
    const std::uint8_t* base = cv::base_address(image);
    const std::size_t row = cv::width(image) * 4;
    Bytes copy;
    for (std::uint32_t y = 0; y < cv::height(image); ++y) {
      const std::uint8_t* line = base + (y * cv::bytes_per_row(image));
      copy.insert(copy.end(), line, line + row);
    }
    cv::unlock_base_address(image, cv::kLockReadOnly);
    EXPECT_EQ(cv::pixel_format(image), cv::kPixelFormat32BGRA);
    images.push_back(std::move(copy));
  }
  void decoder_built() override { ++built; }
  void teardown() override {}
  std::uint64_t snapshots() override { return 0; }

  std::vector<Bytes> images;
  int built = 0;
};

Bytes read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// NAL units of an Annex B stream, start codes removed.
std::vector<Bytes> annexb_units(const Bytes& s) {
  std::vector<Bytes> out;
  std::size_t i = 0;
  std::size_t start = std::string::npos;
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start != std::string::npos) {
        std::size_t end = i;
        while (end > start && s[end - 1] == 0) --end;
        out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(start), s.begin() + static_cast<std::ptrdiff_t>(end));
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != std::string::npos) out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(start), s.end());
  return out;
}

void put16(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8U));
  b.push_back(static_cast<std::uint8_t>(v & 0xFFU));
}

struct Stream {
  std::string codec;
  Bytes description;
  std::vector<Bytes> frames;  // as the page sends them
};

// Access units split at the inserted delimiters, parameter sets in the record.
Stream length_prefixed(const Bytes& annexb, bool hevc) {
  Stream st{.codec = hevc ? "hvc1" : "avc1", .description = {}, .frames = {}};
  std::vector<Bytes> params(3);
  Bytes au;
  for (const Bytes& nal : annexb_units(annexb)) {
    const unsigned type = hevc ? (nal[0] >> 1U) & 0x3FU : nal[0] & 0x1FU;
    const bool delimiter = hevc ? type == 35 : type == 9;
    if (delimiter) {
      if (!au.empty()) st.frames.push_back(std::move(au));
      au.clear();
      continue;
    }
    const int param = hevc ? (type >= 32 && type <= 34 ? static_cast<int>(type) - 32 : -1)
                           : (type == 7   ? 1
                              : type == 8 ? 2
                                          : -1);
    if (param >= 0) {
      params[static_cast<std::size_t>(param)] = nal;
      continue;
    }
    for (int shift = 24; shift >= 0; shift -= 8) au.push_back(static_cast<std::uint8_t>(nal.size() >> shift));
    au.insert(au.end(), nal.begin(), nal.end());
  }
  if (!au.empty()) st.frames.push_back(std::move(au));
  Bytes& r = st.description;
  if (hevc) {
    r.assign(23, 0);
    r[0] = 1;
    r[21] = 3;
    r[22] = 3;
    for (unsigned t = 0; t < 3; ++t) {
      r.push_back(static_cast<std::uint8_t>(32 + t));
      put16(r, 1);
      put16(r, params[t].size());
      r.insert(r.end(), params[t].begin(), params[t].end());
    }
  } else {
    const Bytes& sps = params[1];
    r = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1};
    put16(r, sps.size());
    r.insert(r.end(), sps.begin(), sps.end());
    r.push_back(1);
    put16(r, params[2].size());
    r.insert(r.end(), params[2].begin(), params[2].end());
  }
  return st;
}

std::size_t leb128(const Bytes& s, std::size_t& at) {
  std::size_t v = 0;
  for (int i = 0; i < 8 && at < s.size(); ++i) {
    const std::uint8_t b = s[at++];
    v |= static_cast<std::size_t>(b & 0x7FU) << (7U * static_cast<unsigned>(i));
    if ((b & 0x80U) == 0) break;
  }
  return v;
}

// Temporal units of a low-overhead OBU stream; av1C with the sequence header.
Stream temporal_units(const Bytes& s) {
  Stream st{.codec = "av01", .description = {0x81, 0, 0, 0}, .frames = {}};
  std::size_t at = 0;
  Bytes tu;
  while (at < s.size()) {
    const std::size_t start = at;
    const std::uint8_t header = s[at++];
    const unsigned type = (header >> 3U) & 0xFU;
    if ((header & 4U) != 0) ++at;
    const std::size_t size = leb128(s, at);
    at += size;
    if (type == 2 && !tu.empty()) {
      st.frames.push_back(std::move(tu));
      tu.clear();
    }
    const Bytes obu(s.begin() + static_cast<std::ptrdiff_t>(start), s.begin() + static_cast<std::ptrdiff_t>(at));
    if (type == 1 && st.description.size() == 4) st.description.insert(st.description.end(), obu.begin(), obu.end());
    tu.insert(tu.end(), obu.begin(), obu.end());
  }
  if (!tu.empty()) st.frames.push_back(std::move(tu));
  return st;
}

Bytes config_message(const Stream& st) {
  Bytes m = {cam_core::CONFIG_MARKER, 0};
  m.insert(m.end(), st.codec.begin(), st.codec.end());
  for (const std::size_t v : {static_cast<std::size_t>(kW), static_cast<std::size_t>(kH), st.description.size()}) {
    m.push_back(static_cast<std::uint8_t>(v & 0xFFU));
    m.push_back(static_cast<std::uint8_t>(v >> 8U));
  }
  m.insert(m.end(), st.description.begin(), st.description.end());
  return m;
}

double psnr_bgr(const Bytes& a, const Bytes& b) {
  double se = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (i % 4 == 3) continue;  // alpha
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    se += d * d;
    ++n;
  }
  if (se == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 / (se / static_cast<double>(n)));
}

struct EncoderCase {
  const char* name;
  const char* encoder;
  const char* format;
};

class CameraDecodeTest : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(CameraDecodeTest, FfmpegStreamsDecodeIntoTheSinkAsFfmpegDecodesThem) {
  const EncoderCase& c = GetParam();
  test_support::ScratchDir dir("tavric-cam");
  const auto src = dir.path() / "src";
  const auto ref = dir.path() / "ref.bgra";
  const std::string input = "ffmpeg -nostdin -y -f lavfi -i testsrc=size=" + std::to_string(kW) + "x" +
                            std::to_string(kH) + ":rate=30 -frames:v " + std::to_string(kFrames) + " -pix_fmt yuv420p ";
  if (!run(input + c.encoder + " -f " + c.format + " '" + src.string() + "'")) GTEST_SKIP() << "no " << c.name;
  ASSERT_TRUE(run("ffmpeg -nostdin -y -f " + std::string(c.format) + " -i '" + src.string() +
                  "' -f rawvideo -pix_fmt bgra '" + ref.string() + "'"));
  const Bytes stream = read_all(src);
  const std::string fmt = c.format;
  const Stream st = fmt == "obu" ? temporal_units(stream) : length_prefixed(stream, fmt == "hevc");
  ASSERT_EQ(st.frames.size(), static_cast<std::size_t>(kFrames));

  CapturingSink sink;
  Platform platform(sink);
  cam_core::CameraIntake intake(platform);
  intake.enable();
  intake.on_camera_config(config_message(st));
  ASSERT_TRUE(intake.state().configured);
  ASSERT_EQ(sink.built, 1);
  for (const Bytes& f : st.frames) {
    Bytes m(cam_core::FRAME_HEADER, 0);
    m[0] = cam_core::FRAME_MARKER;
    m.insert(m.end(), f.begin(), f.end());
    intake.on_camera_frame(m);
  }
  const Bytes reference = read_all(ref);
  const std::size_t frame_bytes = static_cast<std::size_t>(kW) * kH * 4;
  ASSERT_EQ(reference.size(), frame_bytes * kFrames);
  ASSERT_EQ(sink.images.size(), static_cast<std::size_t>(kFrames));
  for (std::size_t i = 0; i < sink.images.size(); ++i) {
    const Bytes want(reference.begin() + static_cast<std::ptrdiff_t>(i * frame_bytes),
                     reference.begin() + static_cast<std::ptrdiff_t>((i + 1) * frame_bytes));
    EXPECT_GE(psnr_bgr(sink.images[i], want), 40.0) << "frame " << i;
  }
  intake.end_camera();
  intake.on_camera_frame(Bytes(cam_core::FRAME_HEADER + 4, cam_core::FRAME_MARKER));
  EXPECT_EQ(sink.images.size(), static_cast<std::size_t>(kFrames));
}

INSTANTIATE_TEST_SUITE_P(Encoders, CameraDecodeTest,
                         ::testing::Values(EncoderCase{"h264", "-c:v libx264 -bf 0 -bsf:v h264_metadata=aud=insert",
                                                       "h264"},
                                           EncoderCase{"hevc",
                                                       "-c:v libx265 -x265-params bframes=0:log-level=error "
                                                       "-bsf:v hevc_metadata=aud=insert",
                                                       "hevc"},
                                           EncoderCase{"av1", "-c:v libaom-av1 -cpu-used 8 -lag-in-frames 0", "obu"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CameraPlatformTest, ABrokenStreamLogsOnceAndKeepsDecoding) {
  CapturingSink sink;
  Platform platform(sink);
  EXPECT_TRUE(platform.decode_caps().h264);
  ASSERT_TRUE(platform.configure({.codec = "avc1", .w = 64, .h = 64, .description = {}}));
  platform.decode_frame(Bytes{0, 0, 0, 3, 0x65, 0xFF, 0xFF});
  platform.decode_frame(Bytes{});
  EXPECT_TRUE(sink.images.empty());
  EXPECT_FALSE(platform.configure({.codec = "vp09", .w = 64, .h = 64, .description = {}}));
}

}  // namespace
}  // namespace tavric_host::cam_sink
