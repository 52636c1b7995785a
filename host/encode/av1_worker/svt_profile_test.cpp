// The SVT-AV1 creation profile: extra parameters, the effective thread
// count, the pinned releases, the frame-skip limit, the rate-control buffer
// and the high-rate tuning.
#include "host/encode/av1_worker/svt_profile.h"

#include <gtest/gtest.h>

namespace tavric_host::av1_worker {
namespace {

// A null pointer stands for an unset variable, while "" is one that is set but empty.
platform::env::Value text(const char* s) {
  return platform::env::Value::of(s == nullptr ? std::nullopt : std::optional<std::string>(s));
}

// The items fall away for different reasons: "=5" has no key, "x=" no value and " novalue " no
// "=". "a=b=c" is split at its first "=", so the value keeps the second one.
TEST(SvtExtraParams, SplitTrimAndKeepWholePairs) {
  EXPECT_EQ(svt_extra_params(text(" lp = 4 ,tune=0,=5,x=, novalue ,a=b=c")),
            (SvtParams{{"lp", "4"}, {"tune", "0"}, {"a", "b=c"}}));
  EXPECT_TRUE(svt_extra_params(text(nullptr)).empty());
  EXPECT_TRUE(svt_extra_params(text("")).empty());
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so the whole value is dropped although its key
  // is readable.
  EXPECT_TRUE(svt_extra_params(platform::env::Value::of(std::string("lp=\xff\xfe"))).empty()) << "not text";
}

TEST(SvtExtraParams, TheLastLpWins) {
  struct Case {
    const char* params;
    std::optional<std::uint32_t> lp;
  };
  // 4294967296 is one more than a u32 holds, and "-" is not a digit. "lp=1,lp=x" shows that a bad
  // last pair does not fall back to an earlier good one.
  for (const Case c :
       {Case{"lp=4,lp=1", 1}, Case{"lp=x", std::nullopt}, Case{"lp=1,lp=x", std::nullopt}, Case{"lp=+2", 2},
        Case{"tune=0", std::nullopt}, Case{"lp=4294967296", std::nullopt}, Case{"lp=-1", std::nullopt}}) {
    EXPECT_EQ(effective_lp(svt_extra_params(text(c.params))), c.lp) << c.params;
  }
}

TEST(SvtRelease, OnlyThePinnedReleaseAndItsBuildsCount) {
  for (const char* v : {"v4.3.1", "v4.3.1-5-g1a2b3c", "v4.3.1-g1a2b3c-dirty", "v4.3.1-12-gABCdef-dirty"}) {
    EXPECT_TRUE(is_pinned_release(v)) << v;
  }
  // Each string breaks one part of the form: "--g1a" has an empty commit count, "-5-g" no hex
  // digits, "-x-g1a" a count that is no number, and "1z" a letter outside hex.
  for (const char* v :
       {"v4.3.10", "v4.3.1-rc1", "v4.3.1--g1a", "v4.3.1-5-g", "v4.3.1-x-g1a", "v4.3.1-5-g1z", "v1.4.1", "4.3.1", ""}) {
    EXPECT_FALSE(is_pinned_release(v)) << v;
  }
}

TEST(SvtFrameSkip, OnlyBelowTheRateAndForTheThreeValues) {
  // The two rates sit on either side of the limit, which itself already counts as too high.
  EXPECT_EQ(frame_skip_limit("2", 1'424'999), 2);
  EXPECT_EQ(frame_skip_limit("2", 1'425'000), 0);
  EXPECT_EQ(frame_skip_limit("1", 100'000), 1);
  EXPECT_EQ(frame_skip_limit("0", 100'000), 0);
  EXPECT_EQ(frame_skip_limit("3", 100'000), 0);
  // The switch is matched exactly, without trimming, unlike the keys and values of the extra
  // parameters.
  EXPECT_EQ(frame_skip_limit(" 2", 100'000), 0);
  EXPECT_EQ(frame_skip_limit(std::nullopt, 100'000), 0);
}

TEST(SvtBuffer, DefaultAndSwitch) {
  EXPECT_EQ(buffer_params(text(nullptr)),
            (SvtParams{{"buf-sz", "800"}, {"buf-initial-sz", "600"}, {"buf-optimal-sz", "600"}}));
  EXPECT_EQ(buffer_params(text("1000")),
            (SvtParams{{"buf-sz", "1000"}, {"buf-initial-sz", "750"}, {"buf-optimal-sz", "750"}}));
  // Text that does not parse gives the default, not a buffer of 0.
  EXPECT_EQ(buffer_params(text("abc")).front().second, "800");
}

TEST(SvtCreationProfile, HighRateTuningAndWhatExtraParametersKeepAway) {
  const SvtParams none;
  // Vectors compare in order, so these checks also fix the order in which the parameters are set.
  EXPECT_EQ(creation_profile({.real_time = true, .bitrate_bps = 2'900'000, .preset = 8, .top_min_qp = {}}, none),
            (SvtParams{{"min-qp", "8"}, {"max-intra-bitrate-pct", "600"}, {"max-tx-size", "32"}}));
  // The threshold rate itself is still outside the high-rate tuning.
  EXPECT_TRUE(
      creation_profile({.real_time = true, .bitrate_bps = 2'849'999, .preset = 8, .top_min_qp = {}}, none).empty());
  // Preset 11 keeps the library's transform sizes.
  EXPECT_EQ(creation_profile({.real_time = true, .bitrate_bps = 4'000'000, .preset = 11, .top_min_qp = {}}, none),
            (SvtParams{{"min-qp", "8"}, {"max-intra-bitrate-pct", "600"}}));
  // Not real time: no high-rate tuning.
  EXPECT_TRUE(
      creation_profile({.real_time = false, .bitrate_bps = 4'000'000, .preset = 8, .top_min_qp = {}}, none).empty());
  // The top rung's quantiser: taken at any rate, 0 leaves it alone.
  EXPECT_EQ(creation_profile({.real_time = true, .bitrate_bps = 1'000'000, .preset = 8, .top_min_qp = 20}, none),
            (SvtParams{{"min-qp", "20"}}));
  EXPECT_TRUE(
      creation_profile({.real_time = true, .bitrate_bps = 1'000'000, .preset = 8, .top_min_qp = 0}, none).empty());
  // A given 0 suppresses the fallback quantiser of 8, but the other two high-rate parameters are
  // still set.
  EXPECT_EQ(creation_profile({.real_time = true, .bitrate_bps = 2'900'000, .preset = 8, .top_min_qp = 0}, none),
            (SvtParams{{"max-intra-bitrate-pct", "600"}, {"max-tx-size", "32"}}));
  // A key named by the extra parameters is theirs.
  EXPECT_EQ(creation_profile({.real_time = true, .bitrate_bps = 2'900'000, .preset = 8, .top_min_qp = {}},
                             SvtParams{{"min-qp", "4"}, {"max-tx-size", "64"}}),
            (SvtParams{{"max-intra-bitrate-pct", "600"}}));
}

}  // namespace
}  // namespace tavric_host::av1_worker
