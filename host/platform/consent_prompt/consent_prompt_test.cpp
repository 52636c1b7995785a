// The owner's consent dialog against the fake osascript and the scripted
// local authentication: what the owner reads, which dialog runs, and that
// only a confirmed approval lets the visitor in.
#include "host/platform/consent_prompt/consent_prompt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/mac/localauthentication/localauthentication.h"
#include "platform/mac/tools/testing/fake_tools.h"
#include "tests/support/scratch_dir.h"

namespace tavric_host::consent_prompt {
namespace {

namespace la = ::platform::mac::localauthentication;
namespace fake = ::platform::mac::tools::testing;
using consent::Allow;
using consent::ConsentMode;
using consent::ConsentOutcome;
using consent::Deny;

class ConsentPromptTest : public ::testing::Test {
 protected:
  void SetUp() override { la::testing::reset(); }
  void TearDown() override { la::testing::reset(); }
  fake::FakeTools tools_;
};

TEST_F(ConsentPromptTest, TheMessageNamesTheVisitorWhereFromAndWhatFor) {
  EXPECT_EQ(prompt_message("ada@example.com", "google", "203.0.113.9", "London, UK", ConsentMode::Control),
            "ada@example.com (via google) from 203.0.113.9 \u00b7 London, UK wants to connect and take CONTROL of "
            "this machine.\n\nApprove only if you recognise this. You'll confirm with Touch ID or your Mac password.");
  EXPECT_EQ(prompt_message("b@example.com", "velid", "", "", ConsentMode::View),
            "b@example.com (via velid) from  wants to connect and VIEW this machine's screen.\n\nApprove only if you "
            "recognise this. You'll confirm with Touch ID or your Mac password.");
}

TEST_F(ConsentPromptTest, APlainDialogEscapesTheVisitorsText) {
  tools_.set_state(R"({"osascript": "Allow once"})");
  const auto outcome =
      show_consent_prompt(R"(ev"il\@example.com)", "google", "198.51.100.1", "", ConsentMode::View, false);
  EXPECT_EQ(outcome, ConsentOutcome(Allow{.always = false, .mode = ConsentMode::View}));
  const auto log = tools_.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].tool, "osascript");
  const std::vector<std::string> want{
      "-e",
      R"(return button returned of (display dialog "ev\"il\\@example.com (via google) from 198.51.100.1 wants to )"
      "connect and VIEW this machine's screen.\n\nApprove only if you recognise this. You'll confirm with Touch ID "
      "or your Mac password.\" with title \"Tavric Desktop \u2014 Remote access\" buttons {\"No\", \"Allow once\", "
      "\"Always allow\"} default button \"No\" cancel button \"No\" with icon caution)"};
  EXPECT_EQ(log[0].argv, want);
  EXPECT_EQ(la::testing::reasons(), std::vector<std::string>{R"(approve remote access for ev"il\@example.com)"});
}

TEST_F(ConsentPromptTest, TheLinkingAlertGetsTheMessageAndTheEmailAsArguments) {
  struct Case {
    std::string provider;
    bool offer_link;
    bool email_argument;
  };
  for (const Case& c : {Case{"google", true, true}, Case{"velid", false, false}}) {
    tools_.set_state(R"({"osascript": "always"})");
    const std::size_t before = tools_.log().size();
    (void)show_consent_prompt("ada@example.com", c.provider, "", "", ConsentMode::Control, c.offer_link);
    const auto log = tools_.log();
    ASSERT_EQ(log.size(), before + 1) << c.provider;
    const auto& argv = log.back().argv;
    ASSERT_EQ(argv.size(), c.email_argument ? 7u : 6u) << c.provider;
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 3),
              (std::vector<std::string>{"-l", "JavaScript", "-e"}));
    EXPECT_NE(argv[3].find("TavricDeviceLinkAccessory"), std::string::npos);
    EXPECT_EQ(argv[4], "--");
    EXPECT_EQ(argv[5], prompt_message("ada@example.com", c.provider, "", "", ConsentMode::Control) +
                           "\n\nAlways allow remembers access for this account.");
    if (c.email_argument) EXPECT_EQ(argv[6], "ada@example.com");
  }
}

TEST_F(ConsentPromptTest, OnlyAConfirmedKnownAnswerAllows) {
  struct Case {
    std::string_view answer;  // what the dialog printed ("fail": it ended with an error status)
    bool offer_link;
    la::testing::Outcome confirmation;
    ConsentOutcome want;
    std::string_view reason;  // what the owner confirms; empty when not asked
  };
  const Allow once{.always = false, .mode = ConsentMode::Control};
  const Allow always{.always = true, .mode = ConsentMode::Control};
  const Allow linked{.always = true, .mode = ConsentMode::Control, .link_device = true};
  const auto ok = la::testing::Outcome::success;
  const Case cases[] = {
      {"once", false, ok, once, "approve remote access for ada@example.com"},
      {"always", false, ok, always, "approve remote access for ada@example.com"},
      {"Always allow", false, ok, always, "approve remote access for ada@example.com"},
      {"always-link", true, ok, linked, "approve remote access and link this computer to ada@example.com"},
      // A link the owner was not offered is not an answer.
      {"always-link", false, ok, Deny{}, ""},
      {"no", false, ok, Deny{}, ""},
      {"fail", false, ok, Deny{}, ""},
      {"maybe", false, ok, Deny{}, ""},
      {"once", false, la::testing::Outcome::failure, Deny{}, "approve remote access for ada@example.com"},
      {"once", false, la::testing::Outcome::raises, Deny{}, "approve remote access for ada@example.com"},
  };
  for (const Case& c : cases) {
    la::testing::reset();
    la::testing::script(c.confirmation, "no");
    tools_.set_state(std::string(R"({"osascript": ")") + std::string(c.answer) + "\"}");
    const auto outcome = show_consent_prompt("ada@example.com", "google", "", "", ConsentMode::Control, c.offer_link);
    EXPECT_EQ(outcome, c.want) << c.answer << " " << consent::debug_text(outcome);
    const auto reasons = la::testing::reasons();
    EXPECT_EQ(reasons.empty() ? std::string() : reasons.front(), c.reason) << c.answer;
  }
}

