#include "host/policy/measure_pin/measure_pin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "platform/log/formatted_receiver.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

#include "tests/support/scratch_dir.h"

namespace tavric_host::measure_pin {
namespace {

using platform::log::testing::RecordingReceiver;

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

class MeasurePinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pin_file_ = dir_ / "pin";
    log_ = std::make_shared<RecordingReceiver>();
    platform::log::testing::replace_global(log_, platform::log::Filter::parse("info").value());
  }
  void TearDown() override { platform::log::testing::reset_global(); }
  void write_pin(std::string_view text) { std::ofstream(pin_file_, std::ios::binary | std::ios::trunc) << text; }
  std::unique_ptr<MeasurePin> make(bool cold = false) {
    return std::make_unique<MeasurePin>(Config{pin_file_, dir_, cold}, [this] { return now_; });
  }
  void advance(std::chrono::milliseconds d) { now_ += d; }

  test_support::ScratchDir scratch_{"measure-pin"};
  fs::path dir_ = scratch_.path();
  fs::path pin_file_;
  std::shared_ptr<RecordingReceiver> log_;
  std::chrono::steady_clock::time_point now_{std::chrono::seconds(100)};
};

TEST(PinLine, Parse) {
  struct Case {
    std::string_view text;
    Reading expected;
  };
  const Case cases[] = {
      {"hevc 4000000 60 desk-1\n", {Pin{PinCodec::Hevc, 4'000'000, 60, "desk-1"}, std::nullopt}},
      {"hevc 4000000 0 desk-1", {}},
      {"HEVC 4000000 60", {}},
      {"av1\t+750000  8\r\nh264 1 1 other", {Pin{PinCodec::Av1, 750'000, 8, "cell"}, std::nullopt}},
      {"h264 4294967295 30 a.b/c extra", {Pin{PinCodec::H264, 4'294'967'295U, 30, "abc"}, std::nullopt}},
      {"h264 4294967296 30", {}},
      {"h264 -5 30", {}},
      {"h264 5x 30", {}},
      {"h264 + 30", {}},
      {"h264 1000", {}},
      {"record run#2", {std::nullopt, "run2"}},
      {"record", {std::nullopt, "record"}},
      {"  record\r\n", {std::nullopt, "record"}},
      {"\nhevc 1 1", {}},
      {"", {}},
      {"recording x", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_pin_file(c.text), c.expected) << "'" << c.text << "'";
  }
  EXPECT_EQ(debug_string(std::optional<Pin>(Pin{PinCodec::Hevc, 5, 6, "x"})),
            "Some(Pin { codec: Hevc, bps: 5, fps: 6, cell: \"x\" })");
}

TEST_F(MeasurePinTest, LineIsCachedForASecondAndLogsEachChange) {
  write_pin("hevc 4000000 60 desk-1\n");
  auto pin = make();
  ASSERT_TRUE(pin->pin());
  EXPECT_EQ(pin->pin()->cell, "desk-1");
  write_pin("record run#2\n");
  advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(pin->pin()) << "still the cached reading";
  advance(std::chrono::milliseconds(1));
  const Reading reading = pin->line();
  EXPECT_FALSE(reading.pin);
  EXPECT_EQ(reading.record, "run2");
  advance(std::chrono::seconds(2));
  pin->line();
  EXPECT_EQ(log_->count("measure pin (diagnostic)"), 2u) << "one line per change";

  fs::remove(pin_file_);
  advance(std::chrono::seconds(2));
  EXPECT_EQ(pin->line(), Reading{}) << "a missing file reads as empty";

  MeasurePin unset(Config{std::nullopt, dir_, false});
  EXPECT_EQ(unset.line(), Reading{});
}

TEST_F(MeasurePinTest, SampleDueAtMostEvery500ms) {
  write_pin("record run\n");
  auto pin = make();
  EXPECT_TRUE(pin->sample_due(10'000'000));
  EXPECT_FALSE(pin->sample_due(10'400'000));
  EXPECT_TRUE(pin->sample_due(10'500'000));
  EXPECT_FALSE(pin->sample_due(9'000'000)) << "a time going backwards saturates at 0";

  MeasurePin no_dir(Config{pin_file_, std::nullopt, false});
  EXPECT_FALSE(no_dir.sample_due(10'000'000));
  write_pin("nothing here\n");
  auto unnamed = make();
  EXPECT_FALSE(unnamed->sample_due(10'000'000));
}

TEST_F(MeasurePinTest, SourceCropsOfA1080pFrame) {
  write_pin("record run\n");
  auto pin = make();
  const std::size_t stride = std::size_t{1920} * 4;
  std::vector<std::uint8_t> plane(stride * 1080);
  for (std::size_t i = 0; i < plane.size(); ++i) {
    plane[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  }
  pin->dump_source(42, "bgra", plane, stride, 1920, 1080);
  EXPECT_EQ(read_text(dir_ / "run.src.jsonl"),
            "{\"fid\":42,\"fmt\":\"bgra\",\"W\":1920,\"H\":1080,\"crops\":["
            "{\"x\":19,\"y\":453,\"w\":384,\"h\":129,\"off\":0},"
            "{\"x\":768,\"y\":669,\"w\":384,\"h\":129,\"off\":198144}]}\n");
  const std::string bin = read_text(dir_ / "run.src.bin");
  ASSERT_EQ(bin.size(), 2u * 198'144u);
  // First byte of crop A and last byte of crop B.
  EXPECT_EQ(static_cast<std::uint8_t>(bin.front()), plane[453 * stride + std::size_t{19} * 4]);
  EXPECT_EQ(static_cast<std::uint8_t>(bin.back()), plane[(669 + 128) * stride + std::size_t{768 + 384} * 4 - 1]);
  for (const char* suffix : {"au.bin", "au.jsonl", "src.bin", "src.jsonl"}) {
    EXPECT_EQ(mode_of(dir_ / (std::string("run.") + suffix)), 0600u) << suffix << ": screen contents stay private";
  }

  // A luma plane: one byte per pixel; offsets carry on from the file's size.
  std::vector<std::uint8_t> luma(std::size_t{640} * 360);
  pin->dump_source(43, "y8", luma, 640, 640, 360);
  const std::string index = read_text(dir_ / "run.src.jsonl");
  EXPECT_NE(
      index.find("{\"fid\":43,\"fmt\":\"y8\",\"W\":640,\"H\":360,\"crops\":[{\"x\":6,\"y\":151,\"w\":128,\"h\":43,"
                 "\"off\":396288}"),
      std::string::npos)
      << index;

  // A fresh process appending to the same files starts at the file's size.
  auto later = make();
  later->dump_source(44, "y8", luma, 640, 640, 360);
  EXPECT_NE(read_text(dir_ / "run.src.jsonl").find("\"off\":" + std::to_string(396288 + 2 * 128 * 43)),
            std::string::npos);
}

TEST_F(MeasurePinTest, ShortPlaneWritesNothing) {
  write_pin("record run\n");
  auto pin = make();
  const std::size_t stride = std::size_t{1920} * 4;
  // Long enough for crop A but not for the bottom rows of crop B.
  std::vector<std::uint8_t> plane(stride * 700);
  pin->dump_source(1, "bgra", plane, stride, 1920, 1080);
  EXPECT_EQ(read_text(dir_ / "run.src.bin").size(), 0u) << "no rows that the index would not count";
  EXPECT_EQ(read_text(dir_ / "run.src.jsonl"), "");
  std::vector<std::uint8_t> full(stride * 1080);
  pin->dump_source(2, "bgra", full, stride, 1920, 1080);
  EXPECT_NE(read_text(dir_ / "run.src.jsonl").find("\"off\":0}"), std::string::npos);
}

TEST_F(MeasurePinTest, StrideWhoseRowOffsetsWrapWritesNothing) {
  write_pin("record run\n");
  auto pin = make();
  // 10×10 luma: the crops' last rows are 4 and 6, and 4 × 2^63 and 6 × 2^63 both
  // wrap to 0, which would copy the plane's first bytes as if they were those rows.
  std::vector<std::uint8_t> plane(100, 7);
  pin->dump_source(1, "y8", plane, std::size_t{1} << 63, 10, 10);
  EXPECT_EQ(read_text(dir_ / "run.src.bin").size(), 0u);
  EXPECT_EQ(read_text(dir_ / "run.src.jsonl"), "");
}

TEST_F(MeasurePinTest, UnitsAndTheirIndexFollowTheName) {
  write_pin("h264 2000000 30 first\n");
  auto pin = make();
  const std::vector<std::uint8_t> unit{0, 0, 0, 1, 0x65, 0x88};
  pin->dump_au("avc1", 7, true, unit, 1920, 1080, 1000, 1500);
  pin->dump_au("vt", 8, false, std::span(unit).first(2), 1920, 1080, 2000, 2600);
  EXPECT_EQ(read_text(dir_ / "first.au.jsonl"),
            "{\"fid\":7,\"key\":true,\"bytes\":6,\"w\":1920,\"h\":1080,\"codec\":\"avc1\",\"submit_us\":1000,"
            "\"out_us\":1500}\n"
            "{\"fid\":8,\"key\":false,\"bytes\":2,\"w\":1920,\"h\":1080,\"codec\":\"vt\",\"submit_us\":2000,"
            "\"out_us\":2600}\n");
  EXPECT_EQ(read_text(dir_ / "first.au.bin").size(), 8u);

  write_pin("h264 2000000 30 second\n");
  advance(std::chrono::seconds(1));
  pin->dump_au("avc1", 9, false, unit, 1920, 1080, 3000, 3500);
  EXPECT_EQ(read_text(dir_ / "second.au.bin").size(), 6u);
  EXPECT_EQ(read_text(dir_ / "first.au.bin").size(), 8u);
}

// The index lines stay valid JSON whatever the codec tag holds: bytes that
// are not UTF-8 become U+FFFD, controls are escaped, DEL stays itself.
TEST_F(MeasurePinTest, CodecTagIsWrittenAsValidJson) {
  struct Case {
    std::string tag;
    std::string written;  // between the quotation marks
  } cases[] = {
      {"a\"b\\c", "a\\\"b\\\\c"},                      // quote and backslash
      {"t\nx\x01\x7f", "t\\u000ax\\u0001\x7f"},        // every control as \u00XX
      {"hv\xc3\xa9", "hv\xc3\xa9"},                    // UTF-8 kept
      {"bad\xff", "bad\xef\xbf\xbd"},                  // a stray byte
      {"cut\xe2\x82", "cut\xef\xbf\xbd\xef\xbf\xbd"},  // a character cut short
  };
  write_pin("record tags\n");
  auto pin = make();
  const std::vector<std::uint8_t> unit{1};
  std::string want;
  for (const auto& c : cases) {
    pin->dump_au(c.tag, 1, true, unit, 2, 2, 0, 0);
    want += "{\"fid\":1,\"key\":true,\"bytes\":1,\"w\":2,\"h\":2,\"codec\":\"" + c.written +
            "\",\"submit_us\":0,\"out_us\":0}\n";
  }
  EXPECT_EQ(read_text(dir_ / "tags.au.jsonl"), want);
}

TEST_F(MeasurePinTest, UnopenableFilesKeepThePreviousName) {
  write_pin("record first\n");
  auto pin = make();
  const std::vector<std::uint8_t> unit{1, 2, 3};
  pin->dump_au("avc1", 1, true, unit, 16, 16, 0, 0);
  // A directory where a dump file should be makes the new set unopenable.
  fs::create_directory(dir_ / "second.au.jsonl");
  write_pin("record second\n");
  advance(std::chrono::seconds(1));
  pin->dump_au("avc1", 2, true, unit, 16, 16, 0, 0);
  EXPECT_EQ(log_->count("measure dump: cannot open files"), 1u);
  EXPECT_EQ(read_text(dir_ / "first.au.bin").size(), 3u) << "nothing written";
  EXPECT_EQ(read_text(dir_ / "second.au.bin").size(), 0u);
}

class ColdKeyTest : public MeasurePinTest {
 protected:
  std::vector<std::uint8_t> image(std::uint32_t h, std::size_t stride, std::uint8_t seed) {
    std::vector<std::uint8_t> plane(stride * h);
    for (std::size_t i = 0; i < plane.size(); ++i) {
      plane[i] = static_cast<std::uint8_t>(seed + i);
    }
    return plane;
  }
};

TEST_F(ColdKeyTest, KeySourceIsJoinedAndWrittenPacked) {
  write_pin("av1 500000 5 cold\n");
  auto pin = make(true);
  ASSERT_TRUE(pin->native_av1_cold_context());
  const auto plane = image(3, 20, 1);  // 16-byte rows, 4 bytes of padding each
  pin->native_av1_cold_source(5, 1'000'000, plane, 20, 4, 3);
  pin->native_av1_cold_source(6, 1'010'000, plane, 20, 4, 3);
  EXPECT_EQ(pin->cold_retained_bytes(), 96u);
  pin->native_av1_cold_discard(6);
  const std::vector<std::uint8_t> unit{9, 9};
  pin->dump_au("av01", 5, true, unit, 4, 3, 1'000'000, 1'020'000);
  pin->drain_cold_writer();
  EXPECT_EQ(pin->cold_retained_bytes(), 0u);

  const std::string written = read_text(dir_ / "cold.key-5.bgra");
  ASSERT_EQ(written.size(), 48u);
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t b = 0; b < 16; ++b) {
      EXPECT_EQ(static_cast<std::uint8_t>(written[r * 16 + b]), plane[r * 20 + b]);
    }
  }
  EXPECT_EQ(read_text(dir_ / "cold.keysrc.jsonl"),
            "{\"fid\":5,\"file\":\"cold.key-5.bgra\",\"fmt\":\"bgra\",\"w\":4,\"h\":3,\"stride\":16,\"bytes\":48,"
            "\"submit_us\":1000000}\n");
  EXPECT_EQ(mode_of(dir_ / "cold.key-5.bgra"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "cold.keysrc.jsonl"), 0600u);

  // A second run under the same name cannot overwrite the first run's file.
  auto again = make(true);
  again->native_av1_cold_source(5, 2'000'000, plane, 20, 4, 3);
  again->dump_au("av01", 5, true, unit, 4, 3, 2'000'000, 2'010'000);
  again->drain_cold_writer();
  EXPECT_EQ(log_->count("native AV1 cold source open failed; join invalid"), 1u);
}

TEST_F(ColdKeyTest, JoinOutcomes) {
  write_pin("av1 500000 5 cold\n");
  auto pin = make(true);
  const std::vector<std::uint8_t> unit{1};
  pin->dump_au("av01", 1, true, unit, 4, 3, 0, 0);
  EXPECT_EQ(log_->count("native AV1 cold key has no source state; join invalid"), 1u);

  const auto plane = image(3, 16, 0);
  pin->native_av1_cold_source(2, 5'000'000, plane, 16, 4, 3);
  pin->dump_au("av01", 3, true, unit, 4, 3, 5'100'000, 0);
  EXPECT_EQ(log_->count("native AV1 cold key source missing; join invalid"), 1u);

  // Past the first ten seconds nothing is retained or joined, silently.
  pin->native_av1_cold_source(4, 16'000'000, plane, 16, 4, 3);
  EXPECT_EQ(pin->cold_retained_bytes(), 48u) << "only fid 2";
  pin->dump_au("av01", 4, true, unit, 4, 3, 16'000'000, 0);
  pin->dump_au("av01", 2, true, unit, 4, 3, 16'000'000, 0);
  pin->drain_cold_writer();
  EXPECT_FALSE(fs::exists(dir_ / "cold.key-2.bgra"));
  EXPECT_EQ(log_->count("native AV1 cold key source missing"), 1u);

  // Invalid images are refused with a log line.
  pin->native_av1_cold_source(9, 5'000'000, plane, 8, 4, 3);
  pin->native_av1_cold_source(9, 5'000'000, std::span(plane).first(40), 16, 4, 3);
  pin->native_av1_cold_source(9, 5'000'000, plane, 16, 4, 0);
  EXPECT_EQ(log_->count("native AV1 cold source invalid; join unavailable"), 3u);

  // Non-AV1 units and deltas never join.
  pin->native_av1_cold_source(10, 5'000'000, plane, 16, 4, 3);
  pin->dump_au("avc1", 10, true, unit, 4, 3, 5'000'000, 0);
  pin->dump_au("av01", 10, false, unit, 4, 3, 5'000'000, 0);
  pin->drain_cold_writer();
  EXPECT_FALSE(fs::exists(dir_ / "cold.key-10.bgra"));
}

TEST_F(ColdKeyTest, ImagesWhoseSizesOverflowAreRefused) {
  write_pin("av1 500000 5 cold\n");
  auto pin = make(true);
  struct Case {
    const char* what;
    std::size_t stride;
    std::uint32_t width, height;
  };
  const Case cases[] = {
      // 2 × 2^63 wraps to 0: the last row would seem to end at byte 16.
      {"last row offset wraps", std::size_t{1} << 63, 4, 3},
      // 2^33-byte rows × 2^31 rows wraps to 0 bytes, and so does the last row's end.
      {"image size wraps", std::size_t{1} << 33, 1U << 31, 1U << 31},
  };
  const auto plane = image(3, 16, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = log_->count("native AV1 cold source invalid; join unavailable");
    pin->native_av1_cold_source(1, 1'000'000, plane, c.stride, c.width, c.height);
    EXPECT_EQ(log_->count("native AV1 cold source invalid; join unavailable"), before + 1);
    EXPECT_EQ(pin->cold_retained_bytes(), 0u);
  }
}

TEST_F(ColdKeyTest, OffWithoutTheSwitch) {
  write_pin("av1 500000 5 cold\n");
  auto pin = make(false);
  EXPECT_FALSE(pin->native_av1_cold_context());
  std::vector<std::uint8_t> plane(48);
  pin->native_av1_cold_source(1, 0, plane, 16, 4, 3);
  EXPECT_EQ(pin->cold_retained_bytes(), 0u);
}

}  // namespace
}  // namespace tavric_host::measure_pin
