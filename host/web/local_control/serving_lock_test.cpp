/*
 * Takes the lock on throwaway profile folders and reads the outcome from the text a refused
 * attempt gives. A refusal's holder details come from the record inside the lock file, while the
 * refusal itself comes from the kernel lock, so the tests change one and watch the other. One test
 * holds the lock in this process, another in a forked child that is then killed. The rest feed the
 * code broken records and things that are not regular files.
 */
#include "host/web/local_control/serving_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/scratch_dir.h"

namespace tavric_host::local_control {
namespace {

TEST(ServingLock, ASecondHostOfTheProfileIsRefusedUntilTheFirstLetsGo) {
  test_support::ScratchDir home("tavric-lock");
  const auto profile = home.path() / "Library" / "Application Support" / "com.ilvex.tavric-desktop";
  {
    auto first = acquire_serving_lock_in(profile);
    ASSERT_TRUE(first.has_value()) << first.error();
    // An flock lock belongs to one open of the file, not to the process, so a second open here is
    // refused just as another process would be.
    auto second = acquire_serving_lock_in(profile);
    ASSERT_FALSE(second.has_value());
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(second.error(), "Another Tavric Desktop host is already serving this profile (PID " + pid + ")");
    ASSERT_TRUE(note_serving_port_in(profile, 40123));
    auto third = acquire_serving_lock_in(profile);
    ASSERT_FALSE(third.has_value());
    EXPECT_EQ(third.error(),
              "Another Tavric Desktop host is already serving this profile (PID " + pid + ", port 40123)");
    struct stat st {};
    // "Library" is a folder on the way, not the profile itself: its mode shows that created
    // parents are owner-only too.
    ASSERT_EQ(::stat((home.path() / "Library").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    ASSERT_EQ(::stat((profile / "serving.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
  }
  // The block above has ended, so the descriptor of `first` is closed and the lock is free again.
  EXPECT_TRUE(acquire_serving_lock_in(profile).has_value());
}

// The lock is the kernel's: a host killed outright leaves nothing that refuses the next one, whatever its record says.
TEST(ServingLock, AHostKilledOutrightLeavesTheProfileFree) {
  test_support::ScratchDir profile("tavric-lock");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto held = acquire_serving_lock_in(profile.path());
    const char said = held.has_value() && note_serving_port_in(profile.path(), 8080) ? 'y' : 'n';
    (void)::write(ready[1], &said, 1);
    // The child must neither return into the test runner nor close `held`; it sleeps with the lock
    // until SIGKILL ends it.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char said = 0;
  // Blocks until the child has locked and written its port, so the next attempt cannot get in
  // first. With the parent's write end closed, a child that dies early gives 0 bytes here instead
  // of a hang.
  ASSERT_EQ(::read(ready[0], &said, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(said, 'y');
  auto refused = acquire_serving_lock_in(profile.path());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Another Tavric Desktop host is already serving this profile (PID " +
                                 std::to_string(child) + ", port 8080)");
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // SIGKILL is only sent by `kill`; waiting for the child's end makes sure its descriptors are
  // closed before the lock is tried again.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto next = acquire_serving_lock_in(profile.path());
  EXPECT_TRUE(next.has_value()) << next.error();
}

// A record that is not one (an older build's empty file, a torn write) is passed over: the refusal stays plain.
TEST(ServingLock, ARefusalNamesNoHolderFromARecordThatIsNotOne) {
  // An empty file reads 0 bytes, "\n" and "x 1" do not start with a number, and PID 0 is rejected.
  // "12 port" and "12 70000" have a good PID but no port up to 65535, so only the PID is named.
  for (const char* record : {"", "\n", "x 1", "0 80", "12 port", "12 70000"}) {
    test_support::ScratchDir profile("tavric-lock");
    auto first = acquire_serving_lock_in(profile.path());
    ASSERT_TRUE(first.has_value()) << first.error();
    {
      // Mode "w" empties the same file in place, so the lock held on it still counts; a new file
      // put under that name would not be locked.
      std::FILE* f = std::fopen((profile.path() / "serving.lock").c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(record, f);
      std::fclose(f);
    }
    auto second = acquire_serving_lock_in(profile.path());
    ASSERT_FALSE(second.has_value());
    const std::string plain = "Another Tavric Desktop host is already serving this profile";
    if (std::string(record) == "12 port" || std::string(record) == "12 70000") {
      EXPECT_EQ(second.error(), plain + " (PID 12)") << record;
    } else {
      EXPECT_EQ(second.error(), plain) << record;
    }
  }
}

// A directory cannot be opened for writing and O_NOFOLLOW rejects the link, so both fail at open.
// A FIFO does open, and only the file type check after it refuses it.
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
    // The link points at a missing file, which O_CREAT would have made had the link been followed.
    EXPECT_FALSE(std::filesystem::exists(profile.path() / "elsewhere")) << c.name;
  }
}

}  // namespace
}  // namespace tavric_host::local_control
