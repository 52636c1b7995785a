/*
 * Scripts the outcome of an authentication request, calls evaluate_policy and checks both routes
 * back: the returned result, which tells whether the request started, and the callback, which
 * carries the reply. Each test resets the shared script state first, so nothing scripted or
 * recorded earlier shows up in its checks.
 */
#include "platform/mac/localauthentication/localauthentication.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace platform::mac::localauthentication {
namespace {

struct Heard {
  bool ok = false;
  std::string error;
  bool other_thread = false;
};

TEST(LocalAuthentication, RepliesComeLaterOnAnotherThreadAsScripted) {
  testing::reset();
  const struct {
    testing::Outcome outcome;
    const char* error;
    bool ok;
  } cases[] = {
      {testing::Outcome::success, "", true},
      {testing::Outcome::failure, "Authentication was canceled by the user.", false},
  };
  for (const auto& c : cases) {
    testing::script(c.outcome, c.error);
    // A promise can be set only once, so each case needs its own; get() below blocks until the
    // callback has called set_value.
    std::promise<Heard> heard;
    const auto caller = std::this_thread::get_id();
    auto started = evaluate_policy(kDeviceOwnerAuthentication, "approve the viewer", [&](bool ok, std::string error) {
      heard.set_value(Heard{ok, std::move(error), std::this_thread::get_id() != caller});
    });
    ASSERT_TRUE(started);
    const Heard h = heard.get_future().get();
    EXPECT_EQ(h.ok, c.ok);
    EXPECT_EQ(h.error, c.error);
    EXPECT_TRUE(h.other_thread);
  }
  EXPECT_EQ(testing::reasons().size(), 2u);
}

TEST(LocalAuthentication, RaisingNoReplyAndUnknownPolicies) {
  testing::reset();
  testing::script(testing::Outcome::raises, "LAContext raised");
  auto raised = evaluate_policy(kDeviceOwnerAuthentication, "r", [](bool, const std::string&) { FAIL(); });
  ASSERT_FALSE(raised);
  EXPECT_EQ(raised.error(), "LAContext raised");

  // A request that never gets a reply still counts as started: the result is true and the callback
  // must stay silent.
  testing::script(testing::Outcome::no_reply);
  EXPECT_TRUE(evaluate_policy(kDeviceOwnerAuthentication, "r", [](bool, const std::string&) { FAIL(); }));

  testing::reset();
  auto unknown = evaluate_policy(7, "r", [](bool, const std::string&) { FAIL(); });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "The authentication policy 7 is not known.");
}

}  // namespace
}  // namespace platform::mac::localauthentication
