#include "host/desktop/clipboard/clipboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/desktop/clipboard/os.h"
#include "platform/log/receiver.h"
#include "platform/log/testing/recording_receiver.h"
#include "platform/mac/appkit/appkit.h"

namespace tavric_host::clipboard {
namespace {

namespace appkit = platform::mac::appkit;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The Mac user copies text (or anything else) in another application.
void mac_copies(std::string_view text) { appkit::testing::external_copy(appkit::kTypeString, bytes(text)); }

std::string pasteboard_text() { return appkit::pasteboard_string(appkit::kTypeString).value_or("<none>"); }

// A clipboard whose watch the test drives: the "thread" starts and never
// runs, and each look is a `poll_once`.
class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appkit::testing::reset();
    clip_ = Clipboard::create([](const std::function<void()>&) { return true; });
    auto rx = clip_->subscribe();
    ASSERT_TRUE(rx.has_value());
    rx_.emplace(std::move(*rx));
  }
  void TearDown() override { appkit::testing::reset(); }

  // What the viewer would be sent since the last look: the new text, or
  // nothing when the watch did not change.
  std::optional<std::string> pushed() {
    if (!rx_->has_changed().value_or(false)) return std::nullopt;
    return **rx_->borrow_and_update();
  }

  std::shared_ptr<Clipboard> clip_;
  std::optional<platform::runtime::watch::Receiver<SharedText>> rx_;
};

TEST_F(ClipboardTest, MacTextReachesViewersOnceAndEmptyOrUnchangedTextNever) {
  EXPECT_EQ(**rx_->borrow(), "");  // nothing copied yet
  clip_->poll_once();
  EXPECT_EQ(pushed(), std::nullopt);

  mac_copies("abc");
  clip_->poll_once();
  EXPECT_EQ(pushed(), "abc");
  clip_->poll_once();  // the change count did not move
  EXPECT_EQ(pushed(), std::nullopt);

  mac_copies("abc");  // the same text copied again
  clip_->poll_once();
  EXPECT_EQ(pushed(), std::nullopt);

  mac_copies("");
  clip_->poll_once();
  EXPECT_EQ(pushed(), std::nullopt);

  // Only the latest copy between two looks is read.
  mac_copies("first");
  mac_copies("second");
  clip_->poll_once();
  EXPECT_EQ(pushed(), "second");

  // A session that subscribes later reads the text as its current value.
  auto late = clip_->subscribe();
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(**late->borrow(), "second");
}

TEST_F(ClipboardTest, ViewerTextSetsThePasteboardAndIsNotSentBack) {
  clip_->on_viewer_clipboard("abc");
  EXPECT_EQ(pasteboard_text(), "abc");
  EXPECT_EQ(clip_->last(), "abc");
  clip_->poll_once();  // the write moved the change count
  EXPECT_EQ(pushed(), std::nullopt);

  // The Mac user copies something new: it goes to the viewers.
  mac_copies("def");
  clip_->poll_once();
  EXPECT_EQ(pushed(), "def");
  // A viewer sending back what it was given writes nothing.
  const std::int64_t count = appkit::pasteboard_change_count();
  clip_->on_viewer_clipboard("def");
  EXPECT_EQ(appkit::pasteboard_change_count(), count);
}

