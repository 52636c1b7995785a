// End-to-end: synthetic frames through a session, the produced streams
// checked by FFmpeg's own tools.
#include <gtest/gtest.h>

#include <sstream>

#include "host/encode/encode_vt_mac/codec_string.h"
#include "host/encode/encode_vt_mac/encoder.h"
#include "host/encode/encode_vt_mac/testing/fixtures.h"
#include "host/media/h264_sps/h264_sps.h"
#include "platform/mac/videotoolbox/session.h"
#include "tests/support/command.h"

namespace tavric_host::encode_vt_mac {
namespace {
using namespace testing;
using test_support::run_command;
namespace vt = platform::mac::videotoolbox;

// The ffprobe check below spells out 128,96,120, so a new size or frame count must be changed
// there too.
constexpr std::uint32_t kW = 128;
constexpr std::uint32_t kH = 96;
constexpr int kFrames = 120;
constexpr int kForcedKey = 60;

struct StreamCase {
  const char* name;
  bool hevc;
  bool low_latency;
};

class Stream : public ::testing::TestWithParam<StreamCase> {};

// Submits frames numbered from 0 at 16,667 microsecond steps, about 60 per second, and asks for a
// key frame at index forced_key. The flush comes before take() so that pending outputs have
// reached the collector.
std::vector<VtAu> encode_frames(VtH264Encoder& enc, Collector& sink, int frames, int forced_key) {
  for (int i = 0; i < frames; ++i) {
    auto pb = synthetic_frame(kW, kH, i);
    auto r = enc.submit(pb.get(), std::int64_t{i} * 16'667, static_cast<std::uint32_t>(i), i == forced_key);
    // The message is read only on failure, because error() must not be called on a result that
    // holds a value.
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
  }
  enc.flush();
  return sink.take();
}

// Checks each unit's metadata and NAL layout, then joins all the units into one file and has
// ffprobe count the frames it can decode.
TEST_P(Stream, UnitsCarryKeyFlagsParameterSetsAndCodecAndFfprobeDecodesThem) {
  const auto& c = GetParam();
  Collector sink;
  auto enc = VtH264Encoder::new_full(c.hevc, kW, kH, 800'000, 60, std::nullopt, 6000, std::nullopt, c.low_latency,
                                     sink.sink(), nullptr);
  ASSERT_TRUE(enc) << enc.error().message;
  EXPECT_EQ((*enc)->is_low_latency(), c.low_latency);
  auto aus = encode_frames(**enc, sink, kFrames, kForcedKey);
  // One unit per submitted frame is required; the loop below indexes by frame number and relies on
  // it.
  ASSERT_EQ(aus.size(), static_cast<std::size_t>(kFrames));
  std::vector<std::uint8_t> stream;
  for (int i = 0; i < kFrames; ++i) {
    const VtAu& au = aus[static_cast<std::size_t>(i)];
    EXPECT_EQ(au.fid, static_cast<std::uint32_t>(i));
    EXPECT_EQ(au.pts_us, i * 16'667);
    EXPECT_EQ(au.width, kW);
    EXPECT_EQ(au.height, kH);
    // The count includes the frame being returned, so it is at least 1.
    EXPECT_GE(au.in_flight, 1u);
    // Key frames are expected at 0, where the stream starts, and at the forced index 60, and
    // nowhere else.
    EXPECT_EQ(au.keyframe, i == 0 || i == kForcedKey) << i;
    auto units = annex_b_units(au.data);
    ASSERT_FALSE(units.empty()) << i;
    std::vector<int> types;
    types.reserve(units.size());
    // The NAL type sits in the first byte. HEVC keeps it in bits 1 to 6, so 0x40 gives 32 (VPS);
    // H.264 keeps it in the low five bits, so 0x67 gives 7 (SPS).
    for (const auto& u : units) types.push_back(c.hevc ? (u[0] >> 1) & 63 : u[0] & 31);
    if (au.keyframe) {
      if (c.hevc) {
        // Three parameter sets (VPS, SPS, PPS) and at least one slice; H.264 has no VPS, hence 3
        // in the other branch.
        ASSERT_GE(types.size(), 4u);
        EXPECT_EQ((std::vector<int>{types[0], types[1], types[2]}), (std::vector<int>{32, 33, 34}));
        EXPECT_EQ(au.codec, *hevc_codec_string(units[1]));
        EXPECT_EQ(au.codec.substr(0, 10), "hvc1.1.6.L") << au.codec;
      } else {
        ASSERT_GE(types.size(), 3u);
        EXPECT_EQ((std::vector<int>{types[0], types[1]}), (std::vector<int>{7, 8}));
        EXPECT_EQ(au.codec, h264_codec_string(units[0]));
        EXPECT_EQ(au.codec.substr(0, 7), "avc1.64");
      }
    } else {
      // HEVC types below 32 are picture data and H.264 type 1 is a non-IDR slice, so parameter
      // sets on a delta frame would fail here.
      for (int t : types) EXPECT_TRUE(c.hevc ? t < 32 : t == 1) << t;
      // Delta frames carry the string remembered from the key frame.
      EXPECT_EQ(au.codec, aus[0].codec);
    }
    stream.insert(stream.end(), au.data.begin(), au.data.end());
  }
  TempFile file(c.hevc ? ".hevc" : ".h264");
  file.write(stream);
  auto probe = run_command({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", file.path()});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  // At the error log level, empty stderr means ffprobe reported no errors while decoding.
  EXPECT_EQ(probe.err, "");
  EXPECT_EQ(probe.out, std::string(c.hevc ? "hevc" : "h264") + ",128,96,120\n");
}

// The case name becomes the test's suffix, so it must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, Stream,
                         ::testing::Values(StreamCase{"h264", false, false}, StreamCase{"h264_ll", false, true},
                                           StreamCase{"hevc", true, false}, StreamCase{"hevc_ll", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The trace_headers value of one syntax element, e.g. "max_num_reorder_frames".
std::vector<long> traced(const std::string& trace, const std::string& element) {
  // Lines read "... <element>   <bits> = <value>".
  std::vector<long> values;
  std::istringstream lines(trace);
  std::string line;
  // The surrounding spaces stop a name from matching inside a longer one.
  const std::string key = " " + element + " ";
  while (std::getline(lines, line)) {
    auto at = line.find(key);
    // Searching from the right finds the separator before the value; adding 3 skips " = ", so a
    // line ending in "011 = 2" yields 2. Lines without the element, or with the separator ahead of
    // it, are skipped.
    auto eq = line.rfind(" = ");
    if (at == std::string::npos || eq == std::string::npos || eq < at) continue;
    values.push_back(std::stol(line.substr(eq + 3)));
  }
  return values;
}

// Hashes ffmpeg's decoded output rather than the file, so two files with different headers match
// when their pictures do.
std::string decoded_md5(const std::string& path) {
  auto r = run_command({"ffmpeg", "-v", "error", "-i", path, "-f", "md5", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

class SpsRewrite : public ::testing::TestWithParam<bool> {};

// Encodes with the SPS patch on, rebuilds the unpatched stream from the captured SPS, and compares
// the two through ffmpeg. The parameter chooses the full-range patch.
TEST_P(SpsRewrite, CallbackRewritesTheSpsAndTheStreamDecodesToTheSamePictures) {
  const bool full_range = GetParam();
  // Capture what the session itself put in the format description.
  std::mutex mu;
  std::vector<std::uint8_t> original_sps;
  vt::testing::Faults faults;
  // The hook changes nothing; it copies the first SPS it sees, before the output callback patches
  // it. It holds references to mu and original_sps, so it must be cleared before they go out of
  // scope.
  faults.mutate_sample = [&](std::uint64_t, vt::EncodedSample& s) {
    if (!s.format) return;
    std::lock_guard lock(mu);
    if (original_sps.empty()) original_sps = s.format->parameter_sets[0];
  };
  vt::testing::set_faults(faults);
  Collector sink;
  auto enc = VtH264Encoder::new_with_sps_patch_and_max_qp(
      kW, kH, 800'000, 60, full_range ? SpsPatchMode::LowLatencyFullRange : SpsPatchMode::LowLatency, 6000,
      std::nullopt, true, sink.sink(), nullptr);
  ASSERT_TRUE(enc) << enc.error().message;
  // Frame 0 and the forced frame 15 are key frames, so the stream carries the SPS more than once.
  auto aus = encode_frames(**enc, sink, 30, 15);
  // The encoder is destroyed before the hook is removed and before original_sps is read without
  // the lock.
  enc->reset();
  vt::testing::clear_faults();
  ASSERT_EQ(aus.size(), 30u);
  ASSERT_FALSE(original_sps.empty());

  std::vector<std::uint8_t> patched_stream;
  std::vector<std::uint8_t> original_stream;
  auto patched_sps = h264_sps::patch_sps_low_latency_inner(original_sps, full_range);
  // Only the full-range patch is required to alter the bytes; the plain one may leave a suitable
  // SPS as it was.
  if (full_range) {
    EXPECT_NE(patched_sps, original_sps);
  }
  for (const auto& au : aus) {
    patched_stream.insert(patched_stream.end(), au.data.begin(), au.data.end());
    for (const auto& u : annex_b_units(au.data)) {
      if (au.keyframe && (u[0] & 31) == 7) {
        EXPECT_EQ(u, patched_sps);
        // The codec string comes from the SPS before the rewrite.
        EXPECT_EQ(au.codec, h264_codec_string(original_sps));
      }
      // Swapping each patched SPS for the captured one while copying the other units leaves the
      // SPS as the sole difference between the streams.
      const auto& unit = (u[0] & 31) == 7 ? original_sps : u;
      original_stream.insert(original_stream.end(), {0, 0, 0, 1});
      original_stream.insert(original_stream.end(), unit.begin(), unit.end());
    }
  }
  TempFile patched(".h264");
  TempFile original(".h264");
  patched.write(patched_stream);
  original.write(original_stream);

  // Copies the stream without decoding it; trace_headers prints each parsed header field to the
  // log, which is why the values are read from stderr.
  auto trace = run_command({"ffmpeg", "-v", "error", "-loglevel", "trace", "-i", patched.path(), "-c:v", "copy",
                            "-bsf:v", "trace_headers", "-f", "null", "-"});
  ASSERT_EQ(trace.exit_code, 0) << trace.err;
  auto reorder = traced(trace.err, "max_num_reorder_frames");
  auto buffering = traced(trace.err, "max_dec_frame_buffering");
  auto refs = traced(trace.err, "max_num_ref_frames");
  auto restriction = traced(trace.err, "bitstream_restriction_flag");
  // One SPS per key frame, and the demuxer's own copy of the first.
  ASSERT_GE(reorder.size(), 2u);
  // Equal counts show that every SPS seen carries all of these fields, and they let one index
  // address the same SPS in each list.
  ASSERT_EQ(refs.size(), reorder.size());
  ASSERT_EQ(buffering.size(), reorder.size());
  ASSERT_EQ(restriction.size(), reorder.size());
  // Zero reordering, with a buffer no larger than the reference count, tells a decoder it need not
  // hold pictures back for output order.
  for (std::size_t i = 0; i < reorder.size(); ++i) {
    EXPECT_EQ(restriction[i], 1);
    EXPECT_EQ(reorder[i], 0);
    EXPECT_EQ(buffering[i], refs[i]);
  }
  // Full range must be signalled in each SPS. In the plain mode the field may be absent, and the
  // loop then has nothing to check.
  auto range = traced(trace.err, "video_full_range_flag");
  if (full_range) {
    ASSERT_EQ(range.size(), reorder.size());
    for (long v : range) EXPECT_EQ(v, 1);
  } else {
    for (long v : range) EXPECT_EQ(v, 0);
  }
  // The rewrite changes signalling, never pictures. (Full range changes how
  // the samples are interpreted, so only the plain rewrite is compared.)
  if (!full_range) {
    EXPECT_EQ(decoded_md5(patched.path()), decoded_md5(original.path()));
  }
  auto probe = run_command({"ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=nb_read_frames", "-of",
                            "csv=p=0", patched.path()});
  // All 30 frames must decode from the patched stream, in the full-range mode as well, where the
  // picture hashes are not compared.
  EXPECT_EQ(probe.out, "30\n") << probe.err;
}

INSTANTIATE_TEST_SUITE_P(Modes, SpsRewrite, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "full_range" : "low_latency"; });

}  // namespace
}  // namespace tavric_host::encode_vt_mac
