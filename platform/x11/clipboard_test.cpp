#include "platform/x11/clipboard.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/x11/private_server.h"
#include "tests/support/command.h"

namespace platform::x11 {
namespace {

// A read as one string: the text, "<none>", or the error.
std::string read(Clipboard& c) {
  auto got = c.text();
  if (!got) return "<error: " + got.error() + ">";
  return got->value_or("<none>");
}

class X11Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = PrivateServer::start({.width = 320, .height = 240});
    if (!started) {
      if (!test_support::tool_available("Xvfb"))
        GTEST_SKIP() << "Xvfb is not installed (the xvfb package, scripts/packages.txt): " << started.error();
      FAIL() << started.error();
    }
    server_ = std::move(*started);
  }

  std::unique_ptr<Clipboard> open() {
    auto got = Clipboard::open(server_->display());
    EXPECT_TRUE(got) << got.error();
    return got ? std::move(*got) : nullptr;
  }

  // What xclip, a client of its own, reads from the CLIPBOARD as `target`.
  test_support::CommandResult xclip_reads(const std::string& target) {
    return test_support::run_command(
        {"xclip", "-display", server_->display(), "-selection", "clipboard", "-o", "-target", target});
  }

  std::unique_ptr<PrivateServer> server_;
};

TEST_F(X11Clipboard, TextGoesBothWaysAndEachTakingCountsOnceForTheOthers) {
  auto ours = open();
  auto theirs = open();
  ASSERT_TRUE(ours && theirs);
  EXPECT_EQ(read(*ours), "<none>") << "no owner, no text";

  const std::string text = "héllo wörld ✓";
  ASSERT_TRUE(ours->set_text(text));
  EXPECT_EQ(ours->foreign_changes(), 0U) << "our own copy is no news to us";
  EXPECT_EQ(theirs->foreign_changes(), 1U);
  EXPECT_EQ(read(*theirs), text);
  EXPECT_EQ(read(*ours), text);

  ASSERT_TRUE(theirs->set_text("second"));
  EXPECT_EQ(ours->foreign_changes(), 1U);
  EXPECT_EQ(theirs->foreign_changes(), 1U);
  EXPECT_EQ(read(*ours), "second") << "the new owner's, not what we offered before";

  // The owner goes: the selection is empty, and that is a change too.
  theirs.reset();
  EXPECT_EQ(ours->foreign_changes(), 2U);
  EXPECT_EQ(read(*ours), "<none>");
}

TEST_F(X11Clipboard, OtherProgramsReadOurTextInTheFormsTheyAskFor) {
  if (!test_support::tool_available("xclip")) GTEST_SKIP() << "xclip is not installed (scripts/packages.txt)";
  auto ours = open();
  ASSERT_TRUE(ours);
  ASSERT_TRUE(ours->set_text("café ✓"));
  auto utf8 = xclip_reads("UTF8_STRING");
  EXPECT_EQ(utf8.exit_code, 0) << utf8.err;
  EXPECT_EQ(utf8.out, "café ✓");
  auto targets = xclip_reads("TARGETS");
  EXPECT_NE(targets.out.find("UTF8_STRING"), std::string::npos) << targets.out;
  // Latin-1 for an old client, when every character has a Latin-1 form.
  EXPECT_NE(xclip_reads("STRING").exit_code, 0) << "not every character is Latin-1: refused";
  ASSERT_TRUE(ours->set_text("café"));
  EXPECT_EQ(xclip_reads("STRING").out, "caf\xe9");
  EXPECT_NE(xclip_reads("image/png").exit_code, 0) << "no image on offer";
}

TEST_F(X11Clipboard, ALostServerIsAnErrorNamingTheDisplay) {
  auto ours = open();
  ASSERT_TRUE(ours);
  server_->kill();
  auto text = ours->text();
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().find("X display " + server_->display()), std::string::npos) << text.error();
  auto set = ours->set_text("x");
  ASSERT_FALSE(set);
  EXPECT_NE(set.error().find("X display " + server_->display()), std::string::npos) << set.error();
  EXPECT_TRUE(ours->lost());
  auto none = Clipboard::open(server_->display());
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("X display " + server_->display()), std::string::npos);
}

}  // namespace
}  // namespace platform::x11
