/*
 * Exercises the settings file helpers against real files: reading an optional file, writing a
 * private temporary, creating a file once and replacing one whole. Each test makes its own
 * ScratchDir, so none relies on files another one left. Permissions are read back through mode_of,
 * because owner-only access is part of what the helpers are held to. The last test forks a writer
 * and kills it, to show that a replacement is seen whole or not at all.
 */
#include "host/platform/install_settings/install_settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/scratch_dir.h"

namespace tavric_host::install_settings {
namespace {

namespace fs = std::filesystem;

// The permission bits of `p`. The failure value 0xFFFF lies outside 0777, so a missing file cannot
// compare equal to an expected mode such as 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 0777;
}

TEST(ReadOptional, AbsentIsNothingAndBadTextIsAnError) {
  test_support::ScratchDir dir("tavric-install");
  auto absent = read_optional(dir.path() / "missing");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  // 0xC3 opens a two-byte UTF-8 sequence that the end of the text cuts short. The file exists and
  // can be read, so the error comes from its content.
  dir.write("bad", std::string("ab\xC3", 3));
  auto bad = read_optional(dir.path() / "bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message.starts_with("read " + (dir.path() / "bad").string())) << bad.error().message;

  dir.write("good", "héllo");
  EXPECT_EQ(read_optional(dir.path() / "good")->value(), "héllo");
}

TEST(PrivateTempFile, OwnerOnlyBesideTheTargetAndRemovedWhenDropped) {
  test_support::ScratchDir dir("tavric-install");
  const mode_t old = ::umask(0);  // the most permissive mask must not widen the file
  // Declared outside the block, so the path outlives the temporary file's owner and its removal
  // can be checked afterwards.
  fs::path tmp_path;
  {
    auto tmp = private_temp_file(dir.path() / "sub" / "target", "secret");
    ASSERT_TRUE(tmp.has_value()) << tmp.error().message;
    tmp_path = tmp->path();
    EXPECT_EQ(tmp_path.parent_path(), dir.path() / "sub");
    const std::string name = tmp_path.filename().string();
    // Four characters of ".tmp" and six more.
    ASSERT_EQ(name.size(), 10U);
    EXPECT_TRUE(name.starts_with(".tmp"));
    EXPECT_EQ(mode_of(tmp_path), 0600U);
    EXPECT_EQ(test_support::read_file(tmp_path), "secret");
  }
  ::umask(old);
  EXPECT_FALSE(fs::exists(tmp_path));
  // A bare file name has an empty parent path, so there is no folder to put the temporary file in.
  EXPECT_FALSE(private_temp_file("target-without-folder", "x").has_value());
  EXPECT_EQ(private_temp_file("target-without-folder", "x").error().message, "Tavric settings path has no directory");
}

TEST(LoadOrCreate, FirstTextStaysAndCreateRunsOnlyWhenAbsent) {
  test_support::ScratchDir dir("tavric-install");
  const fs::path path = dir.path() / "state" / "node.key";
  int calls = 0;
  // Builds a creator that counts its runs. `text` is captured by value because the reference
  // parameter is gone by the time the creator runs.
  auto make = [&](const std::string& text) {
    return [&calls, text]() -> Result<std::string> {
      ++calls;
      return text;
    };
  };
  EXPECT_EQ(load_or_create(path, make("first")).value(), "first");
  // The file now exists, so its text wins over "second" and the creator is not run: `calls` stays
  // at 1.
  EXPECT_EQ(load_or_create(path, make("second")).value(), "first");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(mode_of(path), 0600U);
  // A creator's error must come back unchanged and leave no file, or a later call would take a
  // failed start for saved text.
  auto failing =
      load_or_create(dir.path() / "other", []() -> Result<std::string> { return std::unexpected(Error{"no"}); });
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().message, "no");
  EXPECT_FALSE(fs::exists(dir.path() / "other"));
}

TEST(LoadOrCreate, LoserOfARaceReturnsTheWinnersText) {
  test_support::ScratchDir dir("tavric-install");
  const fs::path path = dir.path() / "node.key";
  // The other writer creates the file while this one is making its text.
  auto text = load_or_create(path, [&]() -> Result<std::string> {
    // Runs after load_or_create has found no file and before it stores "loser", which is the
    // window a second process could hit.
    dir.write("node.key", "winner");
    return std::string("loser");
  });
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text, "winner");
  EXPECT_EQ(test_support::read_file(path), "winner");
  // The losing text must not stay behind in a temporary file either.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp"));
}

TEST(ReplacePrivate, NarrowsAnExistingLooseFileAndLeavesNoTemporaryFile) {
  test_support::ScratchDir dir("tavric-install");
  const std::string p = dir.write("sessions", "old");
  // Set explicitly, so the file starts at 0644 whatever the umask is.
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  ASSERT_TRUE(replace_private(p, "new").has_value());
  EXPECT_EQ(test_support::read_file(p), "new");
  EXPECT_EQ(mode_of(p), 0600U);
  // One entry means that only the target itself is left in the folder.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// A writer killed with SIGKILL at any point leaves the old or the new text,
// never a mix or a truncated file. The child reports each finished write on a
// pipe; the parent kills it after a varying number of writes, so the kill
// lands somewhere inside the next one.
TEST(ReplacePrivate, KillNineMidWriteLeavesOldOrNewNeverTorn) {
  test_support::ScratchDir dir("tavric-install");
  const fs::path path = dir.path() / "sessions";
  // The texts differ in both letter and length, so a torn file equals neither: 150000 'b' followed
  // by 50000 'a', say, or a shortened run of 'a'.
  const std::string a(200000, 'a');
  const std::string b(150000, 'b');
  ASSERT_TRUE(replace_private(path, a).has_value());
  for (int round = 1; round <= 12; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      // The child has no way out of this loop but the kill or `_exit`, so it cannot return into
      // the test runner it was forked from. `_exit` also skips flushing the output buffers copied
      // from the parent.
      for (int i = 0;; ++i) {
        (void)replace_private(path, (i % 2 == 0) ? b : a);
        const char c = 'x';
        if (::write(fds[1], &c, 1) != 1) ::_exit(1);
      }
    }
    ::close(fds[1]);
    char c = 0;
    // Each read blocks until the child has finished one more write, so in round 3 the kill follows
    // the third. With the parent's write end closed, a child that dies early gives a read of 0 and
    // a failed assertion, not a hang.
    for (int seen = 0; seen < round; ++seen) ASSERT_EQ(::read(fds[0], &c, 1), 1);
    ::kill(pid, SIGKILL);
    // The child is reaped before the file is read, so no write is still running during the
    // comparison.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    const std::string now = test_support::read_file(path);
    EXPECT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
  }
}

}  // namespace
}  // namespace tavric_host::install_settings
