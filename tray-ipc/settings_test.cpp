#include "tray-ipc/settings.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/env/env.h"
#include "platform/runtime/panic.h"
#include "tests/support/scratch_dir.h"
#include "tray-ipc/logs.h"

namespace tavric_tray_ipc::settings {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultFile =
    "{\n"
    "  \"enable_input\": true,\n"
    "  \"video_width\": 2048,\n"
    "  \"encoder\": \"videotoolbox\",\n"
    "  \"page_port\": 8080,\n"
    "  \"base_mbps\": 24,\n"
    "  \"chroma_mbps\": 16,\n"
    "  \"notify_connections\": true,\n"
    "  \"prevent_sleep\": true\n"
    "}";

class SettingsFileTest : public ::testing::Test {
 protected:
  test_support::ScratchDir home_{"tavric-settings"};
  platform::env::ScopedVar home_var_{"HOME", home_.path().string()};

  static void write(const std::string& text) {
    fs::create_directories(dir());
    std::FILE* f = std::fopen(file().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  static std::string stored() { return test_support::read_file(file()); }
  static bool has_temp_file() {
    for (const auto& entry : fs::directory_iterator(dir()))
      if (entry.path().filename().string().starts_with(".tmp")) return true;
    return false;
  }
};

TEST_F(SettingsFileTest, LivesUnderHome) {
  EXPECT_EQ(dir(), home_.path() / "Library/Application Support/com.ilvex.tavric-desktop");
  EXPECT_EQ(config_dir(), dir());
  EXPECT_EQ(file(), dir() / "settings.json");
  platform::env::ScopedVar no_home("HOME", std::nullopt);
  EXPECT_EQ(dir(), fs::path(".") / "Library/Application Support/com.ilvex.tavric-desktop");
  EXPECT_EQ(logs::directory(), std::nullopt);
}

TEST_F(SettingsFileTest, NoFileGivesTheDefaultsAndWritesNothing) {
  auto s = load();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(*s, Settings{});
  EXPECT_FALSE(fs::exists(dir())) << "a load creates nothing";
}

TEST_F(SettingsFileTest, ReadsWhatTheFileHoldsAndDefaultsTheRest) {
  struct Case {
    std::string text;
    Settings want;
  };
  Settings port;
  port.page_port = 9000;
  Settings positional;
  positional.enable_input = false;
  positional.video_width = 1024;
  Settings all{.enable_input = false,
               .video_width = 1,
               .encoder = "soft\"ware",
               .page_port = 65535,
               .base_mbps = 4294967295U,
               .chroma_mbps = 0,
               .notify_connections = false,
               .prevent_sleep = false};
  const Case cases[] = {
      {R"({"page_port": 9000})", port},
      {R"({"page_port": 9000, "theme": {"dark": [1, 2]}})", port},
      {"\r\n\t {\"page_port\":9000} \n\t\r", port},
      {"[false, 1024]", positional},
      {to_json(all), all},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto s = load();
    ASSERT_TRUE(s) << c.text << ": " << s.error().message;
    EXPECT_EQ(*s, c.want) << c.text;
  }
}

TEST_F(SettingsFileTest, RefusesWhatIsNotASettingsRecord) {
  struct Case {
    std::string text;
    std::string reason;  // part of the reader's message
  };
  const Case cases[] = {
      {R"({"page_port": 70000})", "u16"},
      {R"({"video_width": -1})", "u32"},
      {R"({"enable_input": "yes"})", "a boolean"},
      {R"({"prevent_sleep": 1})", "a boolean"},
      {R"({"encoder": 3})", "a string"},
      {R"({"page_port": 9000, "page_port": 9001})", "duplicate field `page_port`"},
      {R"({"page_port": 9000} x)", "unexpected data after the value"},
      {R"("settings")", "struct Settings"},
      {R"({"page_port": 9000)", "input ended inside an object"},
      {"", "input ended"},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto s = load();
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().kind, Error::Kind::invalid_data) << c.text;
    EXPECT_TRUE(s.error().message.starts_with("Could not read " + file().string() + ": ")) << s.error().message;
    EXPECT_NE(s.error().message.find(c.reason), std::string::npos) << c.text << " -> " << s.error().message;
  }
  write("{\n  \"page_port\": 70000\n}");
  EXPECT_NE(load().error().message.find(" at line "), std::string::npos) << load().error().message;
}

TEST_F(SettingsFileTest, AnUnreadableFileKeepsItsKind) {
  fs::create_directories(file());  // a folder where the file should be
  auto s = load();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, Error::Kind::io);
  EXPECT_EQ(s.error().os_error, EISDIR);
  EXPECT_TRUE(s.error().message.starts_with("Could not read " + file().string() + ": ")) << s.error().message;
}

TEST_F(SettingsFileTest, TheFirstUpdateWritesThePrettyFileOwnerOnly) {
  ASSERT_TRUE(update([](Settings&) {}));
  EXPECT_EQ(stored(), kDefaultFile);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(has_temp_file());
}

TEST_F(SettingsFileTest, AnUpdateRewritesTheWholeRecordInOrder) {
  write(R"({"theme": "dark", "prevent_sleep": false, "page_port": 9000})");
  ASSERT_TRUE(set_notify_connections(false));
  Settings want;
  want.page_port = 9000;
  want.prevent_sleep = false;
  want.notify_connections = false;
  EXPECT_EQ(stored(), to_json(want)) << "the unknown key is gone";
  ASSERT_TRUE(set_prevent_sleep(true));
  EXPECT_TRUE(load()->prevent_sleep);
}

TEST_F(SettingsFileTest, AMalformedFileFailsTheUpdateAndStaysAsItWas) {
  write(R"({"page_port": "x"})");
  bool changed = false;
  auto r = update([&changed](Settings&) { changed = true; });
  ASSERT_FALSE(r);
  EXPECT_FALSE(changed);
  EXPECT_EQ(stored(), R"({"page_port": "x"})");
}

TEST_F(SettingsFileTest, ThePageRecordKeepsTheStoredPreventSleep) {
  Settings stored_record;
  stored_record.prevent_sleep = false;
  write(to_json(stored_record));
  Settings page{.enable_input = false, .video_width = 1280, .encoder = "software", .page_port = 9443};
  page.prevent_sleep = true;
  ASSERT_TRUE(save_page_record(page));
  Settings want = page;
  want.prevent_sleep = false;
  EXPECT_EQ(*load(), want);
}

TEST_F(SettingsFileTest, AFailedSaveLeavesTheOldFileAndNoTemporaryFile) {
  write(R"({"page_port": 9000})");
  Settings next;
  next.page_port = 1;
  if (::geteuid() != 0) {
    fs::permissions(dir(), fs::perms::owner_read | fs::perms::owner_exec);
    auto r = save_at(file(), next);
    fs::permissions(dir(), fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_error, EACCES);
    EXPECT_EQ(stored(), R"({"page_port": 9000})");
    EXPECT_FALSE(has_temp_file());
  }
  // A disk that fills up halfway through the write (root ignores folder
  // permissions, not the file size limit).
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  auto* const old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = was;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = update([](Settings& s) { s.page_port = 1; });
  ::setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_error, EFBIG) << r.error().message;
  EXPECT_EQ(stored(), R"({"page_port": 9000})");
  EXPECT_FALSE(has_temp_file());
}

