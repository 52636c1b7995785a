#include "host/sessions/media_exclusivity/media_exclusivity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::media_exclusivity {
namespace {

TEST(MediaExclusivity, OneKindAtATimeAndTheClaimComesBack) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  auto table = MediaExclusivity::create();
  {
    auto first = table->claim(MediaKind::DataChannel);
    auto second = table->claim(MediaKind::DataChannel);  // the same kind never refuses
    ASSERT_TRUE(first && second);
    EXPECT_EQ(table->live(MediaKind::DataChannel), 2);

    const auto native = table->claim(MediaKind::Native);
    ASSERT_FALSE(native.has_value());
    EXPECT_EQ(native.error(), (MediaRefusal{.requested = MediaKind::Native, .incumbent = MediaKind::DataChannel}));
    EXPECT_EQ(native.error().message(),
              "a DataChannel session is already active; native RTP and datachannel video cannot run at the same time");
    // The refusal leaves the counts as they were.
    EXPECT_EQ(table->live(MediaKind::Native), 0);
    EXPECT_EQ(table->live(MediaKind::DataChannel), 2);
  }
  EXPECT_EQ(table->live(MediaKind::DataChannel), 0);
  auto native = table->claim(MediaKind::Native);
  ASSERT_TRUE(native.has_value());
  const auto dc = table->claim(MediaKind::DataChannel);
  ASSERT_FALSE(dc.has_value());
  EXPECT_EQ(dc.error().message(),
            "a Native session is already active; native RTP and datachannel video cannot run at the same time");
  platform::log::testing::reset_global();
  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("refusing session: the other media path is already live (they cannot share the encoder)"),
            std::string::npos);
  EXPECT_NE(lines[0].find("Native"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("DataChannel"), std::string::npos) << lines[0];
}

// Which sessions in a new one's way may be asked to give way: only when all
// of them are the new session's own viewer's and can be heard and ended.
TEST(MediaExclusivity, OnlyTheSameViewersSessionsAreOfferedToGiveWay) {
  platform::log::testing::replace_global(std::make_shared<platform::log::testing::RecordingReceiver>(),
                                         platform::log::Filter::parse("error").value());
  const auto heard = [] { return std::uint64_t{7}; };
  const auto close = [] {};
  const ClaimHolder mine{.viewer = "aa", .heard = heard, .close = close};
  const ClaimHolder theirs{.viewer = "bb", .heard = heard, .close = close};
  const ClaimHolder anonymous{.viewer = "", .heard = heard, .close = close};
  const ClaimHolder deaf{.viewer = "aa", .heard = nullptr, .close = close};
  struct Case {
    const char* name;
    std::vector<std::optional<ClaimHolder>> incumbents;  // none: a claim that never said whose it is
    std::string viewer;
    std::size_t offered;
    // The viewer's own sessions, of either kind, whatever else runs beside them.
    std::size_t held_by_viewer;
  };
  const std::vector<Case> cases = {
      {"one of mine", {mine}, "aa", 1, 1},
      {"two of mine", {mine, mine}, "aa", 2, 2},
      {"another viewer's", {theirs}, "aa", 0, 0},
      {"mine beside another viewer's", {mine, theirs}, "aa", 0, 1},
      {"mine beside an unsaid one", {mine, std::nullopt}, "aa", 0, 1},
      {"an anonymous one", {anonymous}, "", 0, 0},
      {"mine, asked by nobody", {mine}, "", 0, 0},
      {"mine but not heard", {deaf}, "aa", 0, 0},
  };
  for (const auto& c : cases) {
    auto table = MediaExclusivity::create();
    std::vector<MediaClaim> held;
    for (const auto& h : c.incumbents) {
      auto claim = table->claim(MediaKind::DataChannel);
      ASSERT_TRUE(claim) << c.name;
      if (h) claim->hold_for(*h);
      held.push_back(std::move(*claim));
    }
    EXPECT_EQ(table->same_viewer_incumbents(MediaKind::Native, c.viewer).size(), c.offered) << c.name;
    EXPECT_EQ(table->holders_of(c.viewer).size(), c.held_by_viewer) << c.name;
    // Sessions of the asking kind are never in its way.
    EXPECT_TRUE(table->same_viewer_incumbents(MediaKind::DataChannel, c.viewer).empty()) << c.name;
    EXPECT_FALSE(table->try_claim(MediaKind::Native).has_value()) << c.name;
    held.clear();
    EXPECT_TRUE(table->same_viewer_incumbents(MediaKind::Native, c.viewer).empty()) << c.name;
    EXPECT_TRUE(table->holders_of(c.viewer).empty()) << c.name;
    EXPECT_TRUE(table->try_claim(MediaKind::Native).has_value()) << c.name;
  }
  platform::log::testing::reset_global();
}

// Two sessions of different kinds starting at the same moment: exactly one
// runs, never neither.
TEST(MediaExclusivity, OfTwoKindsStartingTogetherExactlyOneRuns) {
  platform::log::testing::replace_global(std::make_shared<platform::log::testing::RecordingReceiver>(),
                                         platform::log::Filter::parse("error").value());
  auto table = MediaExclusivity::create();
  constexpr int kRounds = 2000;
  std::barrier start(2);
  std::barrier decided(2);
  std::vector<std::uint8_t> native_won(kRounds, 0);
  std::vector<std::uint8_t> dc_won(kRounds, 0);
  const auto racer = [&](MediaKind kind, std::vector<std::uint8_t>& won) {
    for (int i = 0; i < kRounds; ++i) {
      start.arrive_and_wait();
      std::optional<MediaClaim> held;
      if (auto claim = table->claim(kind)) {
        held.emplace(std::move(*claim));
        won[i] = 1;
      }
      decided.arrive_and_wait();  // both decided; then the claims are given back
      held.reset();
    }
  };
  std::thread a(racer, MediaKind::Native, std::ref(native_won));
  std::thread b(racer, MediaKind::DataChannel, std::ref(dc_won));
  a.join();
  b.join();
  platform::log::testing::reset_global();
  int neither = 0;
  int both = 0;
  for (int i = 0; i < kRounds; ++i) {
    neither += native_won[i] + dc_won[i] == 0 ? 1 : 0;
    both += native_won[i] + dc_won[i] == 2 ? 1 : 0;
  }
  EXPECT_EQ(neither, 0);
  EXPECT_EQ(both, 0);
  EXPECT_EQ(table->live(MediaKind::Native) + table->live(MediaKind::DataChannel), 0);
}

TEST(MultistreamSession, OnlyExactlyOneWithZeroCopyCaptureAndNoNativePath) {
  struct Case {
    bool capture, zero_copy, native;
    std::optional<std::string> value;
    bool on;
  };
  const std::vector<Case> cases{
      {true, true, false, "1", true},           {true, true, false, "true", false}, {true, true, false, " 1", false},
      {true, true, false, std::nullopt, false}, {true, true, true, "1", false},     {false, true, false, "1", false},
      {true, false, false, "1", false},         {true, true, false, "\xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    EXPECT_EQ(multistream_session(c.capture, c.zero_copy, c.native, platform::env::Value::of(c.value)), c.on);
  }
}

}  // namespace
}  // namespace tavric_host::media_exclusivity
