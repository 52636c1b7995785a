/*
 * Checks the CoreFoundation objects, the four-character codes and the scripted Darwin calls
 * against exact values. The object tests measure lifetimes through the process-wide live count and
 * release what they create. The Darwin tests change state shared by the whole process, so they set
 * what they depend on first, and the clock and temporary folder are put back afterwards.
 */
#include <syslog.h>

#include <array>

#include <gtest/gtest.h>

#include "platform/mac/coreaudio/audio_server_plugin.h"
#include "platform/mac/coreaudio/core_foundation.h"
#include "platform/mac/coreaudio/darwin.h"

namespace {

namespace darwin = platform::mac::darwin;

// NOLINTBEGIN(clang-analyzer-osx.cocoa.RetainCount): the analyzer loses the objects in the
// array the last test releases, and on the early return of a failed assertion
TEST(CoreFoundation, StringsAreRetainedOnceAndFreedByTheLastRelease) {
  // The count covers the whole process, so the test compares with this starting value and not with
  // zero.
  const long before = CFLiveObjectCount();
  CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, "Tavric", kCFStringEncodingUTF8);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(platform::mac::coreaudio::cf_string_text(s), "Tavric");
  EXPECT_EQ(CFGetRetainCount(s), 1);
  CFRetain(s);
  CFRelease(s);
  EXPECT_EQ(CFLiveObjectCount(), before + 1);
  CFRelease(s);
  EXPECT_EQ(CFLiveObjectCount(), before);
}

TEST(CoreFoundation, RefusesTextThatIsNotUtf8) {
  // One case for each way to fail: a cut-off sequence, an overlong NUL, a surrogate and a byte
  // that cannot start a sequence.
  for (const char* bad : {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xFF"}) {
    EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, bad, kCFStringEncodingUTF8), nullptr) << bad;
  }
  // The text is valid here; the encoding alone causes the refusal.
  EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, "x", 0), nullptr);
}

TEST(CoreFoundation, EqualComparesTextsAndUuidBytes) {
  CFStringRef a = CFStringCreateWithCString(nullptr, "uid", kCFStringEncodingUTF8);
  CFStringRef b = CFStringCreateWithCString(nullptr, "uid", kCFStringEncodingUTF8);
  CFStringRef c = CFStringCreateWithCString(nullptr, "UID", kCFStringEncodingUTF8);
  CFUUIDRef u = CFUUIDCreateFromUUIDBytes(nullptr, kAudioServerPlugInTypeUUIDBytes);
  CFUUIDRef v = CFUUIDCreateFromUUIDBytes(nullptr, kAudioServerPlugInTypeUUIDBytes);
  CFUUIDRef w = CFUUIDCreateFromUUIDBytes(nullptr, IUnknownUUIDBytes);
  EXPECT_TRUE(CFEqual(a, b));
  EXPECT_FALSE(CFEqual(a, c));
  EXPECT_TRUE(CFEqual(u, v));
  EXPECT_FALSE(CFEqual(u, w));
  // A string and a UUID differ by kind, before their contents are looked at.
  EXPECT_FALSE(CFEqual(a, u));
  EXPECT_EQ(CFUUIDGetUUIDBytes(w).byte8, 0xC0);
  for (CFTypeRef o : std::array<CFTypeRef, 6>{a, b, c, u, v, w}) {
    CFRelease(o);
  }
}

// NOLINTEND(clang-analyzer-osx.cocoa.RetainCount)

TEST(FourCc, FirstLetterIsTheMostSignificantByte) {
  EXPECT_EQ(four_cc("who?"), 0x77686F3FU);
  EXPECT_EQ(kAudioHardwareBadObjectError, 0x216F626A);
  EXPECT_EQ(E_NOINTERFACE, static_cast<HRESULT>(0x80000004U));
}

TEST(Darwin, ScriptedClockAndTimebase) {
  darwin::testing::set_clock(1000);
  darwin::testing::advance_clock(5);
  EXPECT_EQ(darwin::mach_absolute_time(), 1005U);
  darwin::testing::set_timebase(125, 3);
  darwin::mach_timebase_info_data_t tb{};
  EXPECT_EQ(darwin::mach_timebase_info(&tb), 0);
  EXPECT_EQ(tb.numer, 125U);
  EXPECT_EQ(tb.denom, 3U);
  darwin::testing::reset_clock();
  const auto a = darwin::mach_absolute_time();
  // A clock still scripted would read exactly 1005; the real one counts nanoseconds and is far
  // past that.
  EXPECT_GT(a, 1005U);
  EXPECT_GE(darwin::mach_absolute_time(), a);
}

TEST(Darwin, CapturedLogKeepsPriorityAndFormattedText) {
  darwin::testing::capture_log();
  // Lines kept by an earlier test in the process would shift the indexes checked below.
  darwin::testing::clear_log();
  // Longer than syslog's 512-byte stack buffer, so the second message, 4 + 2000 characters, takes
  // the path that formats twice.
  const std::string long_text(2000, 'x');
  darwin::syslog(LOG_WARNING, "%s", "TAVRICMIC: hello");
  darwin::syslog(LOG_NOTICE, "n=%d %s", 7, long_text.c_str());
  const auto lines = darwin::testing::log_lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].priority, LOG_WARNING);
  EXPECT_EQ(lines[0].text, "TAVRICMIC: hello");
  EXPECT_EQ(lines[1].priority, LOG_NOTICE);
  EXPECT_EQ(lines[1].text, "n=7 " + long_text);
}

TEST(Darwin, ConfstrAnswersTheUserTempDirOnlyWhenScripted) {
  std::array<char, 8> buf{};
  darwin::testing::set_user_temp_dir("");
  EXPECT_EQ(darwin::confstr(darwin::CS_DARWIN_USER_TEMP_DIR, buf.data(), buf.size()), 0U);
  darwin::testing::set_user_temp_dir("/var/folders/x/T/");
  // A null buffer only asks for the length: 17 characters and the NUL.
  EXPECT_EQ(darwin::confstr(darwin::CS_DARWIN_USER_TEMP_DIR, nullptr, 0), 18U);
  EXPECT_EQ(darwin::confstr(darwin::CS_DARWIN_USER_TEMP_DIR, buf.data(), buf.size()), 18U);
  EXPECT_STREQ(buf.data(), "/var/fo");  // cut to the buffer, still terminated
  // Another name has no value even while the folder is scripted.
  EXPECT_EQ(darwin::confstr(1, buf.data(), buf.size()), 0U);
  darwin::testing::set_user_temp_dir("");
}

}  // namespace
