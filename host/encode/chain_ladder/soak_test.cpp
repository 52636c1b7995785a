/*
 * Checks the soak reporter from the parsing of its seconds to the events it logs. The fixture
 * swaps the global log for a recording receiver, and the tests run the coroutine to its end on a
 * virtual-time runtime, then compare the recorded payloads by kind. The run stamp is cut out
 * first, as it is a wall-clock value that differs from run to run.
 */
#include "host/encode/chain_ladder/soak.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/encode/chain_ladder/testing/fake_ports.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/runtime/runtime.h"

namespace tavric_host::chain_ladder {
namespace {

using ladder_alloc::Allocation;

class SoakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reporter's samples are logged at INFO, so the filter has to let that level through for
    // them to be recorded.
    platform::log::testing::replace_global(log, platform::log::Filter(platform::log::Level::info));
  }
  void TearDown() override { platform::log::testing::reset_global(); }

  // The payloads of one kind, with the run stamp cut out.
  std::vector<std::string> rows(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& e : log->events()) {
      if (e.target != "g22soak" || !e.payload.starts_with("g22soak kind=\"" + kind + "\"")) continue;
      // The cut goes from " run=" to the next space, so kind="run" run=17 secs=0 becomes
      // kind="run" secs=0. In the end event the stamp is the last field, no space follows, and the
      // rest of the payload is dropped. This relies on the stamp being present in each event.
      const auto run = e.payload.find(" run=");
      const auto after = e.payload.find(' ', run + 1);
      out.push_back(e.payload.substr(0, run) + (after == std::string::npos ? "" : e.payload.substr(after)));
    }
    return out;
  }

  std::shared_ptr<platform::log::testing::RecordingReceiver> log =
      std::make_shared<platform::log::testing::RecordingReceiver>();
  // Declared before the table, which refers to it: members are destroyed in reverse order, so the
  // table goes first.
  ladder_alloc::AllocRegistry registry;
  std::shared_ptr<ChainLadderTable> table = ChainLadderTable::make(registry, std::make_shared<testing::FakePorts>());
};

TEST(SoakSwitch, SecondsInDecimalWithAnOptionalPlus) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> secs;
  };
  // The two long numbers sit on either side of the 64-bit limit: the first is the largest value
  // that fits, the last is one more and has to be refused, not wrapped.
  const std::vector<Case> cases = {
      {"0", 0},
      {"+3", 3},
      {"18446744073709551615", 18'446'744'073'709'551'615ULL},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"3s", std::nullopt},
      {" 3", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(soak_seconds_of(platform::env::Value::of(c.value)), c.secs) << c.value.value_or("(unset)");
  }
}

// The deadline is checked before the first wait, so zero seconds leaves even the immediate first
// tick unused.
TEST_F(SoakTest, ZeroSecondsIsARunAndItsEnd) {
  platform::runtime::Runtime::virtual_time().block_on(soak_report(table, &registry, 0));
  EXPECT_EQ(rows("run"), (std::vector<std::string>{R"(g22soak kind="run" secs=0)"}));
  EXPECT_TRUE(rows("chain").empty());
  EXPECT_TRUE(rows("alloc").empty());
  EXPECT_EQ(rows("end").size(), 1U);
}

// Each sample lists the chains by stream id and every session's
// allocations; one without any still has its row.
TEST_F(SoakTest, SamplesEveryChainAndSessionEachSecond) {
  // The streams are added out of order, so the ascending ids expected below show that the reporter
  // sorts them.
  for (const std::uint32_t sid : {3U, 0U, 1U}) table->ensure(sid, 20'000'000, 4'000'000);
  const std::uint64_t now = 1'000'000;
  // The rate is not a whole number of kbps: 3,000,500 bps has to appear as 3000, rounded down. The
  // frame-rate cap is left at its default and is logged as 0.
  registry.publish_claimed_intent(5, {Allocation{.rung_floor = 2, .sid = 0, .epoch = 4, .bps = 3'000'500, .av1 = true}},
                                  now, true, std::string("10.0.0.1"), nullptr, std::nullopt);
  // A session with neither allocations nor a peer name, for the placeholder stream id and the
  // "unknown" peer.
  registry.publish_claimed_intent(7, {}, now, false, std::nullopt, nullptr, std::nullopt);

  auto rt = platform::runtime::Runtime::virtual_time();
  rt.block_on(soak_report(table, &registry, 3));

  // Ticks at 0, 1, 2 and 3 s: the check for the deadline comes before each wait.
  const auto chains = rows("chain");
  ASSERT_EQ(chains.size(), 4U * 3);
  // Only the first sample's three rows are compared by id; the count above covers the other
  // samples.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(chains[i].starts_with("g22soak kind=\"chain\" sid=" + std::to_string(std::vector{0, 1, 3}[i])))
        << chains[i];
  }
  const auto allocs = rows("alloc");
  ASSERT_EQ(allocs.size(), 4U * 2);
  EXPECT_TRUE(allocs[0].starts_with(R"(g22soak kind="alloc" peer="10.0.0.1" session=5 alive=true)")) << allocs[0];
  EXPECT_NE(allocs[0].find("sid=0 epoch=4 kbps=3000 fps_cap=0 depth=2 av1=true"), std::string::npos) << allocs[0];
  EXPECT_TRUE(allocs[1].starts_with(R"(g22soak kind="alloc" peer="unknown" session=7 alive=false)")) << allocs[1];
  EXPECT_TRUE(allocs[1].ends_with("sid=4294967295")) << allocs[1];
  EXPECT_EQ(rows("end").size(), 1U);
}

// No runtime is entered here, so the spawn has to end at its warning without a run event.
TEST_F(SoakTest, NeedsARuntime) {
  spawn_soak_reporter(table, registry, 3);
  EXPECT_EQ(log->count("g22 soak reporter needs a runtime"), 1U);
  EXPECT_TRUE(rows("run").empty());
}

}  // namespace
}  // namespace tavric_host::chain_ladder