TEST_F(ConsentPromptTest, AConfirmationThatNeverComesIsARefusal) {
  la::testing::script(la::testing::Outcome::no_reply);
  EXPECT_FALSE(biometric_ok("approve remote access for ada@example.com", std::chrono::milliseconds(0)));
  la::testing::script(la::testing::Outcome::success);
  EXPECT_TRUE(biometric_ok("approve remote access for ada@example.com"));
}

TEST(ConsentPromptNoToolTest, ADialogThatCannotBeShownIsARefusal) {
  const ::test_support::ScratchDir empty;
  const ::platform::mac::tools::testing::ScopedRoot root(empty.path());
  EXPECT_EQ(show_consent_prompt("ada@example.com", "google", "", "", ConsentMode::View, false), ConsentOutcome(Deny{}));
}

// Without osascript (Linux) the desktop shell asks; a fake shell stands for
// the owner there.
class ShellConsentTest : public ::testing::Test {
 protected:
  void SetUp() override { la::testing::reset(); }
  void TearDown() override { la::testing::reset(); }
  const ::test_support::ScratchDir empty_;
  const ::platform::mac::tools::testing::ScopedRoot no_osascript_{empty_.path()};
};

TEST_F(ShellConsentTest, OnlyAnAnswerInTimeFromAShownDialogAllows) {
  using Reply = std::expected<std::optional<ShellReply>, std::string>;
  struct Case {
    const char* name;
    Reply reply;
    ConsentOutcome want;
    bool offer_link;
    bool confirms;  // whether the owner is asked to confirm
  };
  const Allow once{.always = false, .mode = ConsentMode::View};
  const Allow always{.always = true, .mode = ConsentMode::View};
  const Allow linked{.always = true, .mode = ConsentMode::View, .link_device = true};
  const auto answered = [](std::string choice, bool option = false) {
    return Reply(std::optional<ShellReply>(ShellReply{.choice = std::move(choice), .option = option}));
  };
  const Case cases[] = {
      {"allowed once", answered("Allow once"), once, false, true},
      {"always allowed", answered("Always allow"), always, false, true},
      {"always allowed, computer linked", answered("Always allow", true), linked, true, true},
      {"always allowed, link box cleared", answered("Always allow", false), always, true, true},
      {"a box that was not offered links nothing", answered("Always allow", true), always, false, true},
      {"denied", answered("No"), Deny{}, false, false},
      {"closed without an answer", answered(""), Deny{}, false, false},
      {"timed out", Reply(std::optional<ShellReply>()), Deny{}, false, false},
      {"shell gone", Reply(std::unexpected(std::string("The shell's event loop has ended."))), Deny{}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    la::testing::reset();
    std::vector<ShellQuestion> asked;
    std::chrono::milliseconds waited{};
    const ShellDialog dialog = [&](const ShellQuestion& q, std::chrono::milliseconds wait) {
      asked.push_back(q);
      waited = wait;
      return c.reply;
    };
    const auto outcome = ask_owner(dialog, "ada@example.com", "google", "", "", ConsentMode::View, c.offer_link);
    EXPECT_EQ(outcome, c.want) << consent::debug_text(outcome);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, kTitle);
    EXPECT_EQ(asked[0].choices, (std::vector<std::string>{"No", "Allow once", "Always allow"}));
    EXPECT_EQ(asked[0].option, c.offer_link ? std::optional<std::string>("Link this computer") : std::nullopt);
    EXPECT_TRUE(asked[0].message.starts_with(prompt_message("ada@example.com", "google", "", "", ConsentMode::View)));
    EXPECT_EQ(waited, kShellDialogWait);
    EXPECT_EQ(la::testing::reasons().size(), c.confirms ? 1u : 0u);
  }
}

TEST_F(ShellConsentTest, AnUnconfirmedAllowOrNoShellAtAllIsARefusal) {
  la::testing::script(la::testing::Outcome::failure, "no");
  const ShellDialog allows = [](const ShellQuestion&, std::chrono::milliseconds) {
    return std::expected<std::optional<ShellReply>, std::string>(ShellReply{.choice = "Allow once", .option = false});
  };
  EXPECT_EQ(ask_owner(allows, "ada@example.com", "velid", "", "", ConsentMode::Control, false), ConsentOutcome(Deny{}));
  la::testing::reset();
  EXPECT_EQ(ask_owner(ShellDialog{}, "ada@example.com", "google", "", "", ConsentMode::View, false),
            ConsentOutcome(Deny{}));
}

TEST_F(ConsentPromptTest, TheSystemDialogIsUsedWhereOsascriptIsThere) {
  tools_.set_state(R"({"osascript": "once"})");
  bool shell_asked = false;
  const ShellDialog dialog = [&](const ShellQuestion&, std::chrono::milliseconds) {
    shell_asked = true;
    return std::expected<std::optional<ShellReply>, std::string>(std::nullopt);
  };
  EXPECT_EQ(ask_owner(dialog, "ada@example.com", "google", "", "", ConsentMode::View, false),
            ConsentOutcome(Allow{.always = false, .mode = ConsentMode::View}));
  EXPECT_FALSE(shell_asked);
  EXPECT_EQ(tools_.log().size(), 1u);
}

}  // namespace
}  // namespace tavric_host::consent_prompt
