#include "host/platform/reduce_motion/reduce_motion.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/reduce_motion/testing/scripted_spi.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"

namespace tavric_host::reduce_motion {
namespace {

using testing::ScriptedSpi;

enum class Step : std::uint8_t { Start, End, AskOn, AskOff };

TEST(ReduceMotion, OnWhileViewersAreConnectedAndTheUsersValueBackAfterTheLast) {
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): a test table, fields in reading order
    std::string name;
    bool user_value;
    std::vector<Step> steps;
    std::vector<bool> writes;
    bool final_value;
  };
  const Case cases[] = {
      {"two viewers: on with the first, back with the last",
       false,
       {Step::Start, Step::Start, Step::End, Step::End},
       {true, false},
       false},
      {"already on: nothing is ever written", true, {Step::Start, Step::Start, Step::End, Step::End}, {}, true},
      {"a request to turn it off holds until the end, which then equals the saved value",
       false,
       {Step::Start, Step::AskOff, Step::End},
       {true, false},
       false},
      {"a request for what is already set writes nothing",
       false,
       {Step::Start, Step::AskOn, Step::End},
       {true, false},
       false},
      {"a request with no viewer is applied and nothing restores it", false, {Step::AskOn}, {true}, true},
      {"the user's on comes back after a viewer turned it off",
       true,
       {Step::Start, Step::AskOff, Step::End},
       {false, true},
       true},
  };
  for (const auto& c : cases) {
    auto spi = std::make_shared<ScriptedSpi>();
    spi->value = c.user_value;
    auto sessions = std::make_shared<Sessions>([spi] { return spi; });
    std::vector<Session> held;
    for (const Step step : c.steps) {
      switch (step) {
        case Step::Start: held.push_back(Session::start(sessions)); break;
        case Step::End: held.erase(held.begin()); break;
        case Step::AskOn: sessions->set(true); break;
        case Step::AskOff: sessions->set(false); break;
      }
    }
    EXPECT_EQ(sessions->count(), held.size()) << c.name;
    EXPECT_EQ(spi->writes, c.writes) << c.name;
    EXPECT_EQ(spi->value, c.final_value) << c.name;
  }
}

TEST(ReduceMotion, AMovedGuardLeavesOnceAndAWriteIsLogged) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter(platform::log::Level::info));
  auto spi = std::make_shared<ScriptedSpi>();
  auto sessions = std::make_shared<Sessions>([spi] { return spi; });
  {
    Session first = Session::start(sessions);
    Session moved = std::move(first);
    EXPECT_EQ(sessions->count(), 1u);
  }
  EXPECT_EQ(sessions->count(), 0u);
  EXPECT_EQ(spi->writes, (std::vector<bool>{true, false}));
  EXPECT_EQ(log->count("reduce_motion: applied (private SPI)"), 2u);
  platform::log::testing::reset_global();
}

TEST(ReduceMotion, WithoutTheAccessibilityFunctionsSessionsStillStartAndEnd) {
  int lookups = 0;
  auto sessions = std::make_shared<Sessions>([&lookups] {
    ++lookups;
    return std::shared_ptr<Spi>();
  });
  {
    Session a = Session::start(sessions);
    Session b = Session::start(sessions);
    sessions->set(false);
    EXPECT_EQ(sessions->count(), 2u);
  }
  EXPECT_EQ(sessions->count(), 0u);
  EXPECT_EQ(lookups, 1);  // looked up once, never retried
}

}  // namespace
}  // namespace tavric_host::reduce_motion