TEST_F(SettingsFileTest, AFailedRenameRemovesTheTemporaryFile) {
  // The target is a non-empty folder: every step but the rename succeeds.
  fs::create_directories(file() / "inside");
  auto r = save_at(file(), Settings{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("rename to ")) << r.error().message;
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_FALSE(has_temp_file());
}

TEST_F(SettingsFileTest, APathWithoutItsFolderIsAProgrammingFault) {
  platform::runtime::internal::PanicCatchScope caught;
  try {
    (void)save_at("settings.json", Settings{});
    FAIL() << "no assertion";
  } catch (const platform::runtime::Panic& p) {
    EXPECT_EQ(p.text(), "settings path includes its directory");
  }
}

TEST_F(SettingsFileTest, AChangeThatThrowsMakesTheSettingsUnavailable) {
  EXPECT_DEATH(
      {
        try {
          (void)update([](Settings&) { throw std::runtime_error("halfway"); });
        } catch (const std::runtime_error&) {
        }
        auto r = update([](Settings&) {});
        std::fprintf(stderr, "%s\n", r ? "ok" : r.error().message.c_str());
        std::abort();
      },
      "Settings are unavailable");
}

TEST(SettingsJsonTest, PageFormIsCompact) {
  EXPECT_EQ(to_compact_json(Settings{}),
            R"({"enable_input":true,"video_width":2048,"encoder":"videotoolbox","page_port":8080,)"
            R"("base_mbps":24,"chroma_mbps":16,"notify_connections":true,"prevent_sleep":true})");
  EXPECT_EQ(parse(to_compact_json(Settings{})), Settings{});
}

TEST(DailyLogTest, PicksTheLoggersDailyFiles) {
  struct Case {
    std::string_view name;
    bool daily;
  };
  const Case cases[] = {
      {"tavric-desktop.2026-01-31.log", true},
      {"tavric-desktop.2026-99-99.log", true},
      {"tavric-desktop.log", false},
      {"tavric-desktop.2026-1-31.log", false},
      {"tavric-desktop-2026-01-31.log", false},
      {"tavric-desktop.2026-01-31.log.1", false},
      {"tavric-desktop", false},
      {"tavric-desktop.", false},
      {"other.2026-01-31.log", false},
      {"tavric-desktop.2026-01-31.txt", false},
      {"tavric-desktop.2026a01-31.log", false},
      {"tavric-desktop.20x6-01-31.log", false},
  };
  for (const auto& c : cases) EXPECT_EQ(logs::is_daily_log(c.name, "tavric-desktop"), c.daily) << c.name;
}

TEST(DailyLogTest, AnEmptyOverrideIsUnset) {
  platform::env::ScopedVar empty("TAVRIC_LOG_FILE", "");
  EXPECT_EQ(logs::override_file(), std::nullopt);
}

}  // namespace
}  // namespace tavric_tray_ipc::settings
