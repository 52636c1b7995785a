// The camera extension's activation over the scripted system: one request per
// process whatever the number of cameras, the switch that turns it off, and
// the log line of every answer the system can give.
#include "host/desktop/cam_extension/cam_extension.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/objc/runtime.h"
#include "platform/mac/systemextensions/system_extensions.h"

namespace tavric_host::cam_extension {
namespace {

namespace sx = platform::mac::systemextensions;

class CamExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sx::testing::reset();
    log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("debug").value());
  }
  void TearDown() override {
    platform::log::testing::reset_global();
    sx::testing::reset();
  }
  // Runs one activation under `script` and returns what was logged once the answers are in.
  std::vector<platform::log::testing::RecordedEvent> activate(sx::testing::Script script) {
    sx::testing::script(std::move(script));
    Activation activation(queue);
    activation.ensure();
    sx::testing::drain(*queue);
    return log->events();
  }
  std::string lines() const { return ::testing::PrintToString(log->lines()); }

  std::shared_ptr<platform::mac::dispatch::Queue> queue = platform::mac::dispatch::Queue::create("main");
  std::shared_ptr<platform::log::testing::RecordingReceiver> log;
};

// The field every line of the activation carries, as logged.
std::string ext() { return std::string(" extension=\"") + kExtensionId + "\""; }

TEST_F(CamExtensionTest, TwoCamerasOnSubmitOneRequestOnTheMainQueue) {
  Activation activation(queue);
  activation.ensure();
  activation.ensure();
  sx::testing::drain(*queue);
  EXPECT_EQ(sx::testing::submitted(), std::vector<std::string>{kExtensionId});
  EXPECT_EQ(log->count("camera system extension activation request submitted" + ext()), 1U) << lines();
}

TEST_F(CamExtensionTest, OnlyExactlyOneDisablesTheRequestForTheWholeProcess) {
  {
    const platform::env::ScopedVar yes("TAVRIC_CAM_NO_AUTOACTIVATE", "yes");
    Activation activation(queue);
    activation.ensure();
    EXPECT_EQ(sx::testing::submitted().size(), 1U) << "\"yes\" does not disable it";
  }
  const platform::env::ScopedVar one("TAVRIC_CAM_NO_AUTOACTIVATE", "1");
  Activation activation(queue);
  activation.ensure();
  EXPECT_TRUE(activation.attempted());
  {
    const platform::env::ScopedVar cleared("TAVRIC_CAM_NO_AUTOACTIVATE", std::nullopt);
    activation.ensure();  // a later camera in the same process
  }
  EXPECT_EQ(sx::testing::submitted().size(), 1U);
  EXPECT_EQ(log->count("camera system extension auto-activation disabled" + ext()), 1U) << lines();
}

TEST_F(CamExtensionTest, EveryAnswerOfTheSystemIsLoggedAtItsLevel) {
  using Level = platform::log::Level;
  struct Case {
    const char* name;
    sx::testing::Script script;
    Level level;
    std::string line;
  };
  const std::vector<Case> cases{
      {"completed", {.result = 0}, Level::info, "camera system extension activation completed" + ext()},
      {"after reboot",
       {.result = 1},
       Level::warn,
       "camera system extension activation will complete after reboot" + ext()},
      {"unknown",
       {.result = 7},
       Level::warn,
       "camera system extension activation returned an unknown result" + ext() + " result=7"},
      {"failed",
       {.error = "Error Domain=OSSystemExtensionErrorDomain Code=8"},
       Level::error,
       "camera system extension activation failed" + ext() +
           " error=\"Error Domain=OSSystemExtensionErrorDomain Code=8\""},
      {"approval",
       {.needs_approval = true},
       Level::info,
       "camera system extension activation requires user approval" + ext()},
      {"raised on submit",
       {.raise_on_submit = "NSInvalidArgumentException"},
       Level::error,
       "camera system extension activation request raised an Objective-C exception" + ext() +
           " exception=\"NSInvalidArgumentException\""},
      {"raised on create",
       {.raise_on_create = "NSGenericException"},
       Level::error,
       "camera system extension activation request raised an Objective-C exception" + ext() +
           " exception=\"NSGenericException\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::vector<Level> levels;
    for (const auto& e : activate(c.script)) {
      if (e.payload == c.line) levels.push_back(e.level);
    }
    EXPECT_EQ(levels, std::vector<Level>{c.level}) << lines();
  }
}

TEST_F(CamExtensionTest, AnInstalledOtherVersionIsAlwaysReplaced) {
  activate({.installed = sx::ExtensionProperties{kExtensionId, "old"}, .result = 0});
  EXPECT_EQ(sx::testing::replacement_answers(), std::vector<sx::ReplacementAction>{sx::ReplacementAction::replace});
  EXPECT_EQ(static_cast<std::int64_t>(sx::ReplacementAction::replace), 1);
  EXPECT_EQ(log->count("camera system extension activation: replacing installed version" + ext()), 1U) << lines();
  EXPECT_EQ(log->count("camera system extension activation completed"), 1U) << lines();
}

TEST_F(CamExtensionTest, TheDelegateIsAClassOfTheObjectRuntime) {
  activate({.result = 0});
  const std::shared_ptr<const platform::mac::objc::Class> cls = platform::mac::objc::lookup_class(kDelegateClassName);
  ASSERT_NE(cls, nullptr);
  EXPECT_EQ(cls->superclass, "NSObject");
  EXPECT_EQ(cls->protocols, (std::vector<std::string>{"NSObject", "OSSystemExtensionRequestDelegate"}));
  EXPECT_EQ(cls->methods,
            (std::vector<std::string>{"request:actionForReplacingExtension:withExtension:", "requestNeedsUserApproval:",
                                      "request:didFinishWithResult:", "request:didFailWithError:"}));
}

TEST(CamExtensionDelegateClass, AdoptsOnlyTheProtocolsTheRuntimeKnowsAndRefusesATakenName) {
  namespace objc = platform::mac::objc;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each in a process of its own, so the program's own registration is not disturbed.
  EXPECT_EXIT(
      {
        objc::testing::reset();
        objc::testing::set_protocol_known("OSSystemExtensionRequestDelegate", false);
        const bool only_root = register_request_delegate_class()->protocols == std::vector<std::string>{"NSObject"};
        // The child process answers with its exit code; nothing else runs in it.
        std::exit(only_root ? 0 : 1);  // NOLINT(concurrency-mt-unsafe)
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_DEATH(
      {
        objc::testing::reset();
        (void)std::move(*objc::ClassPair::allocate("NSObject", kDelegateClassName)).register_class();
        (void)register_request_delegate_class();  // a fatal assertion, written to the log only
      },
      "");
}

}  // namespace
}  // namespace tavric_host::cam_extension