TEST_F(ClipboardTest, ACopiedFileOrImagePushesNothing) {
  // The Finder puts the file reference and the file's name on the pasteboard.
  appkit::testing::external_copy(appkit::kTypeFileUrl, bytes("file:///Users/ann/report.pdf"));
  ASSERT_TRUE(appkit::pasteboard_set_string("report.pdf", appkit::kTypeString));
  clip_->poll_once();
  EXPECT_EQ(pushed(), std::nullopt);
  EXPECT_EQ(clip_->last(), "");

  // After the Mac user copied "abc" then an image, a viewer sending "abc"
  // writes nothing: the image stays.
  mac_copies("abc");
  clip_->poll_once();
  EXPECT_EQ(pushed(), "abc");
  appkit::testing::external_copy(appkit::kTypePng, {1, 2, 3});
  clip_->poll_once();
  EXPECT_EQ(pushed(), std::nullopt);
  clip_->on_viewer_clipboard("abc");
  EXPECT_EQ(appkit::pasteboard_data(appkit::kTypePng), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(ClipboardTest, AFailedWriteIsWrittenWhenTheSameTextComesAgain) {
  struct Case {
    const char* what;
    void (*fail)(bool);
  };
  const Case cases[] = {
      {"refused", appkit::testing::set_pasteboard_writes_fail},
      {"raised", appkit::testing::set_pasteboard_raises},
  };
  for (const Case& c : cases) {
    appkit::testing::reset();
    clip_->on_viewer_clipboard(std::string("before ") + c.what);
    c.fail(true);
    clip_->on_viewer_clipboard("abc");
    c.fail(false);
    EXPECT_NE(pasteboard_text(), "abc") << c.what;
    EXPECT_EQ(clip_->last(), std::string("before ") + c.what) << c.what;

    clip_->on_viewer_clipboard("abc");
    EXPECT_EQ(pasteboard_text(), "abc") << c.what;
    EXPECT_EQ(clip_->last(), "abc") << c.what;
    clip_->poll_once();
    EXPECT_EQ(pushed(), std::nullopt) << c.what;
  }
}

TEST_F(ClipboardTest, RaisingPasteboardReadsCountAsNothingAndAreNotRetried) {
  mac_copies("abc");
  appkit::testing::set_pasteboard_raises(true);
  clip_->poll_once();  // the count reads 0, as it did at the start: no change seen
  EXPECT_EQ(pushed(), std::nullopt);
  EXPECT_EQ(os::change_count(), 0);
  EXPECT_EQ(os::read_text(), std::nullopt);
  EXPECT_FALSE(os::write_text("x"));
  appkit::testing::set_pasteboard_raises(false);
  clip_->poll_once();
  EXPECT_EQ(pushed(), "abc");
}

TEST_F(ClipboardTest, TextIsPublishedOnlyWhileItsFrameFitsTheViewersReader) {
  auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
  platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
  // {"t":"clipboard","text":""} is 27 bytes around the text.
  const std::string fits(kMaxFramePayload - 27, 'a');
  const std::string over(kMaxFramePayload - 26, 'b');
  // Escaping counts: 32,768 quotes become 65,536 bytes of JSON text.
  const std::string quotes(kMaxFramePayload / 2, '"');

  mac_copies(fits);
  clip_->poll_once();
  EXPECT_EQ(pushed(), fits);
  ASSERT_TRUE(frame(fits).has_value());
  EXPECT_EQ((*frame(fits))->size(), 4 + kMaxFramePayload);

  for (const std::string* text : {&over, &quotes}) {
    mac_copies(*text);
    clip_->poll_once();
    EXPECT_EQ(pushed(), std::nullopt);
    mac_copies(*text);  // copied again: no second line
    clip_->poll_once();
    EXPECT_EQ(pushed(), std::nullopt);
  }
  EXPECT_EQ(log->count("clipboard: text too long for a viewer frame; not sent"), 2U);
  platform::log::testing::reset_global();

  // A short copy afterwards goes through again.
  mac_copies("short");
  clip_->poll_once();
  EXPECT_EQ(pushed(), "short");
}

TEST(ClipboardFrame, BytesForBytes) {
  struct Case {
    std::string_view text;
    std::string_view json;
  };
  const Case cases[] = {
      {"abc", R"({"t":"clipboard","text":"abc"})"},
      {"say \"hi\"", R"({"t":"clipboard","text":"say \"hi\""})"},
      {"a\\b\n\x01", R"({"t":"clipboard","text":"a\\b\n\u0001"})"},
      {"\xC3\xA9t\xC3\xA9", "{\"t\":\"clipboard\",\"text\":\"\xC3\xA9t\xC3\xA9\"}"},
  };
  for (const Case& c : cases) {
    auto f = frame(c.text);
    ASSERT_TRUE(f.has_value()) << c.text;
    const std::vector<std::uint8_t>& out = **f;
    ASSERT_EQ(out.size(), 4 + c.json.size()) << c.text;
    const std::uint32_t n =
        (std::uint32_t{out[0]} << 24) | (std::uint32_t{out[1]} << 16) | (std::uint32_t{out[2]} << 8) | out[3];
    EXPECT_EQ(n, c.json.size()) << c.text;
    EXPECT_EQ(std::string(out.begin() + 4, out.end()), c.json) << c.text;
  }
}

TEST(ClipboardWatchStart, AThreadThatDidNotStartLeavesPushOffForGood) {
  appkit::testing::reset();
  int starts = 0;
  auto clip = Clipboard::create([&starts](const std::function<void()>&) {
    ++starts;
    return false;
  });
  EXPECT_EQ(clip->subscribe(), std::nullopt);
  EXPECT_EQ(clip->subscribe(), std::nullopt);
  EXPECT_EQ(starts, 1);
  mac_copies("abc");
  clip->poll_once();
  EXPECT_EQ(clip->last(), "");  // nothing watches the pasteboard
  // Viewer text still reaches the Mac.
  clip->on_viewer_clipboard("xyz");
  EXPECT_EQ(pasteboard_text(), "xyz");
}

TEST(ClipboardImage, OnlyAPngThePlatformDecodesReachesThePasteboard) {
  const std::vector<std::uint8_t> signature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<std::uint8_t> png = signature;
  const std::vector<std::uint8_t> header{0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0, 0, 1};
  png.insert(png.end(), header.begin(), header.end());
  // A PNG's signature before bytes no decoder takes: written nowhere, and said.
  std::vector<std::uint8_t> noise = signature;
  noise.resize(4096, 0x5A);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> image;
    bool written;
    std::size_t warned;
  };
  const Case cases[] = {
      {"a decodable PNG", png, true, 0},
      {"the bare signature", signature, false, 1},
      {"the signature before noise", noise, false, 1},
      {"seven signature bytes", std::vector<std::uint8_t>(signature.begin(), signature.end() - 1), false, 0},
      {"not a PNG", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0}, false, 0},
  };
  for (const Case& c : cases) {
    auto log = std::make_shared<platform::log::testing::RecordingReceiver>();
    platform::log::testing::replace_global(log, platform::log::Filter::parse("info").value());
    appkit::testing::reset();
    auto clip = Clipboard::create([](const std::function<void()>&) { return true; });
    mac_copies("keep");
    clip->on_viewer_clipboard_image(c.image);
    EXPECT_EQ(appkit::pasteboard_data(appkit::kTypePng).has_value(), c.written) << c.what;
    EXPECT_EQ(pasteboard_text() == "keep", !c.written) << c.what;
    EXPECT_EQ(clip->last(), "") << c.what;
    EXPECT_EQ(log->count("clipboard: pasted image not written (not an image the system decodes, or the pasteboard "
                         "refused it)"),
              c.warned)
        << c.what;
    platform::log::testing::reset_global();
  }
}

TEST(ClipboardOs, AFileReferenceReplacesTheContentsAndHidesText) {
  appkit::testing::reset();
  mac_copies("abc");
  os::write_file_url("/Users/ann/Downloads/tavric-desktop/r\xFF.pdf");
  EXPECT_EQ(os::read_text(), std::nullopt);
  const auto url = appkit::pasteboard_data(appkit::kTypeFileUrl);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(std::string(url->begin(), url->end()), "file:///Users/ann/Downloads/tavric-desktop/r\xEF\xBF\xBD.pdf");
  appkit::testing::reset();
}

}  // namespace
}  // namespace tavric_host::clipboard
