#include "host/web/local_control/serving_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/scratch_dir.h"

namespace tavric_host::local_control {
namespace {

TEST(ServingLock, ASecondHostOfTheProfileIsRefusedUntilTheFirstLetsGo) {
  test_support::ScratchDir home("tavric-lock");
  const auto profile = home.path() / "Library" / "Application Support" / "com.ilvex.tavric-desktop";
  {
    auto first = acquire_serving_lock_in(profile);
    ASSERT_TRUE(first.has_value()) << first.error();
    auto second = acquire_serving_lock_in(profile);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "Another Tavric Desktop host is already serving this profile");
    struct stat st {};
    ASSERT_EQ(::stat((home.path() / "Library").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    ASSERT_EQ(::stat((profile / "serving.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
  }
  EXPECT_TRUE(acquire_serving_lock_in(profile).has_value());
}

TEST(ServingLock, OnlyARegularFileServesAsTheLock) {
  struct Case {
    const char* name;
    void (*make)(const std::filesystem::path&);
    const char* error_has;
  } cases[] = {
      {"directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
       "Open Tavric Desktop serving lock"},
      {"symbolic link",
       [](const std::filesystem::path& p) { std::filesystem::create_symlink(p.parent_path() / "elsewhere", p); },
       "Open Tavric Desktop serving lock"},
      {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "Tavric Desktop serving lock must be a regular file"},
  };
  for (const auto& c : cases) {
    test_support::ScratchDir profile("tavric-lock");
    c.make(profile.path() / "serving.lock");
    auto lock = acquire_serving_lock_in(profile.path());
    ASSERT_FALSE(lock.has_value()) << c.name;
    EXPECT_NE(lock.error().find(c.error_has), std::string::npos) << c.name << ": " << lock.error();
    EXPECT_FALSE(std::filesystem::exists(profile.path() / "elsewhere")) << c.name;
  }
}

}  // namespace
}  // namespace tavric_host::local_control
