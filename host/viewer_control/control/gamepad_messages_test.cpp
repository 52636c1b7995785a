#include "host/viewer_control/control/gamepad_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "host/viewer_control/input/decode.h"
#include "platform/log/log.h"
#include "platform/log/testing/scoped_capture.h"

namespace tavric_host::control {
namespace {

using input::ClientMessage;

ClientMessage decoded(std::string_view json) {
  auto m = input::decode_client_message(json);
  EXPECT_TRUE(m.has_value()) << json;
  return std::move(*m);
}

struct RecordingManager final : GamepadManager {
  bool ok = true;
  std::vector<std::string> calls;
  bool healthy() const override { return ok; }
  void arrive(std::uint64_t cid, std::uint8_t slot, std::uint64_t gen, bool rumble) override {
    calls.push_back("arrive " + std::to_string(cid) + " " + std::to_string(slot) + " " + std::to_string(gen) + " " +
                    (rumble ? "rumble" : "still"));
  }
  void depart(std::uint64_t cid, std::uint8_t slot, std::uint64_t gen) override {
    calls.push_back("depart " + std::to_string(cid) + " " + std::to_string(slot) + " " + std::to_string(gen));
  }
  void state(std::uint64_t cid, std::uint8_t slot, std::uint64_t gen, const GpadState& s) override {
    calls.push_back("state " + std::to_string(cid) + " " + std::to_string(slot) + " " + std::to_string(gen) + " b" +
                    std::to_string(s.b) + " lt" + std::to_string(s.lt) + " lx" + std::to_string(s.lx) + " ry" +
                    std::to_string(s.ry));
  }
};

class GamepadMessagesTest : public ::testing::Test {
 protected:
  std::vector<std::string> gpad_lines() const {
    std::vector<std::string> out;
    for (const std::string& l : log_.lines()) {
      if (l.starts_with("gpad")) out.push_back(l);
    }
    return out;
  }

  platform::log::testing::ScopedCapture log_{"info"};
};

TEST_F(GamepadMessagesTest, WithoutABackendAControllersPadsAreDroppedWithOneLineAndTheStreamLoggedEvery240) {
  GamepadMessages pads(7);
  const ClientMessage state = decoded(R"({"t":"gpad","i":1,"b":4097})");
  pads.take(decoded(R"({"t":"gpad_arrive","i":1,"rumble":true})"), true, nullptr);
  for (int n = 1; n <= 480; ++n) pads.take(state, true, nullptr);
  pads.take(decoded(R"({"t":"gpad_depart","i":1})"), true, nullptr);
  EXPECT_EQ(gpad_lines(), (std::vector<std::string>{
                              R"(gpad message dropped reason="no virtual-gamepad backend")",
                              "gpad rx: forwarding to manager cid=7 n=1",
                              "gpad rx: forwarding to manager cid=7 n=240",
                              "gpad rx: forwarding to manager cid=7 n=480",
                          }));
}

TEST_F(GamepadMessagesTest, AViewerThatMayNotActIsDroppedAtTheGateAndCountedFromZero) {
  GamepadMessages pads(3);
  RecordingManager manager;
  const ClientMessage state = decoded(R"({"t":"gpad"})");
  for (int n = 1; n <= 241; ++n) pads.take(state, false, &manager);
  pads.take(decoded(R"({"t":"gpad_arrive"})"), false, &manager);
  pads.take(decoded(R"({"t":"gpad_depart"})"), false, &manager);
  EXPECT_TRUE(manager.calls.empty());
  EXPECT_EQ(gpad_lines(), (std::vector<std::string>{
                              "gpad rx: dropped by may_act gate cid=3 n=0",
                              "gpad rx: dropped by may_act gate cid=3 n=240",
                          }));
}

TEST_F(GamepadMessagesTest, AHealthyManagerGetsEachMessageUnderTheSessionsConnection) {
  GamepadMessages pads(9);
  RecordingManager manager;
  pads.take(decoded(R"({"t":"gpad_arrive","i":2,"rumble":true,"g":5})"), true, &manager);
  pads.take(decoded(R"({"t":"gpad","i":2,"b":4097,"lt":255,"lx":-32768,"ry":32767})"), true, &manager);
  pads.take(decoded(R"({"t":"gpad_depart","i":2})"), true, &manager);
  EXPECT_EQ(manager.calls, (std::vector<std::string>{
                               "arrive 9 2 5 rumble",
                               "state 9 2 0 b4097 lt255 lx-32768 ry32767",
                               "depart 9 2 0",
                           }));
  // A manager that turns unhealthy gets nothing more, and the session says why once.
  manager.ok = false;
  pads.take(decoded(R"({"t":"gpad","i":2})"), true, &manager);
  pads.take(decoded(R"({"t":"gpad_depart","i":2})"), true, &manager);
  EXPECT_EQ(manager.calls.size(), 3U);
  const auto lines = gpad_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), R"(gpad message dropped reason="pad subsystem unhealthy")"), 1);
}

}  // namespace
}  // namespace tavric_host::control
