#include "platform/x11/clipboard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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

  // The owner goes: the selection is empty, and that is a change too. The
  // server clears it when it reads the closed connection, which can come
  // after our next round trip: look again for up to two seconds.
  theirs.reset();
  for (int i = 0; i < 200 && ours->foreign_changes() < 2U; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

// `bytes` of UTF-8 text whose characters (one to four bytes) straddle every
// part boundary somewhere, with a count in it so no two regions look alike.
std::string large_text(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 64);
  for (std::size_t i = 0; out.size() < bytes; ++i) out += "line " + std::to_string(i) + " é ✓ 😀\n";
  out.resize(bytes);
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xc0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xc0) out.pop_back();
  return out;
}

// Whether a read gave `want`, said without printing megabytes.
::testing::AssertionResult reads_as(const std::expected<std::optional<std::string>, std::string>& got,
                                    const std::string& want) {
  if (!got) return ::testing::AssertionFailure() << got.error();
  if (!*got) return ::testing::AssertionFailure() << "no text";
  if (**got != want)
    return ::testing::AssertionFailure() << (*got)->size() << " bytes read, " << want.size() << " offered, first "
                                         << "difference at "
                                         << std::ranges::mismatch(**got, want).in1 - (*got)->begin();
  return ::testing::AssertionSuccess();
}

// Text larger than a property takes in one request goes in parts (INCR):
// ours to ours and to another program's reader, and another program's parts
// to ours.
TEST_F(X11Clipboard, LargeTextGoesInPartsBothWays) {
  auto ours = open();
  auto theirs = open();
  ASSERT_TRUE(ours && theirs);
  // Beyond the largest request the server takes (16 MiB with BIG-REQUESTS):
  // no single property could carry it.
  const std::string huge = large_text(std::size_t{20} << 20);
  ASSERT_TRUE(ours->set_text(huge));
  EXPECT_TRUE(reads_as(theirs->text(), huge));
  const std::string small = large_text(std::size_t{300} * 1024);
  ASSERT_TRUE(ours->set_text(small));
  EXPECT_TRUE(reads_as(theirs->text(), small)) << "a second transfer to the same reader";
  EXPECT_FALSE(ours->lost());

  if (!test_support::tool_available("xclip")) GTEST_SKIP() << "xclip is not installed (scripts/packages.txt)";
  ASSERT_TRUE(ours->set_text(huge));
  auto read = xclip_reads("UTF8_STRING");
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_TRUE(read.out == huge) << read.out.size() << " bytes read of " << huge.size();

  // xclip sends anything over about a MiB in parts.
  const std::string copied = large_text(std::size_t{3} << 20);
  const auto file = std::filesystem::path(::testing::TempDir()) / "x11_clipboard_large.txt";
  std::ofstream(file, std::ios::binary) << copied;
  const std::uint64_t before = ours->foreign_changes();
  std::thread copier([&] {
    test_support::run_command({"xclip", "-display", server_->display(), "-selection", "clipboard", "-i", "-quiet",
                               "-loops", "1", file.string()});
  });
  // Round trips through the server until xclip holds the selection.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ours->foreign_changes() == before && std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_TRUE(reads_as(ours->text(), copied));
  // xclip gives up serving after one transfer; a failed read leaves it waiting.
  EXPECT_TRUE(theirs->set_text("done"));
  copier.join();
  std::filesystem::remove(file);
}

// A pasted image: offered as image/png alone, whole however large (32 MiB
// goes in parts), and never read back as text.
TEST_F(X11Clipboard, AnImageIsOfferedAsPngOnly) {
  if (!test_support::tool_available("xclip")) GTEST_SKIP() << "xclip is not installed (scripts/packages.txt)";
  std::string png = "\x89PNG\r\n\x1a\n";
  png.resize(std::size_t{32} * 1024 * 1024);
  for (std::size_t i = 8; i < png.size(); ++i) png[i] = static_cast<char>((i * 2654435761U) >> 24U);
  auto clip = open();
  ASSERT_TRUE(clip);
  ASSERT_TRUE(clip->set_png(png));
  auto read = xclip_reads("image/png");
  ASSERT_EQ(read.exit_code, 0) << read.err;
  EXPECT_TRUE(read.out == png) << "got " << read.out.size() << " bytes";
  EXPECT_NE(xclip_reads("UTF8_STRING").exit_code, 0) << "an image is no text";
  EXPECT_EQ(clip->text().value(), std::nullopt);
  ASSERT_TRUE(clip->set_text("back to text"));
  EXPECT_EQ(xclip_reads("UTF8_STRING").out, "back to text");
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
